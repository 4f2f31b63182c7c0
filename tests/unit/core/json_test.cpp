/*
 * Checks which JSON values optional_flag takes as true, and that a record that is not an object
 * gives false instead of an error.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace tolvane::core {
namespace {

TEST(JsonTruth, OptionalFlagsCountAbsentFalseAndEmptyAsFalse) {
    Json record = {{"yes", true},      {"no", false}, {"empty", ""},
                   {"digits", "0712"}, {"zero", 0},   {"list", Json::array()}};
    EXPECT_TRUE(optional_flag(record, "yes"));
    EXPECT_TRUE(optional_flag(record, "digits"));
    // A text counts by being non-empty, so "0712" is true, while 0 and an empty list are false
    // like a missing key.
    for (const char* key : {"no", "empty", "zero", "list", "absent"}) {
        EXPECT_FALSE(optional_flag(record, key)) << key;
    }
}

TEST(JsonTruth, ARecordThatIsNoObjectHasNoFlags) {
    // The keys are chosen to tempt a loose lookup: "0" looks like the array's index and "yes" is
    // the text itself.
    EXPECT_FALSE(optional_flag(Json::array({true}), "0"));
    EXPECT_FALSE(optional_flag(Json("yes"), "yes"));
}

}  // namespace
}  // namespace tolvane::core
