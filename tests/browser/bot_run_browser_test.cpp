// Whole bot runs with a real headless Chromium against the sandbox's login
// pages and marketplace: from the settings record through the launch, the
// form login, the header capture and the cookie copy to bids over HTTP, and
// stops at every stage that leave no browser or driver behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "browser/chrome_fixture.h"
#include "browser/private_network.h"
#include "core/clock.h"
#include "engine/browser.h"
#include "platform/sockets.h"
#include "support/bot_record.h"
#include "support/captured_console.h"
#include "support/eventually.h"
#include "support/market_orders.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

using core::Json;
using engine::Browser;

constexpr const char* kAccountEmail = "ann@writers.test";
constexpr const char* kAccountPassword = "correct horse";

std::string header_named(const Json& request, const std::string& name) {
    for (const auto& [key, value] : request["headers"].items()) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value.get<std::string>();
        }
    }
    return {};
}

Json scenario() {
    return {{"account", {{"email", kAccountEmail}, {"password", kAccountPassword}}}, {"orders", numbered_orders(3)}};
}

// The settings of a run whose every outside service is the one sandbox.
core::Settings sandbox_settings(const std::filesystem::path& chrome, std::uint16_t port) {
    core::Settings settings;
    settings.domain_name = "http://writers.sandbox-market.com";
    settings.email_code_origin = "http://auth.sandbox-market.com";
    settings.ip_echo_origin = "http://ip.sandbox-market.com";
    settings.geolocation_origin = "http://geo.sandbox-market.com";
    settings.recaptcha_origin = "http://writers.sandbox-sister-market.com";
    settings.chrome_binary = chrome.string();
    settings.chromedriver_binary = "chromedriver";
    if (port != 80) {
        settings.host_map = {"writers.sandbox-market.com:80:127.0.0.1:" + std::to_string(port)};
    }
    settings.http_connect_timeout_seconds = 5.0;
    settings.http_total_timeout_seconds = 10.0;
    return settings;
}

// One bot run on a thread of its own; a stop at the end of the test.
class BotRun {
public:
    BotRun(const core::Settings& settings, const std::filesystem::path& profiles, Json changes) {
        bot = std::make_shared<Browser>(settings, core::real_clock(),
                                        std::make_shared<const Json>(bot_record(std::move(changes))));
        bot->choose_message = [](std::size_t count) { return count - 1; };
        bot->launcher.profiles_directory = profiles;
        bot->launcher.start_driver = toolkit::chromedriver_starter(settings, core::real_clock());
    }
    ~BotRun() {
        if (thread.joinable()) {
            bot->terminate();
            thread.join();
        }
    }
    void start() {
        thread = std::thread([this, session = bot] {
            session->run();
            returned = true;
        });
    }
    // Whether the run returned by itself within `seconds`.
    bool ended(double seconds) {
        if (!eventually([this] { return returned.load(); }, seconds)) {
            return false;
        }
        thread.join();
        return true;
    }
    void stop() {
        bot->terminate();
        if (thread.joinable()) {
            thread.join();
        }
    }

    std::shared_ptr<Browser> bot;
    std::thread thread;
    std::atomic<bool> returned{false};
};

class BotBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0) {
            GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup installs it)";
        }
    }

    void start_market(Json with = scenario()) {
        market = std::make_unique<sandbox::Sandbox>(std::move(with));
        const auto port = market->start();
        write_chrome_launcher(folder / "chrome", "MAP *.sandbox-market.com 127.0.0.1:" + std::to_string(port));
        std::filesystem::create_directories(folder / "tmp");
        temporary.emplace(folder / "tmp");  // the driver's copy lands here too
        settings = sandbox_settings(folder / "chrome", port);
        std::filesystem::create_directories(profiles());
    }

    std::filesystem::path profiles() { return folder / "profiles"; }
    // The Chromium and chromedriver processes of this test all name its folder.
    bool browser_gone() { return processes_gone(folder.path().string()); }

    // The POST requests recorded; once the browser has closed, the HTTP client's.
    std::vector<Json> client_requests() {
        std::vector<Json> found;
        for (const auto& request : market->requests()) {
            if (request["method"] == "POST") {
                found.push_back(request);
            }
        }
        return found;
    }

    test::TemporaryFolder folder;
    std::optional<PrivateTemporaryFolder> temporary;
    CapturedConsole console;
    core::Settings settings;
    std::unique_ptr<sandbox::Sandbox> market;
};

