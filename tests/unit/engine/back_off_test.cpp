/*
 * Checks how a bot pauses after the marketplace turns its requests away. One part turns a
 * Retry-After header into seconds, from either a number or a date; the other feeds reply statuses
 * to a BackOff and follows the pauses it sets. Without a usable header the pauses double up to a
 * limit, and a long enough quiet time starts them over. BackOff is given the time with each reply,
 * so a manual clock decides every result, and the order of replies and waits within a test
 * matters.
 */
#include "engine/back_off.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/fixed_time_zone.h"

namespace tolvane::engine {
namespace {

using test::utc;

TEST(RetryAfterTest, ReadsDeltaSecondsAndTheThreeHttpDateForms) {
    // RFC 9110's own example date.
    const double date = utc(1994, 11, 6, 8, 49, 37);
    // Ninety seconds before the date, so the three spellings of that date must all give 90, and
    // one an hour later gives 3690.
    const double now = date - 90;
    struct Case {
        const char* value;
        std::optional<double> seconds;
    };
    // An unreadable value gives no result, which differs from 0, the answer for a time that is not
    // ahead. A number too large to hold stops at 2147483648 instead of overflowing. Letter case is
    // ignored, but the layout is strict: a day of one digit needs its padding, and the short
    // weekday does not go with the dashed date. Second 60 is accepted and counts as the first
    // second of the next minute.
    const std::vector<Case> cases = {
        {"120", 120},
        {" 120\t", 120},
        {"0", 0},
        {"007", 7},
        {"99999999999999999999", 2147483648.0},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 90},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 90},
        {"Sun Nov  6 08:49:37 1994", 90},
        {"sun, 06 nov 1994 08:49:37 GMT", 90},
        {"Sun, 06 Nov 1994 08:48:07 GMT", 0},  // already past
        {"Sun, 06 Nov 1994 09:49:37 GMT", 3690},
        {"Sat, 31 Dec 1994 23:59:60 GMT", utc(1995, 1, 1) - now},  // a leap second
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"12a", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Noe 1994 08:49:37 GMT", std::nullopt},
        {"Sonday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov 6 08:49:37 1994", std::nullopt},
        {"Sun, 06-Nov-94 08:49:37 GMT", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retry_after_seconds(c.value, now), c.seconds);
    }
}

