#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/number_format.h"
#include "engine/browser.h"
#include "marketplace_fixture.h"
#include "platform/calendar_time.h"
#include "support/bot_record.h"
#include "support/eventually.h"
#include "support/fixed_time_zone.h"

namespace tolvane::testing {
namespace {

using engine::Browser;

// Where the manual clock's zero lies on the calendar: Monday 6 May 2024,
// 10:00:00 in the tests' time zone, UTC.
const double kClockZero = test::utc(2024, 5, 6, 10, 0, 0);

// Unix seconds as UTC text in the strftime `format`.
std::string utc_text(double unix_seconds, const char* format) {
    const auto whole = static_cast<std::time_t>(unix_seconds);
    const std::tm fields = platform::utc_calendar_time(whole);
    char text[40];
    std::strftime(text, sizeof text, format, &fields);
    return text;
}

std::string utc_hh_mm_ss(double unix_seconds) {
    return utc_text(unix_seconds, "%H:%M:%S");
}

// An HTTP date (IMF-fixdate).
std::string http_date(double unix_seconds) {
    return utc_text(unix_seconds, "%a, %d %b %Y %H:%M:%S GMT");
}

// A bot logged in to the sandbox, polling on a manual clock.
class PollingLoopTest : public MarketplaceTest {
protected:
    void start_bot(Json scenario, Json changes = Json::object()) {
        start_market(std::move(scenario));
        if (request_timeout) {
            settings.marketplace_request_timeout_seconds = *request_timeout;
        }
        bot = std::make_shared<Browser>(settings, clock, std::make_shared<const Json>(bot_record(changes)));
        bot->choose_message = [this](std::size_t count) {
            if (const int mode = outage_before_next_bid.exchange(-1); mode >= 0) {
                // The marketplace goes down between the poll and the bid.
                market->begin_outage(static_cast<sandbox::OutageMode>(mode));
            }
            return count - 1;
        };
        bot->on_order_judged = [this](toolkit::JudgedOrder row) {
            std::lock_guard lock(rows_mutex);
            rows.push_back(std::move(row));
        };
        bot->on_outage = [this](const engine::OutageNotice& notice) {
            std::lock_guard lock(rows_mutex);
            notices.push_back(notice);
        };
        bot->begin_polling(48213);
        bot->blacklist_initial_orders();
        loop = std::thread([bot = bot] { bot->check_orders(); });
    }

    // Waits for pause number `index` (from 1) to begin, that is for the cycle
    // before it to be done, then lets it run out.
    void pass_pause(std::size_t index) {
        ASSERT_TRUE(clock.wait_for_pauses(index, 20.0)) << "pause " << index;
        clock.advance(clock.pauses().at(index - 1));
    }

    void stop_at_pause(std::size_t index) {
        ASSERT_TRUE(clock.wait_for_pauses(index, 20.0));
        bot->end_polling();
        clock.advance(clock.pauses().at(index - 1));
        loop.join();
    }