TEST_F(BotBrowserTest, ARunLogsInHandsOverAndBidsOnceOnANewOrder) {
    start_market();
    BotRun run(settings, profiles(), {{"email", kAccountEmail}, {"password", kAccountPassword}});
    run.start();
    ASSERT_TRUE(eventually([&] { return console.count("3 orders available") == 1; }, 120)) << console.text();

    const auto lines = console.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"1. Setting up bid browser", "2. Disabling proxy extension",
                                        "3. Please wait for the browser to start...", "4. Launch successful"}));
    // The capture wrote the browser's own order list request, in single quotes.
    const auto capture = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("'http://writers.sandbox-market.com/available_orders") && line.ends_with("'");
    });
    EXPECT_NE(capture, lines.end()) << console.text();
    EXPECT_TRUE(run.bot->running());
    EXPECT_TRUE(eventually([&] { return processes_mentioning("--user-data-dir=" + profiles().string()).empty(); }, 20))
        << "the browser closes once the user id is known";

    market->clear_records();
    market->add_order({{"order", market_order(501)}});
    ASSERT_TRUE(eventually([&] { return market->bids().size() == 1; }, 20));
    ASSERT_TRUE(eventually([&] { return client_requests().size() >= 4; }, 20));
    const Json bids = market->bids();
    ASSERT_EQ(bids.size(), 1u) << bids.dump();
    EXPECT_EQ(bids[0]["order"], "501");
    EXPECT_EQ(bids[0]["bid"], "36");
    EXPECT_EQ(bids[0]["reason"], "Second message");
    EXPECT_EQ(run.bot->orders_bid, 1);

    // Every later request carries the marketplace's header set, with the
    // browser's own client hints and user agent, and the browser's login.
    for (const auto& request : client_requests()) {
        SCOPED_TRACE(request["target"].get<std::string>());
        EXPECT_EQ(header_named(request, "Accept"), "application/json, text/javascript, */*; q=0.01");
        EXPECT_EQ(header_named(request, "Origin"), settings.domain_name);
        EXPECT_EQ(header_named(request, "Referer"), settings.domain_name + "/invitations");
        EXPECT_EQ(header_named(request, "sec-ch-ua-platform"), "\"Windows\"");
        EXPECT_NE(header_named(request, "sec-ch-ua").find("Chromium"), std::string::npos);
        EXPECT_NE(header_named(request, "user-agent").find("Chrome/"), std::string::npos);
        EXPECT_NE(header_named(request, "cookie").find("market_session="), std::string::npos);
    }

    run.stop();
    EXPECT_EQ(console.count("Terminating"), 1u);
    EXPECT_EQ(console.count("Bot terminated successfully"), 1u);
    EXPECT_FALSE(run.bot->running());
    EXPECT_FALSE(run.bot->driver_started());
    EXPECT_FALSE(run.bot->software_started_running());
    EXPECT_TRUE(browser_gone());
}

TEST_F(BotBrowserTest, AKeptBrowserStaysOpenWhileTheBotPolls) {
    start_market();
    BotRun run(settings, profiles(),
               {{"email", kAccountEmail}, {"password", kAccountPassword}, {"maintain_browser", true}});
    run.start();
    ASSERT_TRUE(eventually([&] { return console.count("3 orders available") == 1; }, 120)) << console.text();
    EXPECT_EQ(run.bot->driver()->current_url(), settings.domain_name + "/available_orders");
    run.stop();
    EXPECT_TRUE(browser_gone());
}

TEST_F(BotBrowserTest, BrowseOnlyModeLeavesChromeToTheUser) {
    start_market();
    BotRun run(settings, profiles(),
               {{"email", kAccountEmail}, {"password", kAccountPassword}, {"lauch_browser", true}});
    run.start();
    ASSERT_TRUE(run.ended(120)) << console.text();
    EXPECT_EQ(console.count("Chrome open for normal browsing"), 1u) << console.text();
    EXPECT_TRUE(run.bot->running());
    EXPECT_EQ(run.bot->driver()->current_url(), settings.domain_name + "/available_orders");
    for (const auto& line : console.lines()) {
        EXPECT_FALSE(line.starts_with("'")) << "no header capture in browse-only mode: " << line;
    }
    run.stop();
    EXPECT_TRUE(browser_gone());
}

