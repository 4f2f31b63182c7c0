/*
 * Checks the weekly schedule that says when a bot may poll: whether a moment lies inside a window,
 * when the next window opens, and how the log line words that opening. Windows are written in
 * local time while the moments are Unix seconds, so the tests fix the time zone first and convert
 * by hand. The cases gather where such code tends to slip: midnight, the end of the week,
 * summer-time changes and malformed entries. A record without a schedule counts as active at all
 * times.
 */
#include "engine/active_hours.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/bot_settings.h"
#include "support/fixed_time_zone.h"

namespace tolvane::engine {
namespace {

using core::Json;
using test::utc;

// Builds the schedule from a record as a bot's settings would hold it. Errors from from_record
// pass straight through, which the test of malformed schedules depends on.
ActiveHours schedule(const Json& active_hours) {
    return ActiveHours::from_record(Json{{"email", "writer@example.com"}, {"active_hours", active_hours}});
}

// A zone two hours ahead of UTC all year. January 2024 begins on a Monday.
class ActiveHoursTest : public testing::Test {
protected:
    // Takes a local date and time in January 2024 and gives Unix seconds: the fields are read as
    // if they were UTC, then two hours are taken off, so local 09:00 becomes 07:00 UTC.
    static double local(int day, int hour, int minute, int second = 0) {
        return utc(2024, 1, day, hour, minute, second) - 2 * 3600;
    }

