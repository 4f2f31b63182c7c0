#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
#include "marketplace_fixture.h"
#include "support/bot_record.h"
#include "support/eventually.h"

namespace tolvane::testing {
namespace {

using engine::Browser;

// A bot logged in to the sandbox, polling on a manual clock.
class PollingLoopTest : public MarketplaceTest {
protected:
    void start_bot(Json scenario, Json changes = Json::object()) {
        start_market(std::move(scenario));
        bot = std::make_shared<Browser>(settings, clock, std::make_shared<const Json>(bot_record(changes)));
        bot->choose_message = [](std::size_t count) { return count - 1; };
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

    CapturedConsole console;
    core::ManualClock clock;
    std::shared_ptr<Browser> bot;
    std::thread loop;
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

TEST_F(PollingLoopTest, EveryFaultOfTheMarketplaceIsAFailedPollAndTheLoopGoesOn) {
    start_bot({{"orders", numbered_orders(1, 1)}});
    const sandbox::FaultMode modes[] = {sandbox::FaultMode::Status500, sandbox::FaultMode::NotJson,
                                        sandbox::FaultMode::Slow, sandbox::FaultMode::Drop,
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
              5u);
    // Each hint is followed by what failed.
    EXPECT_EQ(console.count("The poll failed: the marketplace answered with status 500"), 1u) << console.text();
    EXPECT_EQ(console.count("The poll failed: the order list reply is not JSON (at byte 0)"), 1u);
    EXPECT_NE(console.text().find("The poll failed: request to " + settings.domain_name +
                                  "/available_orders?ajax=listOrders failed: Timeout was reached"),
              std::string::npos);
    EXPECT_EQ(console.text().find("logging in again"), std::string::npos);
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

}  // namespace
}  // namespace tolvane::testing
