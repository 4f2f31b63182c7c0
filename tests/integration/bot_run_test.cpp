// Whole bot runs against the sandbox marketplace over real HTTP, with a
// scripted browser standing in for Chromium: the hand-over from the browser to
// the HTTP client, the flags at every way a run can end, and stops that come
// at each stage of a run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "engine/browser.h"
#include "marketplace_fixture.h"
#include "support/bot_record.h"
#include "support/eventually.h"
#include "support/fast_clock.h"
#include "support/scripted_driver.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

using engine::Browser;

constexpr const char* kSecChUa = R"("Chromium";v="156", "Not-A.Brand";v="24")";
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0 Safari/537.36";

Json request_event(const std::string& url, Json headers) {
    return {{"method", "Network.requestWillBeSent"},
            {"params", {{"request", {{"url", url}, {"method", "POST"}, {"headers", std::move(headers)}}}}}};
}

class BotRunTest : public MarketplaceTest {
protected:
    // A bot whose browser is already logged in: the order list page loads at
    // once and its own scripts send the requests the header capture looks for.
    void make_bot(Json changes = Json::object(), Json scenario = Json::object()) {
        start_market(std::move(scenario));
        bot = std::make_shared<Browser>(settings, *clock, std::make_shared<const Json>(bot_record(std::move(changes))));
        bot->choose_message = [](std::size_t count) { return count - 1; };
        bot->launcher.profiles_directory = profiles.path();
        bot->launcher.start_driver = [this](const std::vector<std::string>&, bool) {
            if (before_launch) {
                before_launch();
            }
            auto browser = std::make_unique<ScriptedDriver>(*clock);
            browser->jar = {{"market_session", "s3ss10n", kMarketHost}};
            browser->on_navigate = [this](ScriptedDriver& page, const std::string& url) {
                if (url != settings.domain_name + "/available_orders") {
                    return;
                }
                page.url = url;
                const std::string list = settings.domain_name + "/available_orders?ajax=listOrders";
                page.emit(request_event(settings.domain_name + "/static/app.js", {{"User-Agent", kUserAgent}}));
                page.emit(request_event(list, {{"User-Agent", kUserAgent}}));  // no client hints yet
                page.emit(request_event(list, {{"sec-ch-ua", kSecChUa}, {"User-Agent", kUserAgent}}));
                page.emit(request_event(list, {{"sec-ch-ua", "late"}, {"User-Agent", "late"}}));
            };
            if (script_browser) {
                script_browser(*browser);
            }
            driver = browser.get();
            return std::unique_ptr<webdriver::DriverHandle>(std::move(browser));
        };
    }

    void start_run() {
        run_thread = std::thread([this, bot = bot] {
            bot->run();
            run_returned = true;
        });
    }

    // Whether the run returned by itself within `seconds`.
    bool run_ended(double seconds = 20.0) {
        if (!eventually([this] { return run_returned.load(); }, seconds)) {
            return false;
        }
        run_thread.join();
        return true;
    }

    void TearDown() override {
        if (run_thread.joinable()) {
            bot->terminate();
            run_thread.join();
        }
        MarketplaceTest::TearDown();
    }

    // Makes the scripted browser's marketplace pages fail to load as the
    // browser reports it, `page_error` its message, while `marketplace_down`.
    void browser_meets_outages() {
        script_browser = [this](ScriptedDriver& browser) {
            browser.on_navigate = [this, loads = browser.on_navigate](ScriptedDriver& page, const std::string& url) {
                if (marketplace_down && url.starts_with(settings.domain_name)) {
                    throw webdriver::Error("unknown error", page_error);
                }
                loads(page, url);
            };
        };
    }

    core::ManualClock manual_clock;
    FastClock fast_clock;
    core::Clock* clock = &core::real_clock();
    std::atomic<bool> marketplace_down{false};
    std::string page_error;
    CapturedConsole console;
    test::TemporaryFolder profiles;
    std::shared_ptr<Browser> bot;
    ScriptedDriver* driver = nullptr;
    std::function<void()> before_launch;
    std::function<void(ScriptedDriver&)> script_browser;
    std::thread run_thread;
    std::atomic<bool> run_returned{false};
};

