#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::core {
namespace {

TEST(Text, AsciiLowerMakesOnlyTheTwentySixCapitalsSmall) {
    struct Case {
        std::string_view text;
        std::string_view lowered;
    };
    const Case cases[] = {
        {"", ""},
        {"Editing / Proofreading", "editing / proofreading"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz"},
        {"already small 123", "already small 123"},
        // The bytes either side of the capitals stay: "@" before "A", "[" after "Z".
        {"@AZ[`az{", "@az[`az{"},
        // UTF-8 capitals are not ASCII and stay as they are.
        {"\xC3\x89tude \xC3\x80 Z", "\xC3\x89tude \xC3\x80 z"},
        {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(ascii_lower(c.text), c.lowered);
    }
}

TEST(Text, AsciiLowerKeepsEveryByteOutsideTheCapitals) {
    // A locale-dependent lower-casing would change some of the bytes 0x80 to
    // 0xFF (in a Latin-1 locale, 0xC0 to 0xDE); none may change.
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        const char expected = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + ('a' - 'A')) : c;
        EXPECT_EQ(ascii_lower(std::string_view(&c, 1)), std::string(1, expected)) << "byte " << byte;
    }
}

TEST(Text, AsciiIequalsIgnoresLetterCaseAndNothingElse) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    const Case cases[] = {
        {"", "", true},
        {"Accept-Encoding", "accept-encoding", true},
        {"USER-AGENT", "User-Agent", true},
        {"HTTP", "http", true},
        {"Accept", "Accept-Encoding", false},
        {"Accept-Encoding", "Accept", false},
        {"accept", "accepu", false},
        // Pairs that differ by the bit that separates capitals from small
        // letters without being letters.
        {"@", "`", false},
        {"[", "{", false},
        {"]", "}", false},
        {"^", "~", false},
        // UTF-8 letters are compared byte for byte.
        {"\xC3\x89", "\xC3\xA9", false},
        {"\xC3\x89", "\xC3\x89", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
        EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace tolvane::core