// Each further try would send the same password again, which can lock the
// account: the marketplace's refusal ends the login at once.
TEST_F(BotBrowserTest, AWrongPasswordEndsWithUnableToLogin) {
    start_market();
    BotRun run(settings, profiles(), {{"email", kAccountEmail}, {"password", "wrong horse"}});
    run.start();
    ASSERT_TRUE(eventually([&] { return run.bot->status().phase == engine::RunPhase::Failed; }, 120)) << console.text();
    const double failed_at = market->now();
    EXPECT_EQ(run.bot->status().detail,
              "The marketplace refused the e-mail or password; correct them on the Account tab");

    // The form went to the marketplace once, and its page said no.
    std::vector<Json> submits;
    std::optional<double> refused_at;
    for (const auto& request : market->requests()) {
        const std::string target = request["target"].get<std::string>();
        if (request["method"] == "POST" && target.starts_with("/auth/login")) {
            submits.push_back(request);
        } else if (target.starts_with("/auth/login?") && target.find("error=credentials") != std::string::npos &&
                   request["replied_at"].is_number()) {
            refused_at = refused_at.value_or(request["replied_at"].get<double>());
        }
    }
    ASSERT_EQ(submits.size(), 1u) << "the password was sent again";
    EXPECT_NE(submits[0]["fields"].dump().find("wrong horse"), std::string::npos);
    ASSERT_TRUE(refused_at) << "no refusal page";
    EXPECT_LE(failed_at - *refused_at, 10.0) << "the bot failed that long after the marketplace's refusal";

    ASSERT_TRUE(run.ended(30)) << console.text();
    EXPECT_NE(console.text().find("The marketplace refused the e-mail or password; correct them on the Account tab\n"
                                  "\nUnable to login.\nRestart bot and retry\nUnable to login\n"),
              std::string::npos)
        << console.text();
    EXPECT_FALSE(run.bot->running());
    EXPECT_TRUE(run.bot->driver_started()) << "the browser stays open for the user";
    run.stop();
    EXPECT_TRUE(browser_gone());
}