TEST_F(BotRunTest, ARunHandsTheLoginToTheHttpClientAndBidsOnceOnANewOrder) {
    make_bot({}, {{"orders", numbered_orders(2)}});
    start_run();
    ASSERT_TRUE(eventually([&] { return console.count("2 orders available") == 1; }));
    EXPECT_TRUE(bot->running());
    EXPECT_TRUE(bot->driver_started());
    EXPECT_EQ(bot->driver_pid(), 4242);
    EXPECT_TRUE(driver->has_quit()) << "the browser closes once the user id is known";

    market->add_order({{"order", market_order(77)}});
    ASSERT_TRUE(eventually([&] { return market->bids().size() == 1; }));
    const std::size_t polls = requests_to("/available_orders?ajax=listOrders").size();
    ASSERT_TRUE(eventually([&] { return requests_to("/available_orders?ajax=listOrders").size() >= polls + 2; }));
    const Json bids = market->bids();
    ASSERT_EQ(bids.size(), 1u);
    EXPECT_EQ(bids[0]["order"], "77");
    EXPECT_EQ(bids[0]["bid"], "36");
    EXPECT_EQ(bids[0]["reason"], "Second message");
    EXPECT_EQ(bot->orders_bid, 1);

    // The header capture took the first order list request that had both headers, once.
    EXPECT_EQ(console.count("'" + settings.domain_name + "/available_orders?ajax=listOrders'"), 1u);
    const auto user_id_requests = requests_to("/available_orders");
    ASSERT_FALSE(user_id_requests.empty());
    for (const auto& request : market->requests()) {
        SCOPED_TRACE(request["target"].dump());
        EXPECT_EQ(header_of(request, "sec-ch-ua"), kSecChUa);
        EXPECT_EQ(header_of(request, "user-agent"), kUserAgent);
        EXPECT_EQ(header_of(request, "referer"), settings.domain_name + "/invitations");
        EXPECT_EQ(header_of(request, "cookie"), "market_session=s3ss10n");
    }
    EXPECT_EQ(field_values(market->requests()[0], "ajax_load_page"), std::vector<std::string>{"true"});

    bot->terminate();
    run_thread.join();
    // The monitor task lets go of the session at once, not after its minute.
    EXPECT_TRUE(eventually([&] { return bot.use_count() == 1; }, 5.0));
    EXPECT_FALSE(bot->running());
    EXPECT_FALSE(bot->driver_started());
    EXPECT_FALSE(bot->software_started_running());
    EXPECT_EQ(console.count("Terminating"), 1u);
    EXPECT_EQ(console.count("Bot terminated successfully"), 1u);
    EXPECT_EQ(bot->driver_pid(), 4242) << "the driver's id stays for the clean-up";
}

TEST_F(BotRunTest, AKeptBrowserStaysOpenUntilTheStop) {
    make_bot({{"maintain_browser", true}});
    start_run();
    ASSERT_TRUE(eventually([&] { return console.count("0 orders available") == 1; }));
    EXPECT_FALSE(driver->has_quit());
    bot->terminate();
    run_thread.join();
    EXPECT_TRUE(driver->has_quit());
}

TEST_F(BotRunTest, BrowseOnlyModeLogsInAndLeavesTheBrowserToTheUser) {
    make_bot({{"lauch_browser", true}});
    start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(console.count("Chrome open for normal browsing"), 1u);
    EXPECT_TRUE(bot->running()) << "the status reads Running";
    EXPECT_EQ(driver->count("listen Network.requestWillBeSent"), 0u);
    EXPECT_FALSE(driver->has_quit());
    EXPECT_TRUE(market->requests().empty()) << "nothing is captured, copied or polled";
}

TEST_F(BotRunTest, AFailedUserIdRequestEndsTheRunAsNotRunning) {
    make_bot();
    market->set_fault({sandbox::FaultMode::Status500, 1});
    start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_FALSE(bot->running()) << "a run that cannot poll must not report Running";
    EXPECT_TRUE(bot->driver_started());
    EXPECT_TRUE(bot->software_started_running());
    EXPECT_EQ(console.count("0 orders available"), 0u);
    EXPECT_EQ(requests_to("/available_orders").size(), 1u);

    // The stop still closes the browser and clears everything.
    bot->terminate();
    EXPECT_TRUE(driver->has_quit());
    EXPECT_FALSE(bot->software_started_running());
}

TEST_F(BotRunTest, AFailedLaunchLeavesTheBotIdle) {
    make_bot();
    before_launch = [] { throw webdriver::Error("session not created", "no Chrome here"); };
    start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_FALSE(bot->software_started_running()) << "a new start must be possible";
    EXPECT_FALSE(bot->driver_started());
    EXPECT_EQ(bot->driver_pid(), 0);
    EXPECT_EQ(driver, nullptr);
}

