/*
 * Pins the fixed lists of options and the map made from them. The lists are checked for size,
 * first and last entry and duplicates, then for the places of a few neighbours. vocabulary_map()
 * turns a list into a JSON object from display text to lower-case text and has to keep the list's
 * order, which the tests read back through dump() and items().
 */
#include "engine/option_vocabularies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "core/text.h"

namespace tolvane::engine {
namespace {

// The place of an entry, matched exactly and with its case, or -1 when the list lacks it.
std::ptrdiff_t index_of(std::span<const std::string_view> list, std::string_view entry) {
    auto it = std::find(list.begin(), list.end(), entry);
    return it == list.end() ? -1 : it - list.begin();
}

TEST(OptionVocabularies, ListsHaveTheirSizesEndsAndUniqueLowerCaseForms) {
    struct Expected {
        const char* name;
        std::span<const std::string_view> list;
        std::size_t size;
        std::string_view first;
        std::string_view last;
    };
    const Expected lists[] = {
        {"subjects", subjects, 79, "Accounting", "World literature"},
        {"paper_types", paper_types, 61, "Admission essay", "Typing"},
        {"work_types", work_types, 4, "Editing / Proofreading", "Paper feedback"},
        {"levels", levels, 3, "Undergraduate", "Professional"},
    };
    for (const auto& e : lists) {
        SCOPED_TRACE(e.name);
        // Has to stop the test on a wrong size, since front() and back() of an empty span are
        // undefined.
        ASSERT_EQ(e.list.size(), e.size);
        EXPECT_EQ(e.list.front(), e.first);
        EXPECT_EQ(e.list.back(), e.last);
        std::set<std::string> lowered;
        for (auto entry : e.list) {
            EXPECT_FALSE(entry.empty());
            lowered.insert(core::ascii_lower(entry));
        }
        // Entries that differ in case alone would fall together here, and two display texts would
        // share one lower-case value.
        EXPECT_EQ(lowered.size(), e.size);
        EXPECT_EQ(vocabulary_map(e.list).size(), e.size);
    }
}

TEST(OptionVocabularies, TheMarketplaceOrderIsKeptWhereItIsNotAlphabetical) {
    // Sorting the list would put "Course work" first and break this line. A missing entry cannot
    // pass unseen: its -1 + 1 gives 0, which is the place of "Admission essay".
    EXPECT_EQ(index_of(paper_types, "Cover letter") + 1, index_of(paper_types, "Course work"));
    EXPECT_EQ(index_of(paper_types, "PowerPoint Presentation") + 1, index_of(paper_types, "Presentation"));
    EXPECT_EQ(index_of(paper_types, "Other") + 1, index_of(paper_types, "Other Assignment"));
}

TEST(OptionVocabularies, MapsGoFromDisplayTextToLowerCaseInListOrder) {
    EXPECT_EQ(vocabulary_map(work_types).dump(), R"({"Editing / Proofreading":"editing / proofreading",)"
                                                 R"("Writing from scratch":"writing from scratch",)"
                                                 R"("Calculations & Problem solving":"calculations & problem solving",)"
                                                 R"("Paper feedback":"paper feedback"})");
    EXPECT_EQ(vocabulary_map(levels).dump(),
              R"({"Undergraduate":"undergraduate","Bachelor":"bachelor","Professional":"professional"})");

    core::Json types = vocabulary_map(paper_types);
    EXPECT_EQ(types["PowerPoint Presentation"], "powerpoint presentation");
    EXPECT_EQ(types["Question & Answer"], "question & answer");
    EXPECT_EQ(types["Other"], "other");
    EXPECT_EQ(vocabulary_map(subjects)["Other"], "other");
    std::size_t i = 0;
    for (const auto& [key, value] : types.items()) {
        // Relies on core::Json keeping keys in the order they were added; an object sorted by key
        // would part from the list at its first unsorted pair.
        EXPECT_EQ(key, paper_types[i++]);
    }
}

}  // namespace
}  // namespace tolvane::engine
