#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
#include "support/captured_console.h"
#include "support/eventually.h"

namespace tolvane::engine {
namespace {

using core::Json;
using tolvane::testing::CapturedConsole;

// Every poll fails at once, with a failure that is no outage: the HTTP client
// refuses the marketplace's address for its scheme. (A port that nothing
// listens on would be a marketplace that is down, which the governor leaves alone.)
class GovernorTest : public ::testing::Test {
protected:
    std::shared_ptr<Browser> make_browser(bool automatic, double refresh_rate = 1.0) {
        settings.domain_name = "unknown-scheme://127.0.0.1:1";
        Json record = {{"refresh_rate", refresh_rate},
                       {"adjust_refresh_rate", automatic},
                       {"bid_message", "Hi"},
                       {"levels", Json::array()},
                       {"lauch_browser", false}};
        auto browser = std::make_shared<Browser>(settings, clock, std::make_shared<const Json>(record));
        browser->begin_polling(1);
        return browser;
    }

    // Lets the pause numbered `index` (from 1) begin, checks its length and lets it run out.
    void pass_pause(std::size_t index, double seconds) {
        ASSERT_TRUE(clock.wait_for_pauses(index)) << "pause " << index;
        EXPECT_NEAR(clock.pauses().at(index - 1), seconds, 1e-9) << "pause " << index;
        clock.advance(seconds);
    }

    core::Settings settings;
    core::ManualClock clock{1000.0};
    CapturedConsole console;
};

TEST_F(GovernorTest, ThreeFailedPollsLengthenThePauseAndTheMonitorShortensItLater) {
    auto browser = make_browser(true);
    std::thread loop([&] { browser->check_orders(); });
    pass_pause(1, 1.0);
    pass_pause(2, 20.0);
    pass_pause(3, 1.1);
    pass_pause(4, 20.0);
    pass_pause(5, 1.2);
    ASSERT_TRUE(clock.wait_for_pauses(6));
    EXPECT_NEAR(browser->current_refresh_rate(), 1.3, 1e-9);
    double last_increase = clock.now();
    EXPECT_DOUBLE_EQ(browser->time_reset_refresh, last_increase + 500.0);
    browser->end_polling();  // the loop ends in its 20 s hold (the advance frees it if not)
    clock.advance(20.0);
    loop.join();
    EXPECT_EQ(console.count("Adjusting refresh rate _in_..."), 3u);
    EXPECT_EQ(console.count("Bid process started"), 1u);

    // The monitor: nothing before 500 s have passed, then 0.1 s a minute down to the user's pause.
    browser->begin_polling(1);
    std::size_t pauses = clock.pauses().size();
    std::thread monitor([&] { browser->external_monitor(); });
    std::vector<double> seen;
    for (int minute = 0; minute < 12; ++minute) {
        ASSERT_TRUE(clock.wait_for_pauses(++pauses));
        seen.push_back(browser->current_refresh_rate());
        if (minute == 11) {
            browser->end_polling();  // the monitor ends at its next look
        }
        clock.advance(60.0);
    }
    monitor.join();
    // Checks at +20, +80, ... +500 s see no change; +560 s is the first past the reset time.
    std::vector<double> expected = {1.3, 1.3, 1.3, 1.3, 1.3, 1.3, 1.3, 1.3, 1.3, 1.2, 1.1, 1.0};
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_NEAR(seen[i], expected[i], 1e-9) << "check " << i;
    }
    EXPECT_DOUBLE_EQ(browser->current_refresh_rate(), 1.0);
    EXPECT_EQ(console.count("Adjusting refresh rate _de_..."), 3u);
}

TEST_F(GovernorTest, WithoutTheAutomaticRateAFailedPollWritesTheHintAndWaits) {
    auto browser = make_browser(false);
    std::thread loop([&] { browser->check_orders(); });
    pass_pause(1, 1.0);
    pass_pause(2, 20.0);
    pass_pause(3, 1.0);
    ASSERT_TRUE(clock.wait_for_pauses(4));
    browser->end_polling();
    clock.advance(20.0);
    loop.join();
    EXPECT_EQ(console.count("Hint: If the error persists, increase the 'Refresh rate' or turn on 'Auto refresh rate'"),
              2u);
    EXPECT_EQ(console.count("Adjusting refresh rate _in_..."), 0u);
    EXPECT_DOUBLE_EQ(browser->current_refresh_rate(), 1.0);

    // The monitor leaves the pause alone too.
    browser->adjustible_refresh_rate = 1.5;
    clock.advance(1000.0);
    browser->refresh_decrease_monitor();
    EXPECT_DOUBLE_EQ(browser->current_refresh_rate(), 1.5);
}

TEST_F(GovernorTest, AStopEndsTheHoldAfterAFailedPollAtOnce) {
    for (const bool automatic : {true, false}) {
        SCOPED_TRACE(automatic ? "the governor's hold" : "the hint's hold");
        auto browser = make_browser(automatic);
        const std::size_t before = clock.pauses().size();
        std::atomic<bool> ended = false;
        std::thread loop([&] {
            browser->check_orders();
            ended = true;
        });
        pass_pause(before + 1, 1.0);
        ASSERT_TRUE(clock.wait_for_pauses(before + 2));
        EXPECT_DOUBLE_EQ(clock.pauses().at(before + 1), 20.0);
        browser->end_polling();
        EXPECT_TRUE(tolvane::testing::eventually([&] { return ended.load(); }, 5.0)) << "the clock never moved on";
        clock.advance(20.0);  // frees a loop that did not notice, so the test ends either way
        loop.join();
    }
}

TEST_F(GovernorTest, ADecreaseAtTheUsersPauseChangesNothing) {
    auto browser = make_browser(true, 2.0);
    browser->adjustible_refresh_rate = browser->refresh_rate;  // as polling begins
    browser->adjust_refresh_rate("decrease");
    browser->adjust_refresh_rate("sideways");
    EXPECT_DOUBLE_EQ(browser->current_refresh_rate(), 2.0);
    EXPECT_EQ(console.text(), "");
}

}  // namespace
}  // namespace tolvane::engine