TEST(RetryAfterTest, ChecksTheCalendarAndResolvesTwoDigitYearsWithinFiftyYears) {
    const double now = utc(2024, 6, 1);
    struct Case {
        const char* value;
        std::optional<double> seconds;
    };
    // Years of two digits are placed in the current century unless that lies more than fifty years
    // ahead: from June 2024, 74 becomes 2074 but 80 becomes 1980 and so 0. The weekday has to be a
    // real name but is not compared with the date: 1 January 2030 is a Tuesday, and the case
    // calling it Wednesday still gets its seconds.
    const std::vector<Case> cases = {
        {"Thu, 29 Feb 2024 00:00:00 GMT", 0},  // a leap day, past
        {"Sat, 29 Feb 2025 00:00:00 GMT", std::nullopt},
        {"Tue, 29 Feb 2100 00:00:00 GMT", std::nullopt},  // no leap day in 2100
        {"Tue, 29 Feb 2000 00:00:00 GMT", 0},
        {"Mon, 01 Jul 2024 12:00:00 GMT", utc(2024, 7, 1, 12) - now},
        {"Wed, 01 Jan 2070 00:00:00 GMT", utc(2070, 1, 1) - now},
        {"Wednesday, 01-Jan-30 00:00:00 GMT", utc(2030, 1, 1) - now},
        {"Tuesday, 01-Jan-74 00:00:00 GMT", utc(2074, 1, 1) - now},
        {"Monday, 01-Jan-80 00:00:00 GMT", 0},  // 1980: 2080 lies more than 50 years ahead
        {"Mon Jul  1 12:00:00 2024", utc(2024, 7, 1, 12) - now},
        {"Mon Jul 15 12:00:00 2024", utc(2024, 7, 15, 12) - now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(retry_after_seconds(c.value, now), c.seconds);
    }
}

// Replies arrive at the times of a manual clock, as the polling loop reads them.
class BackOffTest : public testing::Test {
protected:
    test::FixedTimeZone m_zone{"TLV-2"};
    // 10:00 UTC is 12:00 in the fixed zone, which is why the lines expected below show times from
    // 12:00 on.
    core::ManualClock m_clock{utc(2024, 1, 8, 10, 0)};
    BackOff m_back_off;

    // Leaving out the second argument means that the reply had no such header, which is not the
    // same as an empty one: a 503 backs off only when the header is there.
    std::optional<BackOff::Pause> reply(long status, std::optional<std::string_view> retry_after = std::nullopt) {
        return m_back_off.on_reply(status, retry_after, m_clock.now());
    }
    // Moves the clock to the end of the current pause plus `extra` seconds.
    void wait_out(double extra = 0) { m_clock.advance(m_back_off.paused_until() - m_clock.now() + extra); }
};

TEST_F(BackOffTest, WithoutRetryAfterThePauseDoublesFromThirtySecondsToFifteenMinutes) {
    std::vector<double> pauses;
    for (int i = 0; i < 8; ++i) {
        const auto pause = reply(429);
        ASSERT_TRUE(pause);
        EXPECT_EQ(pause->until, m_clock.now() + pause->seconds);
        EXPECT_EQ(m_back_off.paused_until(), pause->until);
        pauses.push_back(pause->seconds);
        // Moves exactly to the end of the pause, so the next 429 comes with no quiet time in
        // between and the doubling goes on: 480 would become 960 and is held at 900.
        wait_out();
    }
    EXPECT_EQ(pauses, (std::vector<double>{30, 60, 120, 240, 480, 900, 900, 900}));
}

TEST_F(BackOffTest, TenMinutesWithoutABackOffAfterAPauseEndsStartTheDoublingAgain) {
    for (int i = 0; i < 6; ++i) {
        reply(429);
        wait_out();
    }
    // The last pause has already ended, so this adds 599 quiet seconds, one too few to reset. The
    // later wait of 600 first passes the new pause of 900 seconds and then reaches the limit,
    // which brings the next pause back to 30.
    wait_out(599);
    EXPECT_EQ(reply(429)->seconds, 900) << "599 s after the last pause ended";
    wait_out(600);
    EXPECT_EQ(reply(429)->seconds, 30);
    wait_out(10);
    EXPECT_EQ(reply(429)->seconds, 60);
}

TEST_F(BackOffTest, EachStatusCallsForABackOffOrLeavesTheReplyToTheGovernor) {
    struct Case {
        long status;
        std::optional<std::string_view> retry_after;
        std::optional<double> seconds;
    };
    const std::vector<Case> cases = {
        {429, std::nullopt, 30},
        {429, "120", 120},
        {429, "in a while", 30},  // a malformed value falls back to the doubling
        {403, std::nullopt, 30},
        {403, "45", 45},
        {503, "45", 45},
        {503, "", 30},  // the header is there, if empty
        {503, std::nullopt, std::nullopt},
        {500, "45", std::nullopt},
        {401, std::nullopt, std::nullopt},
        {404, std::nullopt, std::nullopt},
        {200, "45", std::nullopt},
        {302, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.retry_after.value_or("(none)")));
        // A new object for each case, as back-offs carried over from earlier cases would double
        // the expected 30.
        BackOff fresh;
        const double now = m_clock.now();
        const auto pause = fresh.on_reply(c.status, c.retry_after, now);
        ASSERT_EQ(pause.has_value(), c.seconds.has_value());
        if (pause) {
            EXPECT_EQ(pause->status, c.status);
            EXPECT_EQ(pause->seconds, *c.seconds);
            // The pause covers the time up to its end but not the end itself, so a request at
            // exactly that moment may go out.
            EXPECT_TRUE(fresh.paused(now + *c.seconds - 0.001));
            EXPECT_FALSE(fresh.paused(now + *c.seconds));
        } else {
            EXPECT_FALSE(fresh.paused(now));
        }
    }
}

