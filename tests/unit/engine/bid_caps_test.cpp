/*
 * Checks the hourly and daily bid limits of BidCaps: when a full limit holds bidding back, when it
 * lets go, and which console line each change gives. caps() builds the object from a bot record,
 * and the fixture supplies times as offsets in seconds from 10:15 UTC on one day. Accepted bids go
 * in through note_accepted or count_earlier, and the tests then ask allows, resumes_at,
 * holding_cap, reached_line and resumed_line about chosen moments. The lines are given once per
 * change, so the order of calls within a test matters.
 */
#include "engine/bid_caps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/bot_settings.h"
#include "support/fixed_time_zone.h"

namespace tolvane::engine {
namespace {

using core::Json;

// Leaves a key out of the record when its argument is a discarded value, so a test can tell a
// missing key from one that holds a wrong value. The SettingsError that from_record throws on a
// bad limit passes through to the caller.
BidCaps caps(const Json& per_hour, const Json& per_day) {
    Json record = {{"email", "writer@example.com"}};
    if (!per_hour.is_discarded()) {
        record["max_bids_per_hour"] = per_hour;
    }
    if (!per_day.is_discarded()) {
        record["max_bids_per_day"] = per_day;
    }
    return BidCaps::from_record(record);
}

// The bad-value test feeds in real JSON such as 0, text and arrays, so the mark for a key left out
// has to be something a record cannot hold.
const Json kAbsent = Json::value_t::discarded;

// Local time is UTC+2, so 10:15 UTC reads 12:15 on the console. The bids
// come at the times of a manual clock, as the polling loop will read them.
class BidCapsTest : public testing::Test {
protected:
    test::FixedTimeZone m_zone{"TLV-2"};
    core::ManualClock m_clock{test::utc(2024, 1, 8, 10, 15)};

