#include "webdriver/stealth.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tolvane::webdriver {
namespace {

TEST(RewriteMarkers, RenamesEveryMarkerStemConsistentlyAndKeepsTheLength) {
    const std::string binary = std::string("a\0b", 3) +
                               " = window.cdc_adoQpoasnfa76pfcZLmcfl_Array;"
                               "window.cdc_adoQpoasnfa76pfcZLmcfl_Promise||$cdc_asdjflasutopfhvcZLmcfl_ abcdc_x";
    std::mt19937_64 random(7);
    const std::string patched = rewrite_markers(binary, random);
    ASSERT_EQ(patched.size(), binary.size());
    EXPECT_EQ(patched.find("cdc_ado"), std::string::npos);
    EXPECT_EQ(patched.find("$cdc_"), std::string::npos);
    // A word that merely contains the letters stays.
    EXPECT_NE(patched.find("abcdc_x"), std::string::npos);
    // Both uses of one marker get the same new name, with its suffix kept.
    const auto array = patched.find("_Array");
    const auto promise = patched.find("_Promise");
    ASSERT_NE(array, std::string::npos);
    ASSERT_NE(promise, std::string::npos);
    const std::size_t stem = std::string("cdc_adoQpoasnfa76pfcZLmcfl").size();
    EXPECT_EQ(patched.substr(array - stem, stem), patched.substr(promise - stem, stem));
    EXPECT_EQ(patched.substr(0, 3), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tolvane::webdriver
