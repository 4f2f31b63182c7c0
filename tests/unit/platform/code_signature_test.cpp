#include "platform/code_signature.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A signed file larger than one read, so a fault past the first piece shows.
class CodeSignatureTest : public testing::Test {
protected:
    void SetUp() override {
        m_content.resize(700 * 1024);
        for (std::size_t i = 0; i < m_content.size(); ++i) {
            m_content[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        }
        write_bytes(m_file, m_content);
        sign_file(m_file, m_keys.secret_key_hex);
    }

    test::TemporaryFolder m_folder;
    std::filesystem::path m_file = m_folder / "shell runtime.7z";
    std::string m_content;
    SigningKeys m_keys = generate_signing_keys();
};

TEST_F(CodeSignatureTest, ASignedFileIsValidUnderItsKeyAndOnlyUnderIt) {
    EXPECT_EQ(signature_path(m_file), m_folder / "shell runtime.7z.sig");
    EXPECT_EQ(read_bytes(signature_path(m_file)).size(), 64u);
    EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), SignatureCheck::Valid);
    EXPECT_TRUE(has_valid_signature(m_file, m_keys.public_key_hex));

    auto other = generate_signing_keys();
    EXPECT_EQ(check_signature(m_file, other.public_key_hex), SignatureCheck::Mismatch);
    EXPECT_FALSE(has_valid_signature(m_file, other.public_key_hex));
}

TEST_F(CodeSignatureTest, AChangedFileNoLongerPasses) {
    struct Change {
        const char* what;
        std::string content;
    };
    std::string last_byte_flipped = m_content;
    last_byte_flipped.back() ^= 0x01;
    std::string first_byte_flipped = m_content;
    first_byte_flipped.front() ^= 0x80;
    const std::vector<Change> changes = {
        {"last byte flipped", last_byte_flipped},
        {"first byte flipped", first_byte_flipped},
        {"one byte appended", m_content + "x"},
        {"one byte cut", m_content.substr(0, m_content.size() - 1)},
        {"emptied", ""},
    };
    for (const auto& change : changes) {
        write_bytes(m_file, change.content);
        EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), SignatureCheck::Mismatch) << change.what;
    }
    write_bytes(m_file, m_content);
    EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), SignatureCheck::Valid);
}

TEST_F(CodeSignatureTest, ADamagedOrMissingSignatureDoesNotPass) {
    const std::string good = read_bytes(signature_path(m_file));
    std::string flipped = good;
    flipped[10] ^= 0x01;
    struct Damage {
        const char* what;
        std::string signature;
        SignatureCheck expected;
    };
    const std::vector<Damage> damages = {
        {"one bit flipped", flipped, SignatureCheck::Mismatch},
        {"one byte short", good.substr(0, 63), SignatureCheck::MalformedSignature},
        {"one byte long", good + "\n", SignatureCheck::MalformedSignature},
        {"as hex text", std::string(128, 'a'), SignatureCheck::MalformedSignature},
        {"empty", "", SignatureCheck::MalformedSignature},
        {"zeros", std::string(64, '\0'), SignatureCheck::Mismatch},
    };
    for (const auto& damage : damages) {
        write_bytes(signature_path(m_file), damage.signature);
        EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), damage.expected) << damage.what;
    }

    std::filesystem::remove(signature_path(m_file));
    EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), SignatureCheck::MissingSignature);
    std::filesystem::create_directory(signature_path(m_file));
    EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), SignatureCheck::MissingSignature);
}

TEST_F(CodeSignatureTest, AKeyTextThatIsNoPublicKeyIsRefused) {
    const std::string& key = m_keys.public_key_hex;
    std::string uppercase = key;
    for (auto& c : uppercase) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(check_signature(m_file, uppercase), SignatureCheck::Valid) << "hex digits in either case";

    struct BadKey {
        const char* what;
        std::string text;
    };
    const std::vector<BadKey> keys = {
        {"empty", ""},
        {"one digit short", key.substr(1)},
        {"one digit more", key + "0"},
        {"surrounded by spaces", " " + key.substr(1)},
        {"not hex", std::string(64, 'g')},
        {"a line break inside", key.substr(0, 32) + "\n" + key.substr(33)},
        {"the secret key", m_keys.secret_key_hex},
        {"all zeros (a point of small order)", std::string(64, '0')},
    };
    for (const auto& bad : keys) {
        EXPECT_EQ(check_signature(m_file, bad.text), SignatureCheck::BadKey) << bad.what;
    }
}

TEST_F(CodeSignatureTest, AFileThatCannotBeReadDoesNotPass) {
    std::filesystem::rename(m_file, m_folder / "moved");
    EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), SignatureCheck::UnreadableFile);

    // A folder with a signature beside it.
    std::filesystem::create_directory(m_file);
    EXPECT_EQ(check_signature(m_file, m_keys.public_key_hex), SignatureCheck::UnreadableFile);
}

TEST_F(CodeSignatureTest, SigningRefusesAKeyThatIsNoSecretKeyAndAFileThatIsNotThere) {
    const std::string before = read_bytes(signature_path(m_file));
    std::string mismatched_halves = m_keys.secret_key_hex;
    mismatched_halves.back() = mismatched_halves.back() == '0' ? '1' : '0';
    for (const std::string& key : {std::string(), m_keys.public_key_hex, mismatched_halves, std::string(128, 'z')}) {
        EXPECT_THROW(sign_file(m_file, key), std::runtime_error) << key;
        EXPECT_THROW(signature_over(m_content, key), std::runtime_error) << key;
    }
    EXPECT_EQ(read_bytes(signature_path(m_file)), before) << "a refused signing leaves the old signature";
    EXPECT_THROW(sign_file(m_folder / "absent", m_keys.secret_key_hex), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(signature_path(m_folder / "absent")));
}

TEST_F(CodeSignatureTest, ASignatureOverBytesIsTheOneTheirFileGets) {
    // Ed25519 signs deterministically, so the two ways of signing the same
    // bytes give the same 64 bytes, and a server may sign what it holds in memory.
    EXPECT_EQ(signature_over(m_content, m_keys.secret_key_hex), read_bytes(signature_path(m_file)));
    const auto empty = m_folder / "empty";
    write_bytes(empty, "");
    write_bytes(signature_path(empty), signature_over("", m_keys.secret_key_hex));
    EXPECT_EQ(check_signature(empty, m_keys.public_key_hex), SignatureCheck::Valid);
    write_bytes(signature_path(empty), signature_over(std::string(1, '\0'), m_keys.secret_key_hex));
    EXPECT_EQ(check_signature(empty, m_keys.public_key_hex), SignatureCheck::Mismatch);
}

TEST_F(CodeSignatureTest, AnEmptyFileCanBeSignedToo) {
    auto empty = m_folder / "empty";
    write_bytes(empty, "");
    sign_file(empty, m_keys.secret_key_hex);
    EXPECT_EQ(check_signature(empty, m_keys.public_key_hex), SignatureCheck::Valid);
    // A signature is bound to its file's content, not shared between files.
    // Removed first: GCC 12's libstdc++ for Windows, which cannot tell two
    // files apart there, refuses to copy over any existing file.
    std::filesystem::remove(signature_path(empty));
    std::filesystem::copy_file(signature_path(m_file), signature_path(empty));
    EXPECT_EQ(check_signature(empty, m_keys.public_key_hex), SignatureCheck::Mismatch);
}

}  // namespace
}  // namespace tolvane::platform