TEST_F(BotBrowserTest, AStartDuringAnOutageSaysSoAtOnceAndLogsInOnceTheMarketplaceAnswers) {
    // Chromium tells a refused connection from its navigation, and one taken
    // and shut only from the error page it shows instead.
    struct Case {
        sandbox::OutageMode mode;
        const char* cause;
    };
    const Case cases[] = {
        {sandbox::OutageMode::Refuse, "connection refused"},
        {sandbox::OutageMode::Shut, "connection closed without a reply"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        console.clear();
        start_market();
        market->begin_outage(c.mode);
        BotRun run(settings, profiles(), {{"email", kAccountEmail}, {"password", kAccountPassword}});
        run.start();
        const std::string began =
            std::string("The marketplace does not answer (") + c.cause + "); trying again every 1 s";
        ASSERT_TRUE(eventually([&] { return console.count(began) == 1; }, 60)) << console.text();
        EXPECT_EQ(run.bot->status().phase, engine::RunPhase::WaitingForMarketplace);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_EQ(console.count(began), 1u) << "one line for the whole outage";
        EXPECT_EQ(console.text().find("Unable to login"), std::string::npos);

        market->end_outage();
        ASSERT_TRUE(eventually([&] { return console.count("3 orders available") == 1; }, 120)) << console.text();
        EXPECT_NE(console.text().find("; the login goes on\n"), std::string::npos) << console.text();
        run.stop();
        EXPECT_TRUE(browser_gone());
        market->stop();
    }
}

TEST_F(BotBrowserTest, AStopAtAnyStageLeavesNoBrowserBehind) {
    start_market();
    struct Stage {
        const char* name;
        std::function<bool(CapturedConsole&)> reached;
        Json changes;
    };
    const std::vector<Stage> stages = {
        {"during the launch",
         [](CapturedConsole& out) { return out.count("3. Please wait for the browser to start...") == 1; },
         Json::object()},
        {"during the login wait",
         [](CapturedConsole& out) { return out.count("4. Launch successful") == 1; },
         {{"manual_login", true}}},
        {"while polling", [](CapturedConsole& out) { return out.count("Bid process started") == 1; }, Json::object()},
    };
    for (const auto& stage : stages) {
        SCOPED_TRACE(stage.name);
        console.clear();
        Json changes = {{"email", kAccountEmail}, {"password", kAccountPassword}};
        changes.update(stage.changes);
        BotRun run(settings, profiles(), changes);
        run.start();
        ASSERT_TRUE(eventually([&] { return stage.reached(console); }, 120)) << console.text();
        if (std::string(stage.name) == "during the login wait") {
            std::this_thread::sleep_for(std::chrono::seconds(4));  // into the 300 s wait
        }
        run.bot->terminate();
        EXPECT_TRUE(run.ended(60)) << "the run must end by itself after a stop";
        EXPECT_FALSE(run.bot->software_started_running());
        EXPECT_FALSE(run.bot->running());
        EXPECT_TRUE(browser_gone());
        EXPECT_EQ(console.count("Unable to login"), 0u);
    }
}

// ---- Through a real authenticated proxy, in a private namespace ----------

TEST(BotProxyRun, BrowserAndHttpClientReachTheMarketplaceOnlyThroughTheProxy) {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0 || ::access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "tinyproxy or chromium is not installed (scripts/setup installs them)";
    }
    if (!in_private_namespace()) {
        rerun_in_private_namespace("BotProxyRun.*", 1);
        return;
    }

    test::TemporaryFolder folder;
    map_names_to_loopback(folder.path(), {"writers.sandbox-market.com", "auth.sandbox-market.com",
                                          "ip.sandbox-market.com", "geo.sandbox-market.com"});
    Json with = scenario();
    with["public_ip"] = "198.51.100.23";
    sandbox::Sandbox market(with);
    market.start(80);
    const auto proxy_port = platform::free_tcp_port("127.0.0.1");
    // Distinctive, so that finding it in a file cannot be chance; tinyproxy
    // takes letters and digits only.
    const std::string password = "Qv7proxyPw4Zk93t";
    Tinyproxy proxy(folder.path(), proxy_port, "proxyuser", password);

    write_chrome_launcher(folder / "chrome", "");
    std::filesystem::create_directories(folder / "tmp");
    PrivateTemporaryFolder temporary(folder / "tmp");
    const core::Settings settings = sandbox_settings(folder / "chrome", 80);
    std::filesystem::create_directories(folder / "profiles");

    CapturedConsole console;
    {
        BotRun run(settings, folder / "profiles",
                   {{"email", kAccountEmail},
                    {"password", kAccountPassword},
                    {"use_proxy", true},
                    {"proxy_to_use", "office"},
                    {"proxy_location", "GB"}});
        std::vector<std::string> looked_up;
        run.bot->proxy_details = [&](std::string_view name) {
            looked_up.emplace_back(name);
            return toolkit::ProxyRecord{"127.0.0.1", std::to_string(proxy_port), "proxyuser", password};
        };
        run.start();
        ASSERT_TRUE(eventually([&] { return console.count("3 orders available") == 1; }, 120)) << console.text();
        // The location check ran in the browser, through the proxy.
        EXPECT_NE(console.text().find("{'city': 'London',\n 'country': 'United Kingdom',\n 'ip': '198.51.100.23',"),
                  std::string::npos)
            << console.text();
        market.add_order({{"order", market_order(502)}});
        ASSERT_TRUE(eventually([&] { return market.bids().size() == 1; }, 20)) << console.text();
        run.stop();
        EXPECT_EQ(looked_up, (std::vector<std::string>{"office", "office"}));
    }
    // tinyproxy marks what it forwards with a Via header: every request, the
    // browser's and the HTTP client's alike, came through it.
    ASSERT_FALSE(market.requests().empty());
    for (const auto& request : market.requests()) {
        SCOPED_TRACE(request["method"].get<std::string>() + " " + request["target"].get<std::string>());
        EXPECT_NE(header_named(request, "Via").find("tinyproxy"), std::string::npos);
    }
    // The browser and the driver; tinyproxy, also started from this folder, is still up.
    EXPECT_TRUE(processes_gone((folder / "profiles").string()));
    EXPECT_TRUE(processes_gone((folder / "tmp").string()));
    // The proxy password was handed to the browser in memory only: with the
    // browser gone, neither its profile nor the temporary folder holds it.
    for (const auto& where : {folder / "profiles", folder / "tmp"}) {
        EXPECT_EQ(test::files_holding(where, password), std::vector<std::filesystem::path>{});
    }
}

}  // namespace
}  // namespace tolvane::testing