TEST_F(BackOffTest, RetryAfterSetsThePauseAndStillCountsTowardsTheDoubling) {
    auto pause = reply(429, "Mon, 08 Jan 2024 10:07:00 GMT");
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->until, utc(2024, 1, 8, 10, 7));
    EXPECT_EQ(pause->seconds, 420);
    wait_out();
    EXPECT_EQ(reply(429)->seconds, 60) << "the second back-off in a row";
    wait_out();
    EXPECT_FALSE(reply(503).has_value()) << "no Retry-After: no back-off";
    // A pause of 0 seconds still counts as a back-off, while the 503 before it does not. The 429
    // below is therefore the fourth in the row after 420, 60 and 0, and gets 30 doubled three
    // times, 240.
    EXPECT_EQ(reply(503, "Mon, 01 Jan 2024 00:00:00 GMT")->seconds, 0) << "a date already past";
    EXPECT_EQ(reply(429)->seconds, 240);
}

TEST_F(BackOffTest, AShorterPauseLeavesARunningOneInPlace) {
    const double start = m_clock.now();
    reply(429, "600");
    m_clock.advance(1);
    // On its own this would end at start + 11. The later end wins, and the returned pause
    // describes what is really left, 599 seconds. The 900 asked for next reaches start + 901 and
    // does extend the pause.
    const auto shorter = reply(429, "10");
    ASSERT_TRUE(shorter);
    EXPECT_EQ(shorter->until, start + 600);
    EXPECT_EQ(shorter->seconds, 599);
    const auto longer = reply(403, "900");
    EXPECT_EQ(longer->until, start + 901);
}

TEST_F(BackOffTest, EachBackOffHasOneLineWithItsStatusAndLocalResumeTime) {
    EXPECT_EQ(reply(429)->line(), "Back-off: the marketplace answered 429; requests resume at 12:00:30 (in 30 s)");
    m_clock.advance(0.25);
    // One second from 12:00:00.25 lies within the running pause, so the line reports that one; the
    // 29.75 seconds left are shown as 30.
    EXPECT_EQ(reply(503, "1")->line(), "Back-off: the marketplace answered 503; requests resume at 12:00:30 (in 30 s)")
        << "the pause running still ends at 12:00:30";
    wait_out(0.5);
    EXPECT_EQ(reply(403, "3600")->line(),
              "Back-off: the marketplace answered 403; requests resume at 13:00:30 (in 3600 s)")
        << "from 12:00:30.5, the seconds cut off";
}

TEST_F(BackOffTest, ARetryAfterOfMoreThanAnHourWaitsAnHourAndTheLineSaysSo) {
    struct Case {
        const char* retry_after;
        double seconds;
        const char* line;
    };
    // Exactly an hour is granted without a remark, and a single second more adds it. The remark
    // gives the seconds asked for before the cut, and for a date these may exceed the 2147483648
    // at which a plain number stops.
    const Case cases[] = {
        {"3600", 3600, "Back-off: the marketplace answered 429; requests resume at 13:00:00 (in 3600 s)"},
        {"3601", 3600,
         "Back-off: the marketplace answered 429; requests resume at 13:00:00 (in 3600 s: the marketplace asked for "
         "3601 s, and the bot waits an hour at most)"},
        {"Fri, 31 Dec 2100 23:59:59 GMT", 3600,
         "Back-off: the marketplace answered 429; requests resume at 13:00:00 (in 3600 s: the marketplace asked for "
         "2429272799 s, and the bot waits an hour at most)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after);
        BackOff fresh;
        const auto pause = fresh.on_reply(429, c.retry_after, m_clock.now());
        ASSERT_TRUE(pause);
        EXPECT_EQ(pause->seconds, c.seconds);
        EXPECT_EQ(pause->line(), c.line);
    }
}

}  // namespace
}  // namespace tolvane::engine
