/*
 * Checks how numbers, lengths of time and Unix times become text. The tests run tables of values
 * against exact strings, because callers see the text itself, down to a trailing ".0" or a rounded
 * unit.
 */
#include "core/number_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvane::core {
namespace {

TEST(NumberFormat, DoublesAreShortestRoundTripWithAFractionalDigit) {
    struct Case {
        double value;
        const char* text;
    };
    // The table holds both sides of each switch to an exponent: 0.0001 stays plain and 1e-05 does
    // not, 123456789012345.0 stays plain and 1e+16 does not. 19.99 * 110 / 100 keeps the error of
    // its double arithmetic, as rounding it to 21.989 would not read back as the same value.
    const Case cases[] = {
        {48.0, "48.0"},
        {4.0 / 3.0, "1.3333333333333333"},
        {19.99 * 110 / 100, "21.988999999999997"},
        {2.14, "2.14"},
        {22.0, "22.0"},
        {0.5, "0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-7.25, "-7.25"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {123456789012345.0, "123456789012345.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_number(c.value), c.text) << c.text;
        // 0.0 and -0.0 compare equal here, so only the text comparison above checks the sign of
        // zero.
        EXPECT_EQ(std::stod(format_number(c.value)), c.value) << c.text;
    }
}

// An integer prints without a fraction and a floating-point value with one, even when both are 15.
// A text of digits or a null throws instead of being converted.
TEST(NumberFormat, JsonNumbersKeepTheirKind) {
    EXPECT_EQ(format_number(Json(15)), "15");
    EXPECT_EQ(format_number(Json(-3)), "-3");
    EXPECT_EQ(format_number(Json(15.0)), "15.0");
    EXPECT_EQ(format_number(Json::parse("20")), "20");
    EXPECT_EQ(format_number(Json::parse("20.0")), "20.0");
    EXPECT_THROW(format_number(Json("15")), std::invalid_argument);
    EXPECT_THROW(format_number(Json(nullptr)), std::invalid_argument);
}

TEST(NumberFormat, LengthsOfTimeReadAsAPersonWouldSayThem) {
    struct Case {
        double seconds;
        const char* pause;
        const char* duration;
    };
    // The pause text keeps fractions, while the duration rounds to whole seconds before it is
    // split: 59.6 becomes 60 and so "1 min". From an hour up the seconds are dropped, so 3930,
    // which is 1 h 5 min 30 s, reads "1 h 5 min". Hours do not turn into days.
    const Case cases[] = {
        {0.0, "0", "0 s"},
        {0.5, "0.5", "1 s"},
        {10.0, "10", "10 s"},
        {59.4, "59.4", "59 s"},
        {59.6, "59.6", "1 min"},
        {150.0, "150", "2 min 30 s"},
        {180.0, "180", "3 min"},
        {3599.0, "3599", "59 min 59 s"},
        {3600.0, "3600", "1 h"},
        {3930.0, "3930", "1 h 5 min"},
        {90061.0, "90061", "25 h 1 min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(format_seconds(c.seconds), c.pause);
        EXPECT_EQ(format_duration(c.seconds), c.duration);
    }
    EXPECT_EQ(format_duration(-3.0), "0 s") << "a clock set back makes no negative length";
}

TEST(NumberFormat, UtcTextRoundsToTheMillisecondAndCountsDaysFromTheEpoch) {
    const struct {
        double unix_seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},          {1797416430.123, "2026-12-16T10:20:30.123Z"},
        {951782400, "2000-02-29T00:00:00.000Z"},   // a leap day
        {86399.9996, "1970-01-02T00:00:00.000Z"},  // rounding carries into the next day
        {-0.001, "1969-12-31T23:59:59.999Z"},      // before the epoch, counted down
        {-86400.5, "1969-12-30T23:59:59.500Z"},   {4102444799.999, "2099-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_text(c.unix_seconds), c.text) << c.unix_seconds;
    }
}

}  // namespace
}  // namespace tolvane::core
