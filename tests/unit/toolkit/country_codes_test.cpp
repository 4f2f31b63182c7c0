/*
 * Checks a fixed table of country names and two-letter codes, and the JSON map made from it. The
 * row tests pin the size, the sorting, the uniqueness and the codes that are easily confused. The
 * map test then walks both forms side by side, so a change to the table has to keep all of these
 * rules at once.
 */
#include "toolkit/country_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace tolvane::toolkit {
namespace {

// Needs the exact name. An unknown one gives "(none)", which can never equal a two-letter code, so
// a renamed row fails with a readable message.
std::string code_of(std::string_view name) {
    auto rows = country_codes();
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return row.name == name; });
    return it == rows.end() ? std::string("(none)") : std::string(it->code);
}

TEST(CountryCodes, TwoHundredFortyRowsInPlainCharacterOrder) {
    auto rows = country_codes();
    ASSERT_EQ(rows.size(), 240u);
    EXPECT_EQ(rows.front().name, "Afghanistan");
    EXPECT_EQ(rows.front().code, "AF");
    EXPECT_EQ(rows.back().name, "Zimbabwe");
    EXPECT_EQ(rows.back().code, "ZW");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // Strictly less, so a repeated name fails as well as a misplaced one.
        EXPECT_LT(rows[i - 1].name, rows[i].name) << "row " << i;
    }
    auto virgin =
        std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.name == "U.S. Virgin Islands"; });
    ASSERT_NE(virgin, rows.end());
    // The full stop sorts before any letter, so "U.S. Virgin Islands" comes ahead of "Uganda"; a
    // sort that skipped punctuation would place it elsewhere.
    EXPECT_EQ((virgin + 1)->name, "Uganda");
}

TEST(CountryCodes, CodesAreUniqueUpperCasePairsWithTheKnownGaps) {
    std::set<std::string> codes;
    for (const auto& row : country_codes()) {
        EXPECT_EQ(row.code.size(), 2u) << row.name;
        EXPECT_TRUE(std::all_of(row.code.begin(), row.code.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            << row.name;
        codes.emplace(row.code);
    }
    // A set drops repeats, so 240 entries from 240 rows mean that no code is used twice.
    EXPECT_EQ(codes.size(), 240u);
    for (const char* absent : {"AX", "BQ", "BV", "GF", "GP", "GS", "HM", "MQ", "NF", "TF", "UM"}) {
        EXPECT_EQ(codes.count(absent), 0u) << absent;
    }
}

// Names that share words or beginnings, such as Niger and Nigeria, are where a shifted or swapped
// code would be easy to overlook.
TEST(CountryCodes, RowsThatLookAlikeCarryTheirOwnCodes) {
    const std::pair<const char*, const char*> rows[] = {
        {"Kosovo", "XK"},
        {"Netherlands Antilles", "AN"},
        {"Netherlands", "NL"},
        {"Curacao", "CW"},
        {"Sint Maarten", "SX"},
        {"Saint Martin", "MF"},
        {"Saint Barthelemy", "BL"},
        {"Republic of the Congo", "CG"},
        {"Democratic Republic of the Congo", "CD"},
        {"Dominica", "DM"},
        {"Dominican Republic", "DO"},
        {"Niger", "NE"},
        {"Nigeria", "NG"},
        {"Guinea", "GN"},
        {"Equatorial Guinea", "GQ"},
        {"Guinea-Bissau", "GW"},
        {"Papua New Guinea", "PG"},
        {"Ivory Coast", "CI"},
        {"East Timor", "TL"},
        {"Swaziland", "SZ"},
        {"Macedonia", "MK"},
        {"Micronesia", "FM"},
        {"Cocos Islands", "CC"},
        {"Georgia", "GE"},
        {"United Kingdom", "GB"},
        {"British Virgin Islands", "VG"},
        {"U.S. Virgin Islands", "VI"},
        {"British Indian Ocean Territory", "IO"},
        {"Vatican", "VA"},
        {"Palestine", "PS"},
        {"Western Sahara", "EH"},
    };
    for (const auto& [name, code] : rows) {
        EXPECT_EQ(code_of(name), code) << name;
    }
}

TEST(CountryCodes, TheMapForThePageKeepsTheTableOrder) {
    core::Json map = country_codes_map();
    // The size is compared first because two equal names would merge into one key and shorten the
    // map.
    ASSERT_EQ(map.size(), 240u);
    auto rows = country_codes();
    std::size_t i = 0;
    for (const auto& [name, code] : map.items()) {
        ASSERT_LT(i, rows.size());
        EXPECT_EQ(name, rows[i].name);
        EXPECT_EQ(code, rows[i].code);
        ++i;
    }
}

}  // namespace
}  // namespace tolvane::toolkit
