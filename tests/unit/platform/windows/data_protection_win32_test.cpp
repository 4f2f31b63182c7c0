/*
 * Seals secrets with DataProtector and opens them again, then hands it bytes that it must refuse.
 * A sealed secret has to open in a second protector too, which shares nothing with the first but
 * the user and the path of a key file that is not to appear.
 */
#include "platform/data_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

TEST(DataProtectionOnWindows, ASecretOpensAgainForTheUserAndNoKeyFileIsMade) {
    test::TemporaryFolder folder;
    const auto key_file = folder / "protection.key";
    // The length is given because the text holds a zero byte: without the 24 the string would end
    // after "word ", at 11 bytes.
    const std::string secret = std::string("p\xc3\xa4ss word \0 with a zero", 24);
    std::vector<std::uint8_t> sealed;
    {
        DataProtector protector(key_file);
        sealed = protector.protect(secret);
        EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("word"), std::string::npos)
            << "the secret is in the clear";
        // Sealed twice, the bytes differ; both open.
        const auto again = protector.protect(secret);
        EXPECT_NE(again, sealed);
        EXPECT_EQ(protector.unprotect(again), secret);
        EXPECT_EQ(protector.unprotect(protector.protect("")), "");
    }
    // A new protector of the same user opens it: the key is Windows'.
    EXPECT_EQ(DataProtector(key_file).unprotect(sealed), secret);
    EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST(DataProtectionOnWindows, DamagedOrForeignBytesDoNotOpen) {
    DataProtector protector("unused");
    auto sealed = protector.protect("secret");
    // Nothing at all, too few bytes, and a sealed secret that lacks its last byte.
    std::vector<std::vector<std::uint8_t>> refused = {
        {}, {1, 2, 3}, std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)};
    auto flipped = sealed;
    // One bit differs and the length stays right, so a check of the length alone would let this
    // one through.
    flipped.back() ^= 0x01;
    refused.push_back(flipped);
    for (const auto& bytes : refused) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(protector.unprotect(bytes).has_value());
    }
}

}  // namespace
}  // namespace tolvane::platform