    // Advances the clock to `offset` seconds after the start and notes an accepted bid there.
    std::optional<std::string> bid_at(BidCaps& caps, double offset) {
        // Offsets count from the start, not from the previous bid: after a bid at 600, one at 1200
        // moves the clock by 600.
        m_clock.advance(offset - elapsed());
        return caps.note_accepted(m_clock.now());
    }
    double elapsed() { return m_clock.now() - test::utc(2024, 1, 8, 10, 15); }
    // Gives a moment without moving the clock, so the caps can be asked about a time the bids have
    // not reached yet.
    double at(double offset) { return test::utc(2024, 1, 8, 10, 15) + offset; }
};

TEST_F(BidCapsTest, TheHourlyCapHoldsBidsUntilTheOldestBidOfTheWindowIsAnHourOld) {
    auto capped = caps(3, kAbsent);
    EXPECT_EQ(bid_at(capped, 0), std::nullopt);
    EXPECT_EQ(bid_at(capped, 600), std::nullopt);
    EXPECT_TRUE(capped.allows(at(600)));
    // The third bid fills the cap. The oldest came at 0 and leaves at 3600, and 12:15 plus an hour
    // is 13:15 on the console.
    EXPECT_EQ(bid_at(capped, 1200), "Hourly bid limit reached (3); bidding resumes at 13:15");

    EXPECT_EQ(capped.resumes_at(at(1200)), at(3600));
    EXPECT_EQ(capped.holding_cap(at(1200)), BidCap::Hourly);
    EXPECT_FALSE(capped.allows(at(3599.5)));
    // Asking too early must not use up the line: the same question at 3600 still gets it.
    EXPECT_EQ(capped.resumed_line(at(3599.5)), std::nullopt);
    EXPECT_TRUE(capped.allows(at(3600))) << "a bid counts for exactly one hour";
    EXPECT_EQ(capped.resumed_line(at(3600)), "Bidding resumes: the hourly bid limit allows bids again");
    EXPECT_EQ(capped.resumed_line(at(3601)), std::nullopt) << "said once";

    // The window rolls: the bids at 600 and 1200 still count, so one more fills it.
    EXPECT_EQ(bid_at(capped, 3650), "Hourly bid limit reached (3); bidding resumes at 13:25");
    // The window now holds 600, 1200 and 3650, so the next release is at 600 + 3600 = 4200, which
    // is 13:25 local.
    EXPECT_EQ(capped.resumes_at(at(3650)), at(4200));
}

TEST_F(BidCapsTest, TheWindowRollsWithTheClockNotWithTheClockHour) {
    // Three bids late in one clock hour still hold the first minutes of the next.
    auto capped = caps(3, kAbsent);
    bid_at(capped, 35 * 60);
    bid_at(capped, 40 * 60);
    ASSERT_TRUE(bid_at(capped, 44 * 60));
    EXPECT_FALSE(capped.allows(at(47 * 60))) << "13:02 local, a new clock hour";
    // The bids came at 12:50, 12:55 and 12:59 local. The first leaves at 35 + 60 = 95 minutes,
    // 13:50, although the clock hour turned at 13:00.
    EXPECT_EQ(capped.resumes_at(at(47 * 60)), at(95 * 60));
}

TEST_F(BidCapsTest, ABidSpacedExactlyOneWindowOverTheCapIsAlwaysAllowedOverManyWindows) {
    // Four bids an hour, one every 900 s: each comes just as the oldest leaves,
    // for days, while old times are forgotten.
    auto capped = caps(4, 1000);
    // 400 bids at 900 s span about 100 hours, so times drop out of the daily window too. At 96
    // bids a day the daily limit of 1000 is not reached, and the hourly one alone decides.
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        const double offset = i * 900.0;
        ASSERT_TRUE(capped.allows(at(offset)));
        const auto line = bid_at(capped, offset);
        // The fourth bid, at 2700, is the first to fill the cap. It holds until 3600, when bid 0
        // leaves and the next one is due, so 899 s after the bid is one second too early.
        if (i >= 3) {
            ASSERT_FALSE(capped.allows(at(offset + 899)));
            ASSERT_TRUE(line);
            // Each round fills and frees the cap anew, so both lines have to come again every
            // time.
            ASSERT_EQ(capped.resumed_line(at(offset + 900)), "Bidding resumes: the hourly bid limit allows bids again");
        } else {
            ASSERT_FALSE(line);
        }
    }
}

TEST_F(BidCapsTest, TheDailyCapCountsTheLastTwentyFourHours) {
    auto capped = caps(10, 2);
    EXPECT_EQ(bid_at(capped, 0), std::nullopt);
    // The bid at 0 leaves at 86400. The line gives the time of day alone, so 12:15 here means the
    // next day.
    EXPECT_EQ(bid_at(capped, 7200), "Daily bid limit reached (2); bidding resumes at 12:15");
    EXPECT_EQ(capped.holding_cap(at(7200)), BidCap::Daily);
    EXPECT_FALSE(capped.allows(at(86399)));
    EXPECT_EQ(capped.resumed_line(at(86400)), "Bidding resumes: the daily bid limit allows bids again");
    EXPECT_EQ(bid_at(capped, 86400), "Daily bid limit reached (2); bidding resumes at 14:15")
        << "the bid at 7200 still counts; it leaves a day after it came";
}

TEST_F(BidCapsTest, WithBothCapsFullTheOneThatHoldsOutLongerIsReportedAndAwaited) {
    struct Case {
        const char* name;
        Json per_hour;
        Json per_day;
        std::vector<double> bids;
        double resumes;
        BidCap holding;
        const char* line;
    };
    // When the bid at 60 fills both, the hour would free at 3600 and the day at 86400, so the
    // daily cap is reported. In the second case 89600 is a day plus 53 minutes 20 seconds after
    // 12:15, shown as 13:08 with the seconds dropped.
    const std::vector<Case> cases = {
        {"both fill with the same bid",
         2,
         2,
         {0, 60},
         86400,
         BidCap::Daily,
         "Daily bid limit reached (2); bidding resumes at 12:15"},
        // At 86100 the day holds 0, 86000 and 86100 (full until 86400), the hour
        // holds 86000 and 86100 (full until 89600).
        {"the hour frees later than the day",
         2,
         3,
         {0, 86000, 86100},
         89600,
         BidCap::Hourly,
         "Hourly bid limit reached (2); bidding resumes at 13:08"},
        {"a daily cap below the hourly one",
         5,
         1,
         {0},
         86400,
         BidCap::Daily,
         "Daily bid limit reached (1); bidding resumes at 12:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capped = caps(c.per_hour, c.per_day);
        std::optional<std::string> line;
        for (const double offset : c.bids) {
            ASSERT_TRUE(capped.allows(at(offset)));
            // The time is passed straight in and the manual clock stays at the start. After the
            // loop, line holds the answer to the last bid, the one that fills the caps.
            line = capped.note_accepted(at(offset));
        }
        const double last = at(c.bids.back());
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(capped.resumes_at(last), at(c.resumes));
        EXPECT_EQ(capped.holding_cap(last), c.holding);
        // One second before the later release, the cap that frees sooner must neither let a bid
        // through nor announce its own end.
        EXPECT_FALSE(capped.allows(at(c.resumes) - 1));
        EXPECT_EQ(capped.resumed_line(at(c.resumes) - 1), std::nullopt);
        EXPECT_TRUE(capped.allows(at(c.resumes)));
    }
}

TEST_F(BidCapsTest, ABidAcceptedWhileTheCapIsFullCountsButSaysNothingNew) {
    // A bid sent just before the cap filled may be answered after it.
    auto capped = caps(2, kAbsent);
    bid_at(capped, 0);
    ASSERT_TRUE(bid_at(capped, 100));
    EXPECT_EQ(bid_at(capped, 101), std::nullopt);
    // At 3600 the bid at 0 leaves, but 100 and 101 still fill a cap of two. At 100 + 3600 = 3700
    // one bid remains and there is room again.
    EXPECT_EQ(capped.resumes_at(at(101)), at(3700)) << "two of the three must leave the window";
    EXPECT_EQ(capped.resumed_line(at(3600)), std::nullopt);
    EXPECT_EQ(capped.resumed_line(at(3700)), "Bidding resumes: the hourly bid limit allows bids again");
}

TEST_F(BidCapsTest, BidsOfEarlierRunsFillTheWindowsAsTheirOwnWouldAndAreSaidOnce) {
    struct Case {
        const char* name;
        Json per_hour;
        Json per_day;
        std::vector<double> earlier;  // offsets before the session's start at 0
        // Empty, together with a null line, when the earlier bids leave room under the caps.
        std::optional<double> resumes;
        const char* line;
    };
    // The times need not be sorted: of -3000, -60 and -1200 the oldest decides, and -3000 + 3600 =
    // 600 is 12:25. A bid exactly 3600 s old is already out. For the day, -80000 + 86400 = 6400 is
    // 14:01:40, printed as 14:01.
    const std::vector<Case> cases = {
        {"three in the last hour fill a cap of three",
         3,
         kAbsent,
         {-3000, -60, -1200},
         600,
         "Hourly bid limit reached (3); bidding resumes at 12:25"},
        {"one an hour old has left the hourly window", 3, kAbsent, {-3600, -60, -1200}, std::nullopt, nullptr},
        {"bids of the last day fill the daily cap",
         10,
         2,
         {-80000, -7200},
         6400,
         "Daily bid limit reached (2); bidding resumes at 14:01"},
        {"a day and more ago counts for nothing", 10, 1, {-86400, -200000}, std::nullopt, nullptr},
        // The clock was set back since that bid: it holds the window as if just
        // placed, not until its own time comes round again.
        {"a time after now counts as now",
         1,
         kAbsent,
         {30 * 86400.0},
         3600,
         "Hourly bid limit reached (1); bidding resumes at 13:15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto capped = caps(c.per_hour, c.per_day);
        std::vector<double> earlier;
        for (const double offset : c.earlier) {
            earlier.push_back(at(offset));
        }
        capped.count_earlier(earlier, at(0));
        EXPECT_EQ(capped.resumes_at(at(0)), c.resumes ? std::optional(at(*c.resumes)) : std::nullopt);
        // No new bid was accepted here, so note_accepted has had no chance to report the full cap;
        // reached_line does it instead.
        EXPECT_EQ(capped.reached_line(at(0)), c.line ? std::optional<std::string>(c.line) : std::nullopt);
        EXPECT_EQ(capped.reached_line(at(1)), std::nullopt) << "said once";
        if (c.resumes) {
            EXPECT_EQ(capped.resumed_line(at(*c.resumes) - 1), std::nullopt);
            EXPECT_TRUE(capped.resumed_line(at(*c.resumes))) << "and its end too";
        }
    }
}

TEST_F(BidCapsTest, TheRunsOwnBidsAddToTheEarlierOnes) {
    auto capped = caps(3, kAbsent);
    capped.count_earlier(std::vector<double>{at(-1800)}, at(0));
    EXPECT_EQ(capped.reached_line(at(0)), std::nullopt);
    EXPECT_EQ(bid_at(capped, 10), std::nullopt);
    // The bid at -1800 and those at 10 and 20 make three, and -1800 + 3600 = 1800 is 12:45.
    EXPECT_EQ(bid_at(capped, 20), "Hourly bid limit reached (3); bidding resumes at 12:45")
        << "the earlier bid leaves the window first";
    EXPECT_EQ(capped.reached_line(at(30)), std::nullopt) << "the bid's own line said it";
}

TEST(BidCapsAbsentTest, NoCapsAllowEveryBidAndWriteNothing) {
    // A null limit means the same as a missing key, no cap at all, unlike the values refused in
    // the settings test below.
    for (const auto& record : {Json::object(), Json{{"max_bids_per_hour", nullptr}, {"max_bids_per_day", nullptr}}}) {
        SCOPED_TRACE(record.dump());
        auto caps = BidCaps::from_record(record);
        EXPECT_FALSE(caps.enabled());
        for (int i = 0; i < 500; ++i) {
            // Small plain numbers will do as times, since no line with a clock time is expected.
            ASSERT_EQ(caps.note_accepted(i), std::nullopt);
        }
        EXPECT_TRUE(caps.allows(500));
        EXPECT_EQ(caps.resumes_at(500), std::nullopt);
        EXPECT_EQ(caps.resumed_line(500), std::nullopt);
        caps.count_earlier(std::vector<double>(10, 499.0), 500);
        EXPECT_TRUE(caps.allows(500));
        EXPECT_EQ(caps.reached_line(500), std::nullopt);
    }
}

TEST(BidCapsSettingsTest, TakesWholeNumbersOfAtLeastOneAndRefusesEverythingElseNamingTheKey) {
    EXPECT_EQ(caps(3, kAbsent).per_hour(), 3);
    EXPECT_EQ(caps(kAbsent, 40.0).per_day(), 40) << "a whole number sent as a fraction";
    EXPECT_EQ(caps(kAbsent, 7).per_hour(), std::nullopt);

    // 0.0 is whole but below 1, 1e300 is far beyond a 64-bit integer, and true must not pass as 1.
    for (const Json& bad : {Json(0), Json(-2), Json(2.5), Json(0.0), Json("5"), Json(true), Json::array({5}),
                            Json(1e300), Json::object()}) {
        SCOPED_TRACE(bad.dump());
        // Each bad value is tried under both keys, so a message that names the wrong one fails.
        for (const bool hourly : {true, false}) {
            try {
                hourly ? caps(bad, kAbsent) : caps(kAbsent, bad);
                ADD_FAILURE() << "accepted";
            } catch (const SettingsError& e) {
                const std::string key = hourly ? "'max_bids_per_hour'" : "'max_bids_per_day'";
                EXPECT_NE(std::string(e.what()).find(key + " must be a whole number of at least 1"), std::string::npos)
                    << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace tolvane::engine
