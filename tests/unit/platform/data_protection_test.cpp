/*
 * Drives DataProtector through real key files under a temporary folder. Each test points
 * protectors at a path, seals text with protect(), which makes the key on first use, and checks
 * what unprotect() gives back. The path is all that ties protectors together here, so a second
 * object on the same path stands for a later process and one on another path for a different user.
 * Unusable sealed bytes are expected to give std::nullopt, a damaged key file an exception.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

class DataProtectionTest : public testing::Test {
protected:
    test::TemporaryFolder m_folder;
    std::filesystem::path m_key_file = m_folder / "config" / "vendor" / "protection.key";
};

TEST_F(DataProtectionTest, FirstProtectionMakesAPrivateKeyAndTheSecretOpensAgain) {
    // Here -1 stands for no file, so the modes checked below belong to a key that the first
    // protect() made.
    EXPECT_EQ(test::mode_of(m_key_file), -1);
    std::vector<std::uint8_t> sealed;
    {
        DataProtector protector(m_key_file);
        sealed = protector.protect("s3cr3t-pass");
    }
    EXPECT_EQ(test::mode_of(m_key_file), 0600);
    EXPECT_EQ(test::mode_of(m_key_file.parent_path()), 0700);
    EXPECT_EQ(test::mode_of(m_key_file.parent_path().parent_path()), 0700);
    std::string clear = "s3cr3t-pass";
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), clear.begin(), clear.end()), sealed.end());

    // A later process with the same key file opens it.
    DataProtector later(m_key_file);
    EXPECT_EQ(later.unprotect(sealed), "s3cr3t-pass");
    EXPECT_EQ(later.unprotect(later.protect("")), "");
}

TEST_F(DataProtectionTest, EqualTextsSealDifferently) {
    DataProtector protector(m_key_file);
    EXPECT_NE(protector.protect("same"), protector.protect("same"));
}

TEST_F(DataProtectionTest, AnotherKeyALostKeyOrDamagedBytesGiveNothing) {
    DataProtector owner(m_key_file);
    auto sealed = owner.protect("password");

    DataProtector other_user(m_folder / "other" / "protection.key");
    // Without this call the other protector would have no key, and the nullopt below would show a
    // missing key instead of a wrong one.
    other_user.protect("makes the other user's own key");
    EXPECT_EQ(other_user.unprotect(sealed), std::nullopt);

    auto lost_key = m_folder / "lost" / "protection.key";
    DataProtector without_key(lost_key);
    EXPECT_EQ(without_key.unprotect(sealed), std::nullopt);
    EXPECT_EQ(test::mode_of(lost_key), -1) << "reading must not make a key";

    auto flipped = sealed;
    // One changed bit keeps the length, so only a check of the content can refuse it; the next
    // copy is a byte short instead.
    flipped.back() ^= 0x01;
    EXPECT_EQ(owner.unprotect(flipped), std::nullopt);
    auto cut = std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1);
    EXPECT_EQ(owner.unprotect(cut), std::nullopt);
    EXPECT_EQ(owner.unprotect({}), std::nullopt);
    std::vector<std::uint8_t> clear_text_bytes = {'p', 'a', 's', 's'};
    EXPECT_EQ(owner.unprotect(clear_text_bytes), std::nullopt);
}

TEST_F(DataProtectionTest, ProtectorsRacingForTheFirstKeyEndUpSharingOne) {
    constexpr int k_threads = 8;
    std::vector<std::vector<std::uint8_t>> sealed(k_threads);
    std::vector<std::thread> threads;
    for (int i = 0; i < k_threads; ++i) {
        threads.emplace_back([&, i] {
            DataProtector protector(m_key_file);
            // Each thread writes only its own element of a vector sized beforehand, so the threads
            // need no lock among themselves.
            sealed[i] = protector.protect("secret " + std::to_string(i));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Had two threads kept different keys, this one reader could not open all eight texts.
    DataProtector reader(m_key_file);
    for (int i = 0; i < k_threads; ++i) {
        EXPECT_EQ(reader.unprotect(sealed[i]), "secret " + std::to_string(i));
    }
}

TEST_F(DataProtectionTest, ADamagedKeyFileIsNeverReplaced) {
    std::filesystem::create_directories(m_key_file.parent_path());
    {
        std::FILE* file = std::fopen(m_key_file.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("short", file);
        std::fclose(file);
    }
    DataProtector protector(m_key_file);
    EXPECT_THROW(protector.protect("x"), std::runtime_error);
    EXPECT_EQ(std::filesystem::file_size(m_key_file), 5u);
}

}  // namespace
}  // namespace tolvane::platform
