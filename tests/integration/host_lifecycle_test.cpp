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
#include <optional>
#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
#include "host/bot_lifecycle.h"
#include "marketplace_fixture.h"
#include "net/http_client.h"
#include "support/bot_record.h"
#include "support/eventually.h"
#include "support/page_recorder.h"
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
            {
                std::unique_lock lock(mutex);
                ++launches;
                launched.notify_all();
                launched.wait(lock, [this] { return launches_open; });
            }
            auto browser = std::make_unique<ScriptedDriver>(clock);
            browser->jar = {{"market_session", session_cookie(), kMarketHost}};
            browser->on_navigate = [this](ScriptedDriver& tab, const std::string& url) {
                if (url == settings.domain_name + "/available_orders") {
                    tab.url = url;
                    tab.emit(request_event(settings.domain_name + "/available_orders?ajax=listOrders"));
                }
            };
            return std::unique_ptr<webdriver::DriverHandle>(std::move(browser));
        };
        std::lock_guard lock(mutex);
        bots.push_back(bot);
        return bot;
    }

    void TearDown() override {
        hold_launches(false);
        // The lifecycle's own share of the bot it shows goes with its stop.
        lifecycle.close_bot();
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

    // A live session of the scenario's account, got as a browser gets one;
    // without an account any cookie does.
    std::string session_cookie() {
        if (!account) {
            return "s3ss10n";
        }
        net::HttpClient web(net::ClientOptions::from(settings));
        web.post_form(settings.domain_name + "/auth/login", {{"email", account->at("email").get<std::string>()},
                                                             {"password", account->at("password").get<std::string>()}});
        for (const auto& cookie : web.cookies()) {
            if (cookie.name == "market_session") {
                return cookie.value;
            }
        }
        ADD_FAILURE() << "the sandbox gave no session for the account";
        return {};
    }

    void hold_launches(bool hold) {
        std::lock_guard lock(mutex);
        launches_open = !hold;
        launched.notify_all();
    }
    bool wait_for_launches(int count) {
        std::unique_lock lock(mutex);
        return launched.wait_for(lock, std::chrono::seconds(20), [&] { return launches >= count; });
    }

    // The states the page was sent, each once in a row.
    std::vector<std::string> pushed_states() {
        std::vector<std::string> states;
        for (const auto& args : page.calls_of("set_bot_state")) {
            if (states.empty() || states.back() != args.at(0)) {
                states.push_back(args.at(0));
            }
        }
        return states;
    }

    std::string status() {
        console.clear();
        lifecycle.get_preffered_status_indicators();
        return console.text();
    }

    WakeableClock clock;
    CapturedConsole console;
    test::TemporaryFolder profiles;
    std::optional<Json> account;
    std::mutex mutex;
    std::condition_variable launched;
    int launches = 0;
    bool launches_open = true;
    std::vector<std::shared_ptr<Browser>> bots;
    std::vector<std::thread> threads;
    PageRecorder page;
    host::BotLifecycle lifecycle{[this](std::shared_ptr<const Json> record) { return make_bot(std::move(record)); },
                                 [this](std::function<void()> body) { threads.emplace_back(std::move(body)); },
                                 page.page()};
};

Json account_scenario(const Json& account, Json orders) {
    return {{"account", account}, {"orders", std::move(orders)}};
}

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
    EXPECT_FALSE(first->running());
    // The new bot marks both listed orders as seen and then polls silently:
    // its polling loop's first line is its last until the stop.
    ASSERT_TRUE(eventually([&] { return console.count("2 orders available") == 1; }));
    ASSERT_TRUE(eventually([&] { return console.count("Bid process started") == 1; })) << console.text();
    EXPECT_EQ(lifecycle.app()->data_input->at("email"), "other@mail.test");
    EXPECT_EQ(status(), "\nBot is running\nTotal bids placed >> 0\n");

    console.clear();
    lifecycle.close_bot();
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Terminating", "Bot terminated successfully"}));
    EXPECT_EQ(status(), "\nBot is not running\n");
    EXPECT_EQ(market->bids().size(), 1u) << "the stopped bot bid once, and no bot bids after the stop";
}

