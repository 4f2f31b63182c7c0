#include "webdriver/stealth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>

#include "support/temporary_folder.h"

namespace tolvane::webdriver {
namespace {

const std::string kMarker = "cdc_adoQpoasnfa76pfcZLmcfl_";

std::string rewritten(const std::string& binary, std::uint64_t seed, std::size_t piece_bytes = 64 * 1024) {
    std::istringstream in(binary);
    std::ostringstream out;
    std::mt19937_64 random(seed);
    rewrite_markers(in, out, random, piece_bytes);
    return out.str();
}

TEST(RewriteMarkers, RenamesEveryMarkerStemConsistentlyAndKeepsTheLength) {
    const std::string binary = std::string("a\0b", 3) +
                               " = window.cdc_adoQpoasnfa76pfcZLmcfl_Array;"
                               "window.cdc_adoQpoasnfa76pfcZLmcfl_Promise||$cdc_asdjflasutopfhvcZLmcfl_ abcdc_x";
    const std::string patched = rewritten(binary, 7);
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

TEST(RewriteMarkers, GivesTheSameResultWhereverThePiecesEnd) {
    // Markers at the very start and the very end, one inside a longer word,
    // and one marker used twice, so every piece size cuts some of them.
    const std::string binary = kMarker + "Array;\x01\x02 x = window." + kMarker + "Symbol; abcdc_x\n$cdc_tail_";
    const std::string whole = rewritten(binary, 11);
    ASSERT_NE(whole, binary);
    for (std::size_t piece = 1; piece <= binary.size() + 1; ++piece) {
        EXPECT_EQ(rewritten(binary, 11, piece), whole) << "pieces of " << piece << " bytes";
    }
}

TEST(CopyPatchedDriver, CopiesADriverOfManyPiecesWithItsMarkersRewrittenAndMakesItExecutable) {
    test::TemporaryFolder folder;
    // Filler of bytes that end no name, with the same marker cut by the first
    // piece's end and again deep in the third piece.
    std::string binary(200 * 1024, '\x01');
    const std::size_t first = 64 * 1024 - 10;
    const std::size_t second = 150 * 1024;
    binary.replace(first, kMarker.size() + 5, kMarker + "Array");
    binary.replace(second, kMarker.size() + 7, kMarker + "Promise");
    std::ofstream(folder / "chromedriver", std::ios::binary) << binary;

    copy_patched_driver(folder / "chromedriver", folder / "copy");

    std::ifstream in(folder / "copy", std::ios::binary);
    const std::string copy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(copy.size(), binary.size());
    EXPECT_EQ(copy.find(kMarker), std::string::npos);
    const std::size_t stem = kMarker.size();
    EXPECT_EQ(copy.substr(first, stem), copy.substr(second, stem)) << "one marker, one new name";
    EXPECT_EQ(copy.substr(first + stem, 5), "Array");
    // Everything but the two names is the driver's own bytes.
    std::string expected = copy;
    expected.replace(first, stem, kMarker);
    expected.replace(second, stem, kMarker);
    EXPECT_EQ(expected, binary);
    EXPECT_EQ(test::mode_of(folder / "copy") & 0777, 0700);
}

}  // namespace
}  // namespace tolvane::webdriver
