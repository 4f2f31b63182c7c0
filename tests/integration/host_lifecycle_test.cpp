// The bot lifecycle over a whole run against the sandbox marketplace, with a
// scripted browser standing in for Chromium: a start that reaches polling and
// bids reports Running with its bid count, a restart gives a fresh bot whose
// count starts at zero, and a stop leaves an idle bot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
#include "host/bot_lifecycle.h"
#include "marketplace_fixture.h"
#include "support/bot_record.h"
#include "support/eventually.h"
#include "support/scripted_driver.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

using engine::Browser;

Json request_event(const std::string& url) {
    return {{"method", "Network.requestWillBeSent"},
            {"params",
             {{"request",
               {{"url", url},
                {"method", "POST"},
                {"headers", {{"sec-ch-ua", R"("Chromium";v="156")"}, {"User-Agent", "Mozilla/5.0 Chrome/156.0"}}}}}}}};
}

// Real time, but every pause ends at once after wake_all: the bot's monitor
// pauses a minute at a time, and a test must not end while a stopped bot
// still sleeps in it.
class WakeableClock final : public core::Clock {
public:
    double now() override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleep(double seconds) override {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return m_awake; });
    }
    void wake_all() {
        std::lock_guard lock(m_mutex);
        m_awake = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_awake = false;
};

class HostLifecycleTest : public MarketplaceTest {
protected:
    // A browser that is logged in already: the order list page loads at once
    // and its own script sends the request the header capture looks for.
    std::shared_ptr<Browser> make_bot(std::shared_ptr<const Json> record) {
        auto bot = std::make_shared<Browser>(settings, clock, record);
        if (!record) {
            return bot;
        }
        bot->choose_message = [](std::size_t) { return 0; };
        bot->launcher.profiles_directory = profiles.path();
        bot->launcher.start_driver = [this](const std::vector<std::string>&, bool) {
            auto browser = std::make_unique<ScriptedDriver>(clock);
            browser->jar = {{"market_session", "s3ss10n", kMarketHost}};
            browser->on_navigate = [this](ScriptedDriver& page, const std::string& url) {
                if (url == settings.domain_name + "/available_orders") {
                    page.url = url;
                    page.emit(request_event(settings.domain_name + "/available_orders?ajax=listOrders"));
                }
            };
            return std::unique_ptr<webdriver::DriverHandle>(std::move(browser));
        };
        std::lock_guard lock(mutex);
        bots.push_back(bot);
        return bot;
    }

    void TearDown() override {
        std::vector<std::shared_ptr<Browser>> made;
        {
            std::lock_guard lock(mutex);
            made = bots;
        }
        for (const auto& bot : made) {
            bot->terminate();
        }
        clock.wake_all();
        for (auto& thread : threads) {
            thread.join();
        }
        // Every bot ends before the clock it pauses on.
        std::vector<std::weak_ptr<Browser>> ending(made.begin(), made.end());
        made.clear();
        bots.clear();
        EXPECT_TRUE(eventually(
            [&] { return std::all_of(ending.begin(), ending.end(), [](const auto& bot) { return bot.expired(); }); }));
        MarketplaceTest::TearDown();
    }

    std::string status() {
        console.clear();
        lifecycle.get_preffered_status_indicators();
        return console.text();
    }

    WakeableClock clock;
    CapturedConsole console;
    test::TemporaryFolder profiles;
    std::mutex mutex;
    std::vector<std::shared_ptr<Browser>> bots;
    std::vector<std::thread> threads;
    host::BotLifecycle lifecycle{[this](std::shared_ptr<const Json> record) { return make_bot(std::move(record)); },
                                 [this](std::function<void()> body) { threads.emplace_back(std::move(body)); }};
};

TEST_F(HostLifecycleTest, ABotThatPollsAndBidsReportsItsBidsAndARestartStartsAtZero) {
    start_market({{"orders", numbered_orders(1)}});
    lifecycle.open_bot(bot_record());
    ASSERT_TRUE(eventually([&] { return console.count("1 orders available") == 1; }));
    EXPECT_EQ(status(), "\nBot is running\nTotal bids placed >> 0\n");

    market->add_order({{"order", market_order(77)}});
    // The bid's line is the run's last until the next order, so the report
    // that follows is not mixed with the run's lines.
    ASSERT_TRUE(eventually([&] { return console.count("Bid placed successfully") == 1; }));
    EXPECT_EQ(status(), "\nBot is running\nTotal bids placed >> 1\n");

    const auto first = lifecycle.app();
    console.clear();
    lifecycle.open_bot(bot_record({{"email", "other@mail.test"}}));
    auto lines = console.lines();
    lines.resize(std::min<std::size_t>(lines.size(), 5));
    EXPECT_EQ(lines, (std::vector<std::string>{"The bot will be restarted", "Terminating",
                                               "Bot terminated successfully", "The bot is being initiated.",
                                               "Use the STOP button to terminate bot cleanly..."}));
    EXPECT_FALSE(first->running);
    // The new bot marks both listed orders as seen and then polls silently.
    ASSERT_TRUE(eventually([&] { return console.count("2 orders available") == 1; }));
    EXPECT_EQ(lifecycle.app()->data_input->at("email"), "other@mail.test");
    EXPECT_EQ(status(), "\nBot is running\nTotal bids placed >> 0\n");

    console.clear();
    lifecycle.close_bot();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Terminating", "Bot terminated successfully"}));
    EXPECT_EQ(status(), "\nBot is not running\n");
    EXPECT_EQ(market->bids().size(), 1u) << "the stopped bot bid once, and no bot bids after the stop";
}

}  // namespace
}  // namespace tolvane::testing