TEST_F(BotRunTest, AFailedLocationCheckEndsTheRunBeforeTheMarketplace) {
    make_bot({{"always_assert", true}});
    start_run();
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(console.count("Unable to verify location"), 1u);
    EXPECT_EQ(console.count("Bot not in your specified location..."), 1u);
    EXPECT_EQ(driver->count("navigate " + settings.domain_name + "/available_orders"), 0u);
    EXPECT_FALSE(driver->has_quit()) << "the browser stays open";
    EXPECT_TRUE(bot->driver_started());
    EXPECT_FALSE(bot->running());
}

TEST_F(BotRunTest, AStopDuringTheLaunchClosesTheBrowserThatStartsAfterIt) {
    std::mutex mutex;
    std::condition_variable changed;
    bool launching = false;
    bool release = false;
    std::atomic<bool> quit_seen{false};
    std::atomic<bool> navigated{false};
    script_browser = [&](ScriptedDriver& browser) {
        browser.on_quit = [&] { quit_seen = true; };
        browser.on_navigate = [&](ScriptedDriver&, const std::string&) { navigated = true; };
    };
    make_bot();
    before_launch = [&] {
        std::unique_lock lock(mutex);
        launching = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    start_run();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return launching; }));
    }
    bot->terminate();
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(run_ended());
    // The browser was never handed to the session: the run quit and dropped it.
    EXPECT_TRUE(quit_seen);
    EXPECT_FALSE(navigated);
    EXPECT_FALSE(bot->driver_started());
    EXPECT_FALSE(bot->software_started_running());
}

TEST_F(BotRunTest, AStopDuringTheLoginWaitEndsTheRunWithoutALoginFailure) {
    clock = &manual_clock;
    make_bot({{"manual_login", true}});
    script_browser = [](ScriptedDriver& browser) {
        browser.on_navigate = [](ScriptedDriver& page, const std::string&) { page.url = "http://x.com/auth/login"; };
    };
    start_run();
    // The 3 s pause before the login, then the user's 300 s.
    ASSERT_TRUE(manual_clock.wait_for_pauses(1));
    manual_clock.advance(3.0);
    ASSERT_TRUE(manual_clock.wait_for_pauses(2));
    EXPECT_EQ(manual_clock.pauses().back(), 300.0);
    bot->terminate();
    manual_clock.advance(300.0);
    ASSERT_TRUE(run_ended());
    EXPECT_EQ(console.count("Unable to login"), 0u);
    EXPECT_TRUE(driver->has_quit());
    EXPECT_FALSE(bot->running());
    EXPECT_FALSE(bot->software_started_running());
}

TEST_F(BotRunTest, AStartDuringAnOutageSaysSoAtOnceWaitsAndLogsInOnceTheMarketplaceAnswers) {
    struct Case {
        sandbox::OutageMode mode;
        // What the browser says of the order list page.
        const char* page_error;
        const char* cause;
    };
    const Case cases[] = {
        {sandbox::OutageMode::Refuse, "net::ERR_CONNECTION_REFUSED\n  (Session info: chrome=156.0.8078.149)",
         "connection refused"},
        {sandbox::OutageMode::Shut,
         "net::ERR_EMPTY_RESPONSE loading http://writers.sandbox-market.com/available_orders",
         "connection closed without a reply"},
    };
    clock = &fast_clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        console.clear();
        run_returned = false;
        browser_meets_outages();
        page_error = c.page_error;
        make_bot({}, {{"orders", numbered_orders(2)}});
        market->begin_outage(c.mode);
        marketplace_down = true;
        start_run();
        const std::string began =
            std::string("The marketplace does not answer (") + c.cause + "); trying again every 1 s";
        ASSERT_TRUE(eventually([&] { return console.count(began) == 1; }, 10.0)) << console.text();
        EXPECT_EQ(bot->status().phase, engine::RunPhase::WaitingForMarketplace);
        EXPECT_TRUE(bot->driver_started());
        // A minute of the bot's time: it waits, and says nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(console.count(began), 1u);
        EXPECT_EQ(bot->status().phase, engine::RunPhase::WaitingForMarketplace) << console.text();

        market->end_outage();
        marketplace_down = false;
        ASSERT_TRUE(eventually([&] { return console.count("2 orders available") == 1; })) << console.text();
        EXPECT_NE(console.text().find("The marketplace answers again after "), std::string::npos);
        EXPECT_NE(console.text().find("; the login goes on\n"), std::string::npos) << console.text();
        EXPECT_EQ(console.count("Unable to login"), 0u);
        market->add_order({{"order", market_order(77)}});
        ASSERT_TRUE(eventually([&] { return market->bids().size() == 1; })) << console.text();

        bot->terminate();
        run_thread.join();
        market->stop();
    }
}