    // In this notation the sign counts westwards, so -2 means two hours ahead of UTC. It stands
    // before the schedule so that the zone is set before the schedule is built and restored only
    // after it is gone.
    test::FixedTimeZone m_zone{"TLV-2"};
    // Office hours on weekdays, a Friday night crossing into Saturday, and a
    // Sunday night crossing into Monday, where the week wraps.
    ActiveHours m_hours = schedule(Json::parse(R"([
        {"days": ["mon", "tue", "wed", "thu", "fri"], "from": "09:00", "to": "17:30"},
        {"days": ["fri"], "from": "22:00", "to": "02:00"},
        {"days": ["sun"], "from": "23:00", "to": "01:00"}
    ])"));
};

TEST_F(ActiveHoursTest, HoldsEachWindowFromItsOpeningToJustBeforeItsClosingAcrossMidnight) {
    struct Case {
        const char* when;
        double at;
        bool active;
    };
    // A window belongs to the day it opens on. Saturday 00:00 is active through Friday's entry
    // although no entry lists Saturday, and Monday 00:30 through Sunday's. The opening second is
    // inside and the closing second outside, hence the pairs 08:59:59 and 09:00, 17:29:59 and
    // 17:30.
    const std::vector<Case> cases = {
        {"Mon 08:59:59", local(1, 8, 59, 59), false},
        {"Mon 09:00", local(1, 9, 0), true},
        {"Mon 17:29:59", local(1, 17, 29, 59), true},
        {"Mon 17:30", local(1, 17, 30), false},
        {"Thu 23:00, no window crosses Thursday night", local(4, 23, 0), false},
        {"Fri 21:59:59", local(5, 21, 59, 59), false},
        {"Fri 22:00", local(5, 22, 0), true},
        {"Sat 00:00, the day after Friday", local(6, 0, 0), true},
        {"Sat 01:59:59", local(6, 1, 59, 59), true},
        {"Sat 02:00", local(6, 2, 0), false},
        {"Sat 09:30, a weekday window does not hold Saturday", local(6, 9, 30), false},
        {"Sun 23:30", local(7, 23, 30), true},
        {"Mon 00:30, Sunday's window in the next week", local(8, 0, 30), true},
        {"Mon 01:00", local(8, 1, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        EXPECT_EQ(m_hours.is_active(c.at), c.active);
    }
}

TEST_F(ActiveHoursTest, NextStartIsTheNextOpeningAcrossADayChangeOrNowWhileActive) {
    // The fixture's schedule without its Sunday night window. At Sunday 23:59:59 the fixture's own
    // would still be active, so the step from Sunday to Monday's opening needs this one.
    const auto weekdays = schedule(Json::parse(R"([
        {"days": ["mon", "tue", "wed", "thu", "fri"], "from": "09:00", "to": "17:30"},
        {"days": ["fri"], "from": "22:00", "to": "02:00"}
    ])"));
    struct Case {
        const char* from;
        double now;
        double next;
        const char* line;
        const ActiveHours* hours = nullptr;  // the fixture's when none
    };
    // "Today" and "tomorrow" go by the local date and not by the hours between: from Sunday
    // 23:59:59 to Monday 09:00 is about nine hours, yet the line says tomorrow. Friday 17:30 to
    // 22:00 stays on one date and says today.
    const std::vector<Case> cases = {
        {"Mon 01:00, later the same day", local(8, 1, 0), local(8, 9, 0),
         "Outside the active hours; polling starts again today at 09:00"},
        {"Tue 17:30, the next morning", local(2, 17, 30), local(3, 9, 0),
         "Outside the active hours; polling starts again tomorrow at 09:00"},
        {"Fri 17:30, the night window", local(5, 17, 30), local(5, 22, 0),
         "Outside the active hours; polling starts again today at 22:00"},
        {"Sat 02:00, Sunday night", local(6, 2, 0), local(7, 23, 0),
         "Outside the active hours; polling starts again tomorrow at 23:00"},
        {"Sat 13:47:12, seconds past the minute", local(6, 13, 47, 12), local(7, 23, 0),
         "Outside the active hours; polling starts again tomorrow at 23:00"},
        {"Sun 23:59:59 without the Sunday night window: Monday is tomorrow", local(7, 23, 59, 59), local(8, 9, 0),
         "Outside the active hours; polling starts again tomorrow at 09:00", &weekdays},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const auto& hours = c.hours ? *c.hours : m_hours;
        const double next = hours.next_start(c.now);
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(ActiveHours::outside_line(c.now, next), c.line);
        // The second before the opening must be inactive, which shows that next_start names the
        // start of a window and not a moment within one.
        EXPECT_FALSE(hours.is_active(c.next - 1));
    }
    // While a window is open the answer is the given moment itself, so a caller that waits until
    // next_start does not wait at all.
    EXPECT_EQ(m_hours.next_start(local(1, 12, 0)), local(1, 12, 0));
    EXPECT_EQ(m_hours.next_start(local(6, 1, 0)), local(6, 1, 0)) << "inside Friday night's window";
}

TEST_F(ActiveHoursTest, ToAtTwentyFourHundredClosesAtTheEndOfTheDay) {
    const auto hours = schedule(Json::parse(R"([{"days": ["sat"], "from": "20:00", "to": "24:00"}])"));
    EXPECT_TRUE(hours.is_active(local(6, 23, 59, 59)));
    EXPECT_FALSE(hours.is_active(local(7, 0, 0)));
    EXPECT_EQ(hours.next_start(local(7, 0, 0)), local(13, 20, 0)) << "a week later";
    // Days further off than tomorrow go by their weekday, as a week later does.
    EXPECT_EQ(ActiveHours::opening_words(local(7, 0, 0), local(13, 20, 0)), "on Saturday at 20:00");
    // The first moment is Saturday 30 December 20:01, a minute less than a week before the
    // opening. Both fall on a Saturday, so comparing weekdays alone would wrongly say today.
    EXPECT_EQ(ActiveHours::opening_words(local(6, 20, 0) - 7 * 86400.0 + 60, local(6, 20, 0)), "on Saturday at 20:00");
}

TEST(ActiveHoursAbsentTest, NoScheduleIsAlwaysActive) {
    const double now = utc(2024, 1, 6, 3, 0);
    // A missing key, a null and an empty list all mean that there is no schedule. No zone is fixed
    // in this test because without windows the local time plays no part.
    for (const auto& record :
         {Json::object(), Json{{"active_hours", nullptr}}, Json{{"active_hours", Json::array()}}}) {
        SCOPED_TRACE(record.dump());
        const auto hours = ActiveHours::from_record(record);
        EXPECT_FALSE(hours.enabled());
        EXPECT_TRUE(hours.is_active(now));
        EXPECT_EQ(hours.next_start(now), now);
    }
    EXPECT_TRUE(ActiveHours().is_active(now));
}

TEST(ActiveHoursDaylightSavingTest, OpeningsFollowTheLocalClockThroughBothChanges) {
    // Central Europe: on 2024-03-31 02:00 becomes 03:00 (01:00 UTC); on
    // 2024-10-27 03:00 becomes 02:00 again (01:00 UTC).
#if defined(_WIN32)
    // The program reads Windows' own zone, with its rules; a test can set
    // only the C runtime's TZ, which gives every zone the United States'.
    GTEST_SKIP() << "TZ on Windows cannot hold Central Europe's summer-time rules";
#endif
    // M3.5.0 is the last Sunday of March, at the default hour of 02:00, and M10.5.0/3 the last
    // Sunday of October at 03:00. The object must live through the whole test, since the expected
    // times below rest on these rules.
    test::FixedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");

    const auto morning = schedule(Json::parse(R"([{"days": ["sun"], "from": "09:00", "to": "10:00"}])"));
    // The search starts on Saturday in winter time and must use Sunday's own offset: 09:00 in
    // summer time is 07:00 UTC, where Saturday's offset would give 08:00. In October it is the
    // other way round, and 09:00 is 08:00 UTC.
    EXPECT_EQ(morning.next_start(utc(2024, 3, 30, 11, 0)), utc(2024, 3, 31, 7, 0)) << "09:00 summer time";
    EXPECT_EQ(morning.next_start(utc(2024, 10, 26, 10, 0)), utc(2024, 10, 27, 8, 0)) << "09:00 winter time";
    EXPECT_TRUE(morning.is_active(utc(2024, 10, 27, 8, 30)));
    EXPECT_FALSE(morning.is_active(utc(2024, 10, 27, 7, 30))) << "09:30 by the summer clock, 08:30 by the winter one";

    // 02:30 does not happen on the spring day; the window opens an hour later by the clock.
    const auto skipped = schedule(Json::parse(R"([{"days": ["sun"], "from": "02:30", "to": "04:00"}])"));
    // 02:30 taken with the winter offset of one hour is 01:30 UTC, half an hour after the change,
    // when local clocks show 03:30. The window still closes at 04:00, so half an hour of it is
    // left.
    const double opening = skipped.next_start(utc(2024, 3, 30, 11, 0));
    EXPECT_EQ(opening, utc(2024, 3, 31, 1, 30));
    EXPECT_EQ(ActiveHours::outside_line(utc(2024, 3, 30, 11, 0), opening),
              "Outside the active hours; polling starts again tomorrow at 03:30");

    // A window wholly inside the skipped hour does not happen that day; the next week's does.
    const auto lost = schedule(Json::parse(R"([{"days": ["sun"], "from": "02:10", "to": "02:50"}])"));
    // The answer skips 31 March and lands on 7 April, where 02:10 in summer time is 00:10 UTC.
    EXPECT_EQ(lost.next_start(utc(2024, 3, 30, 11, 0)), utc(2024, 4, 7, 0, 10));
}

TEST(ActiveHoursSettingsTest, RefusesAMalformedScheduleNamingTheEntryAndTheFault) {
    // A valid day list to splice into the entries below, so that each of them has its fault in
    // another field.
    const std::string good_days = R"("days": ["mon"])";
    struct Case {
        std::string active_hours;
        std::string message;
    };
    // Entries count from 1 in the messages, and the offending value is quoted as JSON, so the text
    // "monday" has quotation marks and the number 1 has none. Day names must be the exact three
    // small letters, and hours need two digits. 24:00 may close a window but not open one. The
    // misspelt key "form" is refused even though the entry also has a valid "from", so a typing
    // error cannot pass unnoticed.
    const std::vector<Case> cases = {
        {R"("mon 09:00-17:00")", "'active_hours' is not a list"},
        {R"([5])", "'active_hours' entry 1 is not an object"},
        {R"([{"from": "09:00", "to": "17:00"}])", "entry 1 needs 'days'"},
        {R"([{"days": [], "from": "09:00", "to": "17:00"}])", "entry 1 needs 'days'"},
        {R"([{"days": ["monday"], "from": "09:00", "to": "17:00"}])", "entry 1 has the day \"monday\""},
        {R"([{"days": ["Mon"], "from": "09:00", "to": "17:00"}])", "entry 1 has the day \"Mon\""},
        {R"([{"days": [1], "from": "09:00", "to": "17:00"}])", "entry 1 has the day 1"},
        {R"([{)" + good_days + R"(, "to": "17:00"}])", "entry 1 needs 'from'"},
        {R"([{)" + good_days + R"(, "from": 9, "to": "17:00"}])", "entry 1 needs 'from'"},
        {R"([{)" + good_days + R"(, "from": "9:00", "to": "17:00"}])", "entry 1 has 'from' \"9:00\""},
        {R"([{)" + good_days + R"(, "from": "24:00", "to": "17:00"}])", "entry 1 has 'from' \"24:00\""},
        {R"([{)" + good_days + R"(, "from": "09:00", "to": "24:01"}])", "entry 1 has 'to' \"24:01\""},
        {R"([{)" + good_days + R"(, "from": "09:00", "to": "12:60"}])", "entry 1 has 'to' \"12:60\""},
        {R"([{)" + good_days + R"(, "from": "09:00", "to": "09:00 "}])", "entry 1 has 'to' \"09:00 \""},
        {R"([{)" + good_days + R"(, "from": "09:00"}])", "entry 1 needs 'to'"},
        {R"([{)" + good_days + R"(, "from": "09:00", "to": "09:00"}])", "entry 1 opens and closes at the same time"},
        {R"([{)" + good_days + R"(, "form": "09:00", "from": "09:00", "to": "10:00"}])",
         "entry 1 has the unknown key 'form'"},
        {R"([{)" + good_days +
             R"(, "from": "09:00", "to": "10:00"}, {"days": ["sun"], "from": "25:00", "to": "10:00"}])",
         "'active_hours' entry 2 has 'from' \"25:00\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active_hours);
        try {
            schedule(Json::parse(c.active_hours));
            ADD_FAILURE() << "accepted";
        } catch (const SettingsError& e) {
            // Looks only for the fragment, so the wording around it can change without breaking
            // the test, but the entry number and the fault must stay.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ActiveHoursSettingsTest, AcceptsTheEdgesOfTheClock) {
    test::FixedTimeZone zone("UTC0");
    // A day listed twice is accepted. The windows are one minute long, at the first and the last
    // minute of a day, and with the zone at UTC the moments below can be written without
    // conversion.
    const auto hours = schedule(Json::parse(R"([{"days": ["mon", "mon", "sun"], "from": "00:00", "to": "00:01"},
                                                {"days": ["tue"], "from": "23:59", "to": "24:00"}])"));
    EXPECT_TRUE(hours.enabled());
    EXPECT_TRUE(hours.is_active(utc(2024, 1, 1, 0, 0, 59)));
    EXPECT_FALSE(hours.is_active(utc(2024, 1, 1, 0, 1)));
    EXPECT_TRUE(hours.is_active(utc(2024, 1, 2, 23, 59, 30)));
    EXPECT_TRUE(hours.is_active(utc(2024, 1, 7, 0, 0)));
}

}  // namespace
}  // namespace tolvane::engine
