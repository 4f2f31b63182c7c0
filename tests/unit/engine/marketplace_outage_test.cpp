/*
 * Checks how an outage of the marketplace is timed, worded and recognised, with times given by
 * hand in place of a clock. A MarketplaceOutage starts from its first failure with a running time
 * and a Unix time; next_pause() then gives the wait before the next try, and failed_again() moves
 * it on. The length of the outage comes from the running time, the time of day it began from the
 * Unix time. page_load_down() comes before all this: it decides which browser errors count as such
 * a failure.
 */
#include "engine/marketplace_outage.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fixed_time_zone.h"
#include "webdriver/error.h"

namespace tolvane::engine {
namespace {

const MarketplaceDown kRefused("connection refused", false, false);
const MarketplaceDown kTimedOut("no reply within 10 s", true, true);

TEST(MarketplaceOutageTest, TriesAgainAtTheRefreshPauseDoublingToTenSecondsAndAtOnceAfterATimeOut) {
    struct Case {
        double refresh_pause;
        std::vector<double> pauses;
    };
    // The pause doubles up to 10 s or the refresh pause, whichever is longer: 3 gives 3, 6 and
    // then 10 rather than 12, and 15 stays at 15.
    const Case cases[] = {
        {1.0, {1, 2, 4, 8, 10, 10, 10}},
        {0.5, {0.5, 1, 2, 4, 8, 10, 10}},
        {3.0, {3, 6, 10, 10}},
        // A user who polls less often than that is never polled faster.
        {15.0, {15, 15, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refresh_pause);
        MarketplaceOutage outage(kRefused, 100.0, 1'700'000'000.0, c.refresh_pause);
        std::vector<double> pauses;
        for (std::size_t i = 0; i < c.pauses.size(); ++i) {
            // Read before the next failure is reported, so the first pause belongs to the failure
            // given to the constructor.
            pauses.push_back(outage.next_pause());
            outage.failed_again(kRefused);
        }
        EXPECT_EQ(pauses, c.pauses);
    }

    // A try that waited out its time-out is followed by the next at once.
    MarketplaceOutage outage(kTimedOut, 100.0, 1'700'000'000.0, 1.0);
    EXPECT_EQ(outage.next_pause(), 0.0);
    outage.failed_again(kRefused);
    // The time-out used up no step of the doubling: the first refusal after it waits 1 s, not 2.
    EXPECT_EQ(outage.next_pause(), 1.0);
    outage.failed_again(kTimedOut);
    EXPECT_EQ(outage.next_pause(), 0.0);
}

TEST(MarketplaceOutageTest, SaysInWordsWhenItBeginsWhatTheStateShowsAndHowLongItLasted) {
    // detail() gives a time of day, so the zone is pinned for 10:31:20 to hold on every machine.
    const test::FixedTimeZone zone("UTC0");
    const double since_unix = test::utc(2024, 5, 6, 10, 31, 20);
    MarketplaceOutage refused(kRefused, 100.0, since_unix, 1.0);
    EXPECT_EQ(refused.began_line(), "The marketplace does not answer (connection refused); trying again every 1 s");
    EXPECT_EQ(refused.detail(), "since 10:31:20 (connection refused)");
    // 250 - 100 = 150 s, told as 2 min 30 s. An empty second text drops the semicolon as well.
    EXPECT_EQ(refused.ended_line(250.0, "bidding goes on"),
              "The marketplace answers again after 2 min 30 s; bidding goes on");
    EXPECT_EQ(refused.ended_line(145.0, ""), "The marketplace answers again after 45 s");

    EXPECT_EQ(MarketplaceOutage(kRefused, 0, since_unix, 0.5).began_line(),
              "The marketplace does not answer (connection refused); trying again every 0.5 s");
    EXPECT_EQ(MarketplaceOutage(kTimedOut, 0, since_unix, 1.0).began_line(),
              "The marketplace does not answer (no reply within 10 s); trying again at once");
}

TEST(MarketplaceOutageTest, TheWriterIsToldOnceItHasLastedTwoMinutes) {
    MarketplaceOutage outage(kRefused, 100.0, 1'700'000'000.0, 1.0);
    EXPECT_FALSE(outage.notice_due(219.9));
    EXPECT_FALSE(outage.noticed());
    // The limit is inclusive: 219.9 - 100 = 119.9 s is too early, 220 - 100 = 120 s is due. The
    // call that says yes also marks the outage as noticed.
    EXPECT_TRUE(outage.notice_due(220.0));
    EXPECT_FALSE(outage.notice_due(230.0)) << "once";
    EXPECT_TRUE(outage.noticed());
    const auto notice = outage.notice(250.0, true);
    EXPECT_TRUE(notice.ended);
    EXPECT_EQ(notice.cause, "connection refused");
    EXPECT_EQ(notice.since_unix, 1'700'000'000.0);
    EXPECT_EQ(notice.seconds, 150.0);
}

TEST(MarketplaceOutageTest, ABrowserPageThatDidNotLoadForTheNetworkIsTheMarketplaceDown) {
    struct Case {
        const char* message;
        std::optional<std::string> cause;
    };
    // The error name has to match to its end, while text after it, such as the session line or the
    // address, is ignored.
    const Case cases[] = {
        {"net::ERR_CONNECTION_REFUSED\n  (Session info: chrome=156.0.8078.149)", "connection refused"},
        {"net::ERR_SOCKET_NOT_CONNECTED loading http://writers.sandbox-market.com/available_orders",
         "connection closed without a reply"},
        {"net::ERR_EMPTY_RESPONSE", "connection closed without a reply"},
        {"net::ERR_CONNECTION_RESET", "connection reset"},
        {"net::ERR_NAME_NOT_RESOLVED", "the host name does not resolve"},
        {"net::ERR_INTERNET_DISCONNECTED", "network unreachable"},
        {"HTTP ERROR 503 loading http://writers.sandbox-market.com/available_orders", "status 503 Service Unavailable"},
        // The proxy's failures are the writer's to mend, and so are the rest.
        {"net::ERR_PROXY_CONNECTION_FAILED", std::nullopt},
        {"net::ERR_CONNECTION_REFUSED_BY_SOMETHING", std::nullopt},
        {"HTTP ERROR 404 loading http://writers.sandbox-market.com/available_orders", std::nullopt},
        {"no visible element for //pre within 60 s", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const auto down = page_load_down(webdriver::Error("unknown error", c.message));
        // Stops the test on a mismatch, so that *c.cause below is read only when it holds a value.
        ASSERT_EQ(down.has_value(), c.cause.has_value());
        if (down) {
            EXPECT_EQ(down->cause, *c.cause);
            EXPECT_FALSE(down->timed_out);
        }
    }
}

}  // namespace
}  // namespace tolvane::engine