TEST_F(HostLifecycleTest, ASessionTheMarketplaceEndsIsRenewedAndAnOrderListedMeanwhileGetsOneBid) {
    account = Json{{"email", "writer@mail.test"}, {"password", "correct horse"}};
    start_market(account_scenario(*account, numbered_orders(1)));
    lifecycle.open_bot(bot_record());
    ASSERT_TRUE(eventually([&] { return console.count("Bid process started") == 1; })) << console.text();

    // The marketplace logs every writer out; an order comes while the bot is signed out.
    hold_launches(true);
    ASSERT_GT(market->forget_sessions(), 0u);
    market->add_order({{"order", market_order(501)}});
    ASSERT_TRUE(wait_for_launches(2)) << console.text();
    EXPECT_EQ(console.count("The marketplace ended the session; logging in again"), 1u) << console.text();
    EXPECT_EQ(status(), "\nBot lost its marketplace session and is logging in again\nTotal bids placed >> 0\n");
    EXPECT_EQ(pushed_states().back(), "recovering");

    hold_launches(false);
    ASSERT_TRUE(eventually([&] { return console.count("Bid placed successfully") == 1; })) << console.text();
    EXPECT_EQ(console.count("Logged in again; the bot goes on bidding"), 1u);
    // A few more polls: the order is bid on once, and the one listed at the start never.
    const auto polls = requests_to("/available_orders?ajax=listOrders").size();
    ASSERT_TRUE(eventually([&] { return requests_to("/available_orders?ajax=listOrders").size() >= polls + 2; }));
    const Json bids = market->bids();
    ASSERT_EQ(bids.size(), 1u) << bids.dump();
    EXPECT_EQ(bids[0]["order"], "501");
    EXPECT_EQ(status(), "\nBot is running\nTotal bids placed >> 1\n");
    EXPECT_EQ(pushed_states(),
              (std::vector<std::string>{"idle", "launching", "logging_in", "bidding", "recovering", "bidding"}));
}

TEST_F(HostLifecycleTest, ASessionEndedMoreThanThreeTimesAnHourLeavesTheBotFailedWithTheCause) {
    account = Json{{"email", "writer@mail.test"}, {"password", "correct horse"}};
    start_market(account_scenario(*account, numbered_orders(1)));
    lifecycle.open_bot(bot_record());
    ASSERT_TRUE(eventually([&] { return console.count("Bid process started") == 1; })) << console.text();
    for (std::size_t renewed = 1; renewed <= 3; ++renewed) {
        market->forget_sessions();
        ASSERT_TRUE(eventually([&] { return console.count("Logged in again; the bot goes on bidding") == renewed; }))
            << console.text();
    }
    market->forget_sessions();
    const std::string cause = "The session with the marketplace was lost 4 times within an hour";
    ASSERT_TRUE(eventually([&] {
        return console.count(cause +
                             "; the bot has stopped bidding. Check the account in "
                             "a browser, then press START again.") == 1;
    })) << console.text();
    EXPECT_EQ(console.count("The marketplace ended the session; logging in again"), 4u);
    const Json last = page.calls_of("set_bot_state").back();
    EXPECT_EQ(last[0], "failed");
    EXPECT_EQ(last[1], cause);
    EXPECT_FALSE(lifecycle.app()->running());
    EXPECT_EQ(status(), "\nBot is in started but not palcing bids\nTry restarting it.\n");
    // The failed bot polls no more.
    const auto polls = requests_to("/available_orders?ajax=listOrders").size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(requests_to("/available_orders?ajax=listOrders").size(), polls);
    // START works again at once: the failed run is restarted with a fresh bound.
    console.clear();
    lifecycle.open_bot(bot_record());
    ASSERT_TRUE(eventually([&] { return console.count("Bid process started") == 1; })) << console.text();
}

}  // namespace
}  // namespace tolvane::testing
