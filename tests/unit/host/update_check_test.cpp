// What the version check reads as a version and how it writes the line; the
// exchange with the update service itself is tested against the sandbox.
#include "host/update_check.h"

#include <gtest/gtest.h>

#include <limits>

#include "host/error.h"

namespace tolvane::host {
namespace {

using core::Json;

TEST(UpdateCheckTest, AVersionIsANumberOrATextHoldingExactlyOne) {
    const struct {
        Json version;
        double value;
    } usable[] = {
        {2.14, 2.14}, {3, 3.0}, {"2.2", 2.2}, {" 2.140\n", 2.14}, {"+3", 3.0}, {"1e1", 10.0}, {"-1", -1.0},
    };
    for (const auto& c : usable) {
        EXPECT_EQ(version_number(c.version), c.value) << c.version.dump();
    }
    const Json unusable[] = {nullptr,       true,      "",    " ",   "2.2.1", "v2.2",
                             "2,2",         "2.2beta", "inf", "nan", "0x10",  Json::array({2.2}),
                             Json::object()};
    for (const auto& version : unusable) {
        EXPECT_THROW(version_number(version), Error) << version.dump();
    }
}

TEST(UpdateCheckTest, TheLineWritesBothVersionsInTheShortestFormWithAFraction) {
    EXPECT_EQ(version_line(2.14, 2.14), "Latest version: 2.14 >> Your version: 2.14");
    EXPECT_EQ(version_line(3, 2.14), "Latest version: 3.0 >> Your version: 2.14");
    EXPECT_EQ(version_line(version_number("2.140"), 2.14), "Latest version: 2.14 >> Your version: 2.14");
}

}  // namespace
}  // namespace tolvane::host