    void TearDown() override {
        if (loop.joinable()) {
            bot->end_polling();
            for (int i = 0; i < 100 && loop.joinable(); ++i) {
                clock.advance(60.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            loop.join();
        }
        MarketplaceTest::TearDown();
    }

    std::size_t list_request_count() { return requests_to("/available_orders?ajax=listOrders").size(); }
    std::size_t bid_request_count() { return requests_to("/orders_available").size(); }

    std::vector<engine::OutageNotice> outage_notices() {
        std::lock_guard lock(rows_mutex);
        return notices;
    }

    // The journal's rows so far, by order id.
    std::map<std::string, toolkit::JudgedOrder> journal() {
        std::lock_guard lock(rows_mutex);
        std::map<std::string, toolkit::JudgedOrder> by_id;
        for (const auto& row : rows) {
            EXPECT_TRUE(by_id.emplace(row.order_id, row).second) << "order " << row.order_id << " journaled twice";
        }
        return by_id;
    }

    test::FixedTimeZone zone{"UTC0"};
    CapturedConsole console;
    core::ManualClock clock{0.0, kClockZero};
    std::shared_ptr<Browser> bot;
    std::thread loop;
    std::mutex rows_mutex;
    std::vector<toolkit::JudgedOrder> rows;
    std::vector<engine::OutageNotice> notices;
    // Set before start_bot: the bot's own time-out for a marketplace request.
    std::optional<double> request_timeout;
    // An outage that begins as the next bid is made, when one is set.
    std::atomic<int> outage_before_next_bid{-1};
};

TEST_F(PollingLoopTest, BidsOnceOnEveryNewOrderThatPasses) {
    start_bot({{"orders", numbered_orders(2, 1)}});
    EXPECT_EQ(console.count("2 orders available"), 1u);

    ASSERT_TRUE(clock.wait_for_pauses(1));
    market->add_order({{"order", market_order(10, {{"pages", 2}, {"spacing", "1"}, {"writer_price", 30}})}});
    market->add_order({{"order", market_order(11, {{"subject", "History"}})}});
    market->add_order({{"order", market_order(12, {{"pages", 0}, {"topic", "Zero pages"}})}});
    market->add_order({{"order", market_order(13, {{"instructions", "No plagiarism please"}})}});
    market->add_order({{"order", market_order(14, {{"client_id", 13}})}});
    market->add_order({{"order", market_order(15)}, {"applied", false}});
    pass_pause(1);
    pass_pause(2);
    market->add_order({{"order", market_order(16, {{"writer_price", 99.5}})}});
    pass_pause(3);
    pass_pause(4);
    stop_at_pause(5);

    auto bids = market->bids();
    ASSERT_EQ(bids.size(), 3u);
    // 4 normalised pages at 12 a page beat the writer price of 30.
    EXPECT_EQ(bids[0]["order"], "10");
    EXPECT_EQ(bids[0]["bid"], "48");
    EXPECT_EQ(bids[0]["reason"], "Second message");
    EXPECT_EQ(bids[0]["has_resources_access"], "1");
    EXPECT_EQ(bids[0]["fields"], Json::parse(R"([["order","10"],["has_resources_access","1"],
                                                 ["reason","Second message"],["bid","48"]])"));
    EXPECT_EQ(bids[1]["order"], "15");
    EXPECT_EQ(bids[2]["order"], "16");
    EXPECT_EQ(bids[2]["bid"], "99.5");  // never below the writer price

    EXPECT_EQ(bot->orders_bid, 2);
    EXPECT_EQ(console.count("Bid placed successfully"), 2u);
    EXPECT_EQ(console.count("!!! Subject is not among your selection"), 1u);
    EXPECT_EQ(console.count("!!! Blacklisted word available in assignment <<plagiarism>>"), 1u);
    EXPECT_EQ(console.count("!!! The client is blacklisted"), 1u);
    // The order without pages is never shown, never marked seen and so tried at every poll.
    EXPECT_EQ(console.text().find("Zero pages"), std::string::npos);
    EXPECT_FALSE(bot->blacklisted_ids.contains(12));
    EXPECT_TRUE(bot->blacklisted_ids.contains(11));
    EXPECT_EQ(list_request_count(), 1u + 5u);
}

TEST_F(PollingLoopTest, EveryFaultyReplyOfTheMarketplaceIsAFailedPollAndTheLoopGoesOn) {
    start_bot({{"orders", numbered_orders(1, 1)}});
    // Replies, however bad; no reply at all is an outage, with a test of its own.
    const sandbox::FaultMode modes[] = {sandbox::FaultMode::Status500, sandbox::FaultMode::NotJson,
                                        sandbox::FaultMode::Oversized};
    std::size_t pause = 1;
    for (auto mode : modes) {
        // The fault stays until the failed poll is seen: the HTTP client quietly
        // retries a request whose kept-alive connection was dropped unanswered.
        ASSERT_TRUE(clock.wait_for_pauses(pause));
        market->set_fault({mode, -1, 30.0, 40ull * 1024 * 1024});
        pass_pause(pause++);
        ASSERT_TRUE(clock.wait_for_pauses(pause)) << console.text();  // the poll failed and the loop holds 20 s
        EXPECT_NEAR(clock.pauses().at(pause - 1), 20.0, 1e-9);
        market->set_fault({sandbox::FaultMode::None});
        pass_pause(pause++);
        // One good poll between two faults: failures that last a whole minute
        // would count as a lost session.
        ASSERT_TRUE(clock.wait_for_pauses(pause));
        pass_pause(pause++);
    }
    ASSERT_TRUE(clock.wait_for_pauses(pause));
    market->add_order({{"order", market_order(50)}});
    pass_pause(pause++);
    stop_at_pause(pause);

    EXPECT_EQ(console.count("Hint: If the error persists, increase the 'Refresh rate' or turn on 'Auto refresh rate'"),
              3u);
    // Each hint is followed by what failed.
    EXPECT_EQ(console.count("The poll failed: the marketplace answered with status 500"), 1u) << console.text();
    EXPECT_EQ(console.count("The poll failed: the order list reply is not JSON (at byte 0)"), 1u);
    EXPECT_NE(console.text().find("The poll failed: reply from " + settings.domain_name +
                                  "/available_orders?ajax=listOrders is larger than"),
              std::string::npos);
    EXPECT_EQ(console.text().find("logging in again"), std::string::npos);
    EXPECT_EQ(console.text().find("The marketplace does not answer"), std::string::npos);
    ASSERT_EQ(market->bids().size(), 1u);
    EXPECT_EQ(market->bids()[0]["order"], "50");
}

TEST_F(PollingLoopTest, AMinuteOfFailedPollsIsALostSessionToBeRenewed) {
    start_bot({{"orders", Json::array()}});
    market->set_fault({sandbox::FaultMode::Status500});
    // Failed polls 21 s apart (the 1 s pause and the 20 s hold): the fourth is
    // a minute after the first.
    std::size_t pause = 1;
    for (int failed = 1; failed <= 3; ++failed) {
        pass_pause(pause++);
        pass_pause(pause++);
    }
    pass_pause(pause++);
    // This bot has no browser to log in with: the renewal's launch fails, and
    // with it the run, which polls no more.
    ASSERT_TRUE(eventually([&] { return !loop.joinable() || !bot->running(); })) << console.text();
    loop.join();
    EXPECT_EQ(console.count("Hint: If the error persists, increase the 'Refresh rate' or turn on 'Auto refresh rate'"),
              3u);
    EXPECT_EQ(console.count("The order list has failed for a minute (the marketplace answered with status 500); "
                            "logging in again"),
              1u)
        << console.text();
    EXPECT_EQ(bot->status().phase, engine::RunPhase::Failed);
    EXPECT_EQ(list_request_count(), 1u + 4u);
}

TEST_F(PollingLoopTest, AStopDuringThePauseLetsTheCycleFinish) {
    start_bot({{"orders", Json::array()}});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    market->add_order({{"order", market_order(70)}});
    bot->end_polling();
    clock.advance(1.0);
    loop.join();
    ASSERT_EQ(market->bids().size(), 1u);
    EXPECT_EQ(list_request_count(), 1u + 2u);
}

TEST_F(PollingLoopTest, ARateLimitHoldsEveryRequestForItsBackOffAndTheGovernorStaysOut) {
    // The automatic rate is on, so a fault that reached the governor would
    // show as its 20 s hold and a longer pause.
    start_bot({{"orders", Json::array()}}, {{"adjust_refresh_rate", true}});
    struct Case {
        const char* name;
        sandbox::FaultMode mode;
        long status;
        // The Retry-After header, given the moment of the refused poll.
        std::function<std::optional<std::string>(double)> retry_after;
        double pause;
    };
    const auto none = [](double) -> std::optional<std::string> { return std::nullopt; };
    const Case cases[] = {
        {"429 without Retry-After: the first fallback", sandbox::FaultMode::Status429, 429, none, 30.0},
        {"403 that is no login page, in a row: doubled", sandbox::FaultMode::Status403, 403, none, 60.0},
        {"429 with delta-seconds", sandbox::FaultMode::Status429, 429, [](double) { return std::string("7"); }, 7.0},
        {"503 with an HTTP date", sandbox::FaultMode::Status503, 503, [](double at) { return http_date(at + 90.0); },
         90.0},
        {"429 again without: the fallback went on doubling", sandbox::FaultMode::Status429, 429, none, 480.0},
    };
    std::size_t pause = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(clock.wait_for_pauses(pause));
        const double refused_at = clock.now() + clock.pauses().at(pause - 1);
        market->set_fault(
            {c.mode, 1, 5.0, 0, sandbox::FaultEndpoint::OrderList, c.retry_after(kClockZero + refused_at)});
        const std::size_t polls_before = list_request_count();
        pass_pause(pause++);
        ASSERT_TRUE(clock.wait_for_pauses(pause)) << console.text();
        EXPECT_NEAR(clock.pauses().at(pause - 1), c.pause, 1e-9);
        EXPECT_EQ(console.count("Back-off: the marketplace answered " + std::to_string(c.status) +
                                "; requests resume at " + utc_hh_mm_ss(kClockZero + refused_at + c.pause) + " (in " +
                                std::to_string(static_cast<int>(c.pause)) + " s)"),
                  1u)
            << console.text();
        pass_pause(pause++);
        // The next pause is the user's again; nothing went out between the
        // refused poll and its end.
        ASSERT_TRUE(clock.wait_for_pauses(pause));
        EXPECT_NEAR(clock.pauses().at(pause - 1), 1.0, 1e-9);
        EXPECT_EQ(list_request_count(), polls_before + 1);
        pass_pause(pause++);
    }
    EXPECT_EQ(console.count("Adjusting refresh rate _in_..."), 0u);

    // A 503 that names no time is a marketplace that is down: neither a
    // back-off nor the governor's, but a try again after the user's pause.
    ASSERT_TRUE(clock.wait_for_pauses(pause));
    market->set_fault({sandbox::FaultMode::Status503, 1, 5.0, 0, sandbox::FaultEndpoint::OrderList});
    pass_pause(pause++);
    ASSERT_TRUE(clock.wait_for_pauses(pause));
    EXPECT_NEAR(clock.pauses().at(pause - 1), 1.0, 1e-9);
    EXPECT_EQ(console.count("The marketplace does not answer (status 503 Service Unavailable); trying again every 1 s"),
              1u)
        << console.text();
    EXPECT_EQ(console.count("Adjusting refresh rate _in_..."), 0u);
    std::size_t back_offs = 0;
    for (const auto& line : console.lines()) {
        back_offs += line.rfind("Back-off: ", 0) == 0;
    }
    EXPECT_EQ(back_offs, std::size(cases));
    stop_at_pause(pause);
    EXPECT_EQ(console.text().find("logging in again"), std::string::npos);
}

TEST_F(PollingLoopTest, ARateLimitedBidHoldsTheLoopAndTheOrderIsJudgedAgainAfter) {
    start_bot({{"orders", Json::array()}});
    ASSERT_TRUE(clock.wait_for_pauses(1));
    market->add_order({{"order", market_order(80)}});
    market->add_order({{"order", market_order(81)}});
    market->set_fault({sandbox::FaultMode::Status429, 1, 5.0, 0, sandbox::FaultEndpoint::Bid, "45"});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    EXPECT_NEAR(clock.pauses().at(1), 45.0, 1e-9);
    // The refused bid was the only one: the poll's next order waits too.
    EXPECT_EQ(bid_request_count(), 1u);
    EXPECT_TRUE(market->bids().empty());
    EXPECT_EQ(console.count("Back-off: the marketplace answered 429; requests resume at 10:00:46 (in 45 s)"), 1u)
        << console.text();
    pass_pause(2);
    pass_pause(3);
    stop_at_pause(4);

    const auto bids = market->bids();
    ASSERT_EQ(bids.size(), 2u);
    EXPECT_EQ(bids[0]["order"], "80");
    EXPECT_EQ(bids[1]["order"], "81");
    EXPECT_EQ(bid_request_count(), 3u);
    // The refused bid is no verdict: each order is journaled once, as bid.
    const auto judged = journal();
    ASSERT_EQ(judged.size(), 2u);
    EXPECT_EQ(judged.at("80").decision, toolkit::Decision::Bid);
    EXPECT_EQ(judged.at("81").decision, toolkit::Decision::Bid);
}

TEST_F(PollingLoopTest, TheHourlyCapHoldsExactlyAtItsLimitAndHeldOrdersAreNeverBidLater) {
    start_bot({{"orders", Json::array()}}, {{"max_bids_per_hour", 2}});
    ASSERT_TRUE(clock.wait_for_pauses(1));
    for (int id = 20; id <= 23; ++id) {
        market->add_order({{"order", market_order(id)}});
    }
    market->add_order({{"order", market_order(29, {{"subject", "History"}})}});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    market->add_order({{"order", market_order(24)}});
    pass_pause(2);
    // An hour after the first two bids were accepted (at 10:00:01), the cap has room again.
    ASSERT_TRUE(clock.wait_for_pauses(3));
    market->add_order({{"order", market_order(25)}});
    clock.advance(3600.0);
    stop_at_pause(4);

    std::vector<std::string> bid_on;
    for (const auto& bid : market->bids()) {
        bid_on.push_back(bid["order"]);
    }
    EXPECT_EQ(bid_on, (std::vector<std::string>{"20", "21", "25"}));
    EXPECT_EQ(bid_request_count(), 3u);
    EXPECT_EQ(console.count("Hourly bid limit reached (2); bidding resumes at 11:00"), 1u) << console.text();
    EXPECT_EQ(console.count("Bidding resumes: the hourly bid limit allows bids again"), 1u);

    const auto judged = journal();
    ASSERT_EQ(judged.size(), 7u);
    for (const char* id : {"22", "23", "24"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(judged.at(id).decision, toolkit::Decision::Held);
        EXPECT_EQ(judged.at(id).error, "held by the hourly bid limit");
        EXPECT_FALSE(judged.at(id).reply.has_value());
    }
    // A rejected order is rejected, cap or no cap.
    EXPECT_EQ(judged.at("29").decision, toolkit::Decision::Rejected);
    EXPECT_EQ(judged.at("25").decision, toolkit::Decision::Bid);
    // The cap never stopped the polls.
    EXPECT_EQ(list_request_count(), 1u + 4u);
}

TEST_F(PollingLoopTest, WatchOnlyJudgesAndSaysWhatItWouldBidButSendsNoBid) {
    start_bot({{"orders", Json::array()}}, {{"watch_only", true}});
    ASSERT_TRUE(clock.wait_for_pauses(1));
    market->add_order({{"order", market_order(10, {{"pages", 2}, {"spacing", "1"}, {"writer_price", 30}})}});
    market->add_order({{"order", market_order(11, {{"subject", "History"}})}});
    market->add_order({{"order", market_order("A-16", {{"writer_price", 99.5}})}});
    pass_pause(1);
    pass_pause(2);
    stop_at_pause(3);

    EXPECT_EQ(bid_request_count(), 0u);
    EXPECT_EQ(bot->orders_bid, 0);
    EXPECT_EQ(console.count("Would bid 48 on 10"), 1u) << console.text();
    EXPECT_EQ(console.count("Would bid 99.5 on A-16"), 1u);
    EXPECT_EQ(console.count("!!! Subject is not among your selection"), 1u);
    EXPECT_EQ(console.count("Bid placed successfully"), 0u);

    const auto judged = journal();
    ASSERT_EQ(judged.size(), 3u);
    EXPECT_EQ(judged.at("10").decision, toolkit::Decision::Held);
    EXPECT_EQ(judged.at("10").error, "watch-only");
    EXPECT_EQ(judged.at("10").price, 48.0);
    EXPECT_EQ(judged.at("A-16").price, 99.5);
    EXPECT_EQ(judged.at("11").decision, toolkit::Decision::Rejected);
}

TEST_F(PollingLoopTest, JudgingTheListedOrdersBidsOnceOnEachThatPasses) {
    Json listed = numbered_orders(3, 1);
    listed.push_back({{"order", market_order(4, {{"subject", "History"}})}});
    start_bot({{"orders", listed}}, {{"judge_listed_orders", true}});
    EXPECT_EQ(console.count("4 orders available"), 1u);
    EXPECT_FALSE(bot->blacklisted_ids.contains(1));
    pass_pause(1);
    pass_pause(2);
    stop_at_pause(3);

    std::vector<std::string> bid_on;
    for (const auto& bid : market->bids()) {
        bid_on.push_back(bid["order"]);
    }
    EXPECT_EQ(bid_on, (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_EQ(console.count("!!! Subject is not among your selection"), 1u);
    EXPECT_EQ(list_request_count(), 1u + 3u);
}

TEST_F(PollingLoopTest, NeutralProtectionKeysGiveTheSameRequestsAndLinesAsNone) {
    // What a run of a few polls sends and writes: every request's target and
    // form, and the console, with the sandbox's ids and times left out.
    const auto run = [&](Json changes) {
        console.clear();
        // The clock goes on from the first run: its pauses count on.
        const std::size_t before = clock.pauses().size();
        start_bot({{"orders", numbered_orders(2, 1)}}, std::move(changes));
        ASSERT_TRUE(clock.wait_for_pauses(before + 1));
        market->add_order({{"order", market_order(10)}});
        market->add_order({{"order", market_order(11, {{"subject", "History"}})}});
        pass_pause(before + 1);
        pass_pause(before + 2);
        stop_at_pause(before + 3);
    };
    const auto requests = [&] {
        Json sent = Json::array();
        for (const auto& request : market->requests()) {
            sent.push_back({request["target"], request["fields"]});
        }
        return sent;
    };
    run(Json::object());
    const Json plain_requests = requests();
    const auto plain_lines = console.lines();
    market->stop();
    run({{"max_bids_per_hour", nullptr},
         {"max_bids_per_day", nullptr},
         {"active_hours", Json::array()},
         {"watch_only", false},
         {"judge_listed_orders", false}});
    EXPECT_EQ(requests(), plain_requests);
    EXPECT_EQ(console.lines(), plain_lines);
    EXPECT_EQ(market->bids().size(), 1u);
}

TEST_F(PollingLoopTest, OutsideTheActiveHoursNothingIsPolledAndTheStopStillWorks) {
    // Clock zero is Monday 10:00; the window opens a minute later and closes at 10:05.
    start_bot({{"orders", Json::array()}},
              {{"active_hours", Json::parse(R"([{"days": ["mon"], "from": "10:01", "to": "10:05"}])")}});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    EXPECT_NEAR(clock.pauses().at(1), 59.0, 1e-9);
    EXPECT_EQ(console.count("Outside the active hours; polling starts again today at 10:01"), 1u) << console.text();
    EXPECT_EQ(bot->status().phase, engine::RunPhase::OutsideHours);
    EXPECT_EQ(bot->status().detail, "polling starts again today at 10:01");
    EXPECT_EQ(list_request_count(), 1u);  // the seeding alone
    market->add_order({{"order", market_order(30)}});
    pass_pause(2);
    ASSERT_TRUE(clock.wait_for_pauses(3));
    EXPECT_EQ(console.count("Inside the active hours; polling resumes"), 1u);
    EXPECT_EQ(list_request_count(), 2u);
    ASSERT_EQ(market->bids().size(), 1u);

    EXPECT_EQ(bot->status().phase, engine::RunPhase::Bidding);

    // Past 10:05 the next opening is a week on. The wait ends at each
    // midnight, when the words for the day change; a STOP ends it at once.
    clock.advance(240.0);
    ASSERT_TRUE(clock.wait_for_pauses(4));
    EXPECT_NEAR(clock.pauses().at(3), 14 * 3600.0 - 5 * 60.0, 1e-6) << "until Tuesday 00:00";
    EXPECT_EQ(console.count("Outside the active hours; polling starts again on Monday at 10:01"), 1u);
    EXPECT_EQ(bot->status().detail, "polling starts again on Monday at 10:01");
    // On to Sunday 00:00: the midnights passed meanwhile need no pause.
    clock.advance(clock.pauses().at(3) + 5 * 86400.0);
    ASSERT_TRUE(clock.wait_for_pauses(5));
    EXPECT_NEAR(clock.pauses().at(4), 86400.0, 1e-6);
    EXPECT_EQ(bot->status().detail, "polling starts again tomorrow at 10:01");
    bot->end_polling();
    loop.join();
    EXPECT_EQ(list_request_count(), 2u);
}

TEST_F(PollingLoopTest, AnOrderWhoseTurnComesAfterTheActiveHoursCloseIsHeldNotBid) {
    // Clock zero is Monday 10:00, in a window that closes at 10:05. The bid on
    // the first order of the poll takes until past the close.
    start_bot({{"orders", Json::array()}},
              {{"active_hours", Json::parse(R"([{"days": ["mon"], "from": "10:00", "to": "10:05"}])")}});
    ASSERT_TRUE(clock.wait_for_pauses(1));
    bot->on_order_judged = [this](toolkit::JudgedOrder row) {
        if (row.order_id == "40") {
            clock.advance(300.0);
        }
        std::lock_guard lock(rows_mutex);
        rows.push_back(std::move(row));
    };
    market->add_order({{"order", market_order(40)}});
    market->add_order({{"order", market_order(41)}});
    pass_pause(1);
    ASSERT_TRUE(eventually([&] { return journal().size() == 2; }));

    ASSERT_EQ(market->bids().size(), 1u);
    EXPECT_EQ(market->bids()[0]["order"], "40");
    const auto judged = journal();
    EXPECT_EQ(judged.at("40").decision, toolkit::Decision::Bid);
    EXPECT_EQ(judged.at("41").decision, toolkit::Decision::Held);
    EXPECT_EQ(judged.at("41").error, "held outside the active hours");
}

TEST_F(PollingLoopTest, EveryOrderListedAtTheStartIsReportedAsListedAndNeverJudged) {
    Json listed = numbered_orders(2, 1);
    listed.push_back({{"order", market_order(3, {{"subject", "History"}})}});
    // Listed, but not an order the feed can read: its row keeps its id.
    listed.push_back({{"order", market_order(4, {{"pages", "many"}})}});
    start_bot({{"orders", listed}});
    stop_at_pause(1);

    const auto judged = journal();
    ASSERT_EQ(judged.size(), 4u);
    for (const char* id : {"1", "2", "3", "4"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(judged.at(id).decision, toolkit::Decision::Listed);
        EXPECT_TRUE(judged.at(id).rejections.empty());
    }
    EXPECT_EQ(judged.at("3").subject, "History");
    EXPECT_EQ(judged.at("1").title, "Patient care");
    EXPECT_EQ(judged.at("4").title, "");
    EXPECT_EQ(console.count("4 orders available"), 1u);
    EXPECT_EQ(console.count("!!! Subject is not among your selection"), 0u) << "not judged";
    EXPECT_EQ(console.text().find("Title: "), std::string::npos) << "no summary at the start";
    EXPECT_TRUE(market->bids().empty());
}

TEST_F(PollingLoopTest, AnOutageOfThreeMinutesKeepsTheSessionAndTheFirstAnsweredPollBidsAtOnce) {
    start_bot({{"orders", Json::array()}});
    struct Case {
        sandbox::OutageMode mode;
        const char* cause;
    };
    const Case cases[] = {
        {sandbox::OutageMode::Refuse, "connection refused"},
        {sandbox::OutageMode::Shut, "connection closed without a reply"},
    };
    std::size_t pause = 1;
    int id = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        ASSERT_TRUE(clock.wait_for_pauses(pause));
        console.clear();
        market->begin_outage(c.mode);
        const double began = clock.now() + clock.pauses().at(pause - 1);
        pass_pause(pause++);
        ASSERT_TRUE(clock.wait_for_pauses(pause)) << console.text();
        EXPECT_EQ(console.lines(), std::vector<std::string>{std::string("The marketplace does not answer (") + c.cause +
                                                            "); trying again every 1 s"});
        EXPECT_EQ(bot->status().phase, engine::RunPhase::WaitingForMarketplace);
        EXPECT_EQ(bot->status().detail, "since " + utc_hh_mm_ss(kClockZero + began) + " (" + c.cause + ")");

        // Three minutes of tries, on the outage's own back-off.
        std::vector<double> tries;
        while (clock.now() + clock.pauses().at(pause - 1) < began + 180.0) {
            tries.push_back(clock.pauses().at(pause - 1));
            pass_pause(pause++);
            ASSERT_TRUE(clock.wait_for_pauses(pause));
        }
        ASSERT_GE(tries.size(), 6u);
        EXPECT_EQ(std::vector<double>(tries.begin(), tries.begin() + 6), (std::vector<double>{1, 2, 4, 8, 10, 10}));
        ASSERT_EQ(outage_notices().size(), 1u) << "told once, after two minutes";
        EXPECT_FALSE(outage_notices()[0].ended);
        EXPECT_EQ(outage_notices()[0].cause, c.cause);
        EXPECT_GE(outage_notices()[0].seconds, 120.0);
        EXPECT_EQ(console.lines().size(), 1u) << "one line for the whole outage:\n" << console.text();
        EXPECT_TRUE(bot->running());

        // An order listed just before the marketplace answers again is bid
        // on by the very poll that gets the first answer.
        market->add_order({{"order", market_order(++id)}});
        market->end_outage();
        const double answered = clock.now() + clock.pauses().at(pause - 1);
        const std::size_t bids_before = market->bids().size();
        pass_pause(pause++);
        ASSERT_TRUE(clock.wait_for_pauses(pause));
        ASSERT_EQ(market->bids().size(), bids_before + 1);
        EXPECT_EQ(market->bids().back()["order"], std::to_string(id));
        EXPECT_EQ(console.count("The marketplace answers again after " + core::format_duration(answered - began) +
                                "; bidding goes on"),
                  1u)
            << console.text();
        ASSERT_EQ(outage_notices().size(), 2u);
        EXPECT_TRUE(outage_notices()[1].ended);
        EXPECT_NEAR(outage_notices()[1].seconds, answered - began, 1e-6);
        EXPECT_EQ(bot->status().phase, engine::RunPhase::Bidding);
        EXPECT_NEAR(clock.pauses().at(pause - 1), 1.0, 1e-9) << "the user's pause again";
        notices.clear();
    }
    stop_at_pause(pause);
    // Neither a lost session nor a failing marketplace: no renewal, no hint.
    EXPECT_EQ(console.text().find("logging in again"), std::string::npos);
    EXPECT_EQ(console.text().find("Hint:"), std::string::npos);
    EXPECT_EQ(bot->orders_bid, 2);
}

TEST_F(PollingLoopTest, ABidThatGetsNoAnswerIsNeverSentAgainButOneThatNeverLeftIsOnceTheMarketplaceAnswers) {
    start_bot({{"orders", Json::array()}});
    // The bid's connection is taken and shut: it may have reached the marketplace.
    ASSERT_TRUE(clock.wait_for_pauses(1));
    market->add_order({{"order", market_order(90)}});
    market->add_order({{"order", market_order(91)}});
    outage_before_next_bid = static_cast<int>(sandbox::OutageMode::Shut);
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    EXPECT_EQ(
        console.count("The marketplace does not answer (connection closed without a reply); trying again every 1 s"),
        1u)
        << console.text();
    const std::size_t shut_bids = bid_request_count();
    market->end_outage();
    pass_pause(2);
    ASSERT_TRUE(clock.wait_for_pauses(3));
    EXPECT_EQ(console.count("The marketplace answers again after 1 s; bidding goes on"), 1u) << console.text();
    EXPECT_EQ(bid_request_count(), shut_bids + 1) << "the next order's bid, and none again for the first";

    // The marketplace goes down between a poll and its bid: the bid never left.
    market->add_order({{"order", market_order(92)}});
    outage_before_next_bid = static_cast<int>(sandbox::OutageMode::Refuse);
    pass_pause(3);
    ASSERT_TRUE(clock.wait_for_pauses(4));
    EXPECT_EQ(console.count("The marketplace does not answer (connection refused); trying again every 1 s"), 1u);
    pass_pause(4);  // still down
    ASSERT_TRUE(clock.wait_for_pauses(5));
    market->end_outage();
    pass_pause(5);
    stop_at_pause(6);

    std::vector<std::string> bid_on;
    for (const auto& bid : market->bids()) {
        bid_on.push_back(bid["order"]);
    }
    EXPECT_EQ(bid_on, (std::vector<std::string>{"91", "92"}));
    const auto judged = journal();
    ASSERT_EQ(judged.size(), 3u);
    EXPECT_EQ(judged.at("90").decision, toolkit::Decision::Failed);
    EXPECT_EQ(judged.at("90").error, "the marketplace does not answer (connection closed without a reply)");
    EXPECT_EQ(judged.at("91").decision, toolkit::Decision::Bid);
    EXPECT_EQ(judged.at("92").decision, toolkit::Decision::Bid) << "judged once, when its bid went out";
}

TEST_F(PollingLoopTest, AReplyThatHangsIsGivenUpAfterItsTimeOutAndTheNextPollFollowsAtOnce) {
    request_timeout = 0.3;
    start_bot({{"orders", Json::array()}});
    ASSERT_TRUE(clock.wait_for_pauses(1));
    market->set_fault({sandbox::FaultMode::Slow, 1, 5.0, 0, sandbox::FaultEndpoint::OrderList});
    market->add_order({{"order", market_order(60)}});
    const std::size_t polls = list_request_count();
    pass_pause(1);
    // The slow poll and the one right after it, with no pause between.
    ASSERT_TRUE(clock.wait_for_pauses(2)) << console.text();
    EXPECT_EQ(list_request_count(), polls + 2);
    EXPECT_EQ(console.count("The marketplace does not answer (no reply within 0.3 s); trying again at once"), 1u)
        << console.text();
    ASSERT_EQ(market->bids().size(), 1u);
    EXPECT_EQ(market->bids()[0]["order"], "60");

    // A bid that hangs is given up too, and never sent again.
    market->set_fault({sandbox::FaultMode::Slow, 1, 5.0, 0, sandbox::FaultEndpoint::Bid});
    market->add_order({{"order", market_order(61)}});
    pass_pause(2);
    ASSERT_TRUE(clock.wait_for_pauses(3));
    pass_pause(3);
    stop_at_pause(4);
    EXPECT_EQ(bid_request_count(), 2u);
    EXPECT_EQ(journal().at("61").decision, toolkit::Decision::Failed);
    EXPECT_EQ(console.text().find("Hint:"), std::string::npos);
}

TEST_F(PollingLoopTest, AMachineThatSleptFindsTheActiveHoursAndTheCapsOnTheCalendarAtOnce) {
    // Clock zero is Monday 10:00; the window opens at 10:01.
    start_bot({{"orders", Json::array()}},
              {{"active_hours", Json::parse(R"([{"days": ["mon"], "from": "10:01", "to": "23:00"}])")},
               {"max_bids_per_hour", 1}});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    EXPECT_NEAR(clock.pauses().at(1), 59.0, 1e-9);
    // The machine sleeps two minutes: its clock stands still, the calendar goes on.
    market->add_order({{"order", market_order(70)}});
    clock.jump_calendar(120.0);
    ASSERT_TRUE(clock.wait_for_pauses(3)) << "the wait did not end with the calendar";
    EXPECT_EQ(console.count("Inside the active hours; polling resumes"), 1u);
    ASSERT_EQ(market->bids().size(), 1u);
    EXPECT_EQ(console.count("Hourly bid limit reached (1); bidding resumes at 11:02"), 1u) << console.text();
    EXPECT_EQ(bot->status().phase, engine::RunPhase::AtBidLimit);
    EXPECT_EQ(bot->status().detail, "bidding resumes at 11:02");

    // An hour's sleep, and the cap has room again, though the clock moved a second.
    clock.jump_calendar(3600.0);
    market->add_order({{"order", market_order(71)}});
    pass_pause(3);
    stop_at_pause(4);
    ASSERT_EQ(market->bids().size(), 2u);
    EXPECT_EQ(market->bids()[1]["order"], "71");
    EXPECT_EQ(console.count("Bidding resumes: the hourly bid limit allows bids again"), 1u);
}

TEST_F(PollingLoopTest, WatchOnlyAndABackOffShowTheirOwnStates) {
    start_bot({{"orders", Json::array()}}, {{"watch_only", true}});
    pass_pause(1);
    ASSERT_TRUE(clock.wait_for_pauses(2));
    EXPECT_EQ(bot->status().phase, engine::RunPhase::WatchOnly);
    EXPECT_EQ(bot->status().detail, "no bids are sent");
    market->set_fault({sandbox::FaultMode::Status429, 1, 5.0, 0, sandbox::FaultEndpoint::OrderList, "30"});
    pass_pause(2);
    ASSERT_TRUE(clock.wait_for_pauses(3));
    EXPECT_EQ(bot->status().phase, engine::RunPhase::BackingOff);
    EXPECT_EQ(bot->status().detail, "requests resume at 10:00:32");
    pass_pause(3);
    ASSERT_TRUE(clock.wait_for_pauses(4));
    EXPECT_EQ(bot->status().phase, engine::RunPhase::WatchOnly) << "back to its state once the pause is over";
    stop_at_pause(4);
}

}  // namespace
}  // namespace tolvane::testing