TEST_F(BotRunTest, ARenewalThatMeetsAnOutageWaitsAndGoesOnBiddingOnceTheMarketplaceAnswers) {
    clock = &fast_clock;
    browser_meets_outages();
    page_error = "net::ERR_CONNECTION_REFUSED";
    make_bot({}, {{"orders", numbered_orders(1)}});
    std::atomic<int> launches{0};
    before_launch = [&] {
        if (++launches == 2) {
            // The renewal's browser finds the marketplace gone.
            market->set_fault({sandbox::FaultMode::None});
            market->begin_outage(sandbox::OutageMode::Refuse);
            marketplace_down = true;
        }
    };
    start_run();
    ASSERT_TRUE(eventually([&] { return console.count("1 orders available") == 1; })) << console.text();
    // A minute of failing polls, which the bot takes for a lost session.
    market->set_fault({sandbox::FaultMode::Status500});
    ASSERT_TRUE(eventually([&] {
        return console.count("The marketplace does not answer (connection refused); trying again every 1 s") == 1;
    })) << console.text();
    EXPECT_EQ(console.count("The order list has failed for a minute (the marketplace answered with status 500); "
                            "logging in again"),
              1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(bot->status().phase, engine::RunPhase::WaitingForMarketplace) << console.text();

    market->end_outage();
    marketplace_down = false;
    ASSERT_TRUE(eventually([&] { return console.count("Logged in again; the bot goes on bidding") == 1; }))
        << console.text();
    EXPECT_EQ(bot->status().phase, engine::RunPhase::Bidding);
    EXPECT_EQ(console.text().find("Logging in again failed"), std::string::npos);
    market->add_order({{"order", market_order(78)}});
    ASSERT_TRUE(eventually([&] { return market->bids().size() == 1; })) << console.text();
    EXPECT_EQ(launches, 2);
}

// A forward proxy that answers one request and keeps what it was sent.
class RecordingProxy {
public:
    RecordingProxy() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<std::size_t>(n));
            }
            {
                // Kept before the reply goes out, so a client that has its reply finds it.
                std::lock_guard lock(m_mutex);
                m_request = request;
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
            (void)::write(connection, reply.data(), reply.size());
            ::close(connection);
        });
    }
    ~RecordingProxy() {
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }
    std::string request() {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

private:
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::string m_request;
};

TEST_F(BotRunTest, TheHttpClientUsesTheSavedProxyWhateverItsPasswordHolds) {
    make_bot({{"use_proxy", true}, {"proxy_to_use", "office"}});
    RecordingProxy proxy;
    bot->proxy_details = [&](std::string_view name) {
        EXPECT_EQ(name, "office");
        return toolkit::ProxyRecord{"127.0.0.1", std::to_string(proxy.port()), "ann:b", "p@ss:w0rd@x"};
    };
    bot->check_and_set_session_proxy();
    const auto reply = bot->session->get("http://writers.sandbox-market.com/anything");
    EXPECT_EQ(reply.body, "{}");
    const std::string sent = proxy.request();
    EXPECT_EQ(sent.rfind("GET http://writers.sandbox-market.com/anything HTTP/1.1\r\n", 0), 0u) << sent;
    // Basic credentials of "ann:b" and "p@ss:w0rd@x", joined by the one colon Basic puts between them.
    EXPECT_NE(sent.find("Proxy-Authorization: Basic YW5uOmI6cEBzczp3MHJkQHg=\r\n"), std::string::npos) << sent;
}

TEST_F(BotRunTest, AProxyThatCannotBeLookedUpLeavesTheHttpClientDirect) {
    make_bot({{"use_proxy", true}, {"proxy_to_use", "gone"}});
    bot->proxy_details = [](std::string_view) -> toolkit::ProxyRecord {
        throw toolkit::ProxyNotFound("no proxy gone");
    };
    bot->check_and_set_session_proxy();
    EXPECT_EQ(bot->session->post_form(settings.domain_name + "/available_orders", {{"ajax_load_page", "true"}}).status,
              200);
}

}  // namespace
}  // namespace tolvane::testing
