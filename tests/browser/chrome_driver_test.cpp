#include "webdriver/chrome_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "browser/chrome_fixture.h"
#include "core/json.h"
#include "platform/process_table.h"
#include "support/open_sockets.h"
#include "webdriver/driver_service.h"
#include "webdriver/error.h"
#include "webdriver/wire.h"

namespace tolvane::testing {
namespace {

using webdriver::DevToolsEvents;
using webdriver::PressReturn;

// The W3C error code of what `action` throws; empty when it throws nothing.
template <typename Action>
std::string error_code_of(Action action) {
    try {
        action();
    } catch (const webdriver::Error& e) {
        return e.code();
    }
    return {};
}

TEST_F(ChromeTest, DrivesAFormPageAndQuitsWithoutLeavingProcesses) {
    auto driver = start(DevToolsEvents::Off);
    const long long pid = driver->service_pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

    driver->navigate(origin + "/test/form");
    EXPECT_EQ(driver->current_url(), origin + "/test/form");

    // Typing with Return submits the form.
    auto input = driver->find_by_xpath("//input[@id='name']");
    driver->type(input, "wrong");
    driver->clear(input);
    driver->type(input, "Ada", PressReturn::Yes);
    driver->wait_until_url_matches(R"(/test/submitted\?name=Ada$)", 10);
    EXPECT_EQ(driver->element_text(driver->wait_until_visible("//p[@id='greeting']", 5)), "Hello Ada");

    // The reveal button shows its element only after a delay.
    driver->navigate(origin + "/test/form");
    driver->type(driver->find_by_xpath("//input[@id='name']"), "Bo");
    EXPECT_EQ(error_code_of([&] { driver->wait_until_visible("//div[@id='revealed']", 0.3, 0.1); }), "timeout");
    driver->click(driver->find_by_xpath("//button[@id='reveal']"));
    const auto revealed = driver->wait_until_visible("//div[@id='revealed']", 5, 0.2);
    EXPECT_EQ(driver->element_text(revealed), "Revealed Bo");

    EXPECT_EQ(error_code_of([&] { driver->find_by_xpath("//nothing[@id='here']"); }), "no such element");
    EXPECT_EQ(error_code_of([&] { driver->wait_until_url_matches("never-there", 0.5); }), "timeout");

    // Cookies set by the page's script, and kept over a refresh.
    driver->navigate(origin + "/test/cookie");
    driver->refresh();
    EXPECT_EQ(driver->element_text(driver->find_by_xpath("//p[@id='done']")), "cookie set");
    bool found = false;
    for (const auto& cookie : driver->cookies()) {
        if (cookie.name == "sandbox_token") {
            found = true;
            EXPECT_EQ(cookie.value, "abc123");
            EXPECT_EQ(cookie.domain, kPageHost);
        }
    }
    EXPECT_TRUE(found);

    driver->quit();
    EXPECT_NO_THROW(driver->quit());
    EXPECT_EQ(error_code_of([&] { driver->current_url(); }), "invalid session id");
    EXPECT_TRUE(processes_gone((folder / "profile").string())) << "a browser process is left";
    EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0) << "the driver service is left running";
    EXPECT_TRUE(std::filesystem::is_empty(folder / "drivers")) << "the driver folder is left";
}

TEST_F(ChromeTest, DeliversNetworkEventsOnTheirOwnThreadUntilTheListenerRemovesItself) {
    auto driver = start(DevToolsEvents::On);
    const auto driving_thread = std::this_thread::get_id();

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<core::Json> requests;
    std::atomic<int> self_removing_calls{0};
    std::atomic<bool> on_other_thread{true};
    driver->add_listener("Network.requestWillBeSent", [&](const core::Json& message) {
        on_other_thread = on_other_thread && std::this_thread::get_id() != driving_thread;
        std::lock_guard lock(mutex);
        requests.push_back(message);
        arrived.notify_all();
    });
    driver->navigate(origin + "/test/form");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& r : requests) {
                if (r["params"]["request"]["url"] == origin + "/test/form") {
                    return true;
                }
            }
            return false;
        }));
        const auto& request = *std::find_if(requests.begin(), requests.end(), [&](const core::Json& r) {
            return r["params"]["request"]["url"] == origin + "/test/form";
        });
        EXPECT_EQ(request["method"], "Network.requestWillBeSent");
        EXPECT_TRUE(request["params"]["request"]["headers"].contains("User-Agent"));
    }
    EXPECT_TRUE(on_other_thread);

    // A listener that removes every listener from inside its call.
    driver->remove_listeners();
    driver->add_listener("Network.requestWillBeSent", [&](const core::Json&) {
        ++self_removing_calls;
        driver->remove_listeners();
    });
    driver->add_listener("Network.requestWillBeSent", [&](const core::Json&) { ++self_removing_calls; });
    driver->navigate(origin + "/test/cookie");
    driver->navigate(origin + "/test/form");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(self_removing_calls, 1);
    driver->quit();
}

TEST_F(ChromeTest, PagesSeeNoAutomation) {
    auto driver = start(DevToolsEvents::Off);
    driver->navigate(origin + "/test/stealth");
    const auto at_load = core::Json::parse(driver->element_text(driver->find_by_xpath("//pre[@id='at_load']")));
    // The driver's element cache and scripts are on the page after it has worked on it.
    driver->click(driver->find_by_xpath("//button[@id='check']"));
    const auto at_click =
        core::Json::parse(driver->element_text(driver->wait_until_visible("//pre[@id='at_click']", 5)));
    for (const auto& report : {at_load, at_click}) {
        EXPECT_EQ(report["webdriver"], false) << report;
        EXPECT_EQ(report["markers"], core::Json::array()) << report;
    }
    driver->quit();
}

TEST_F(ChromeTest, StoppingTheServiceEndsTheBrowserEvenWhenTheSessionWasNeverEnded) {
    // The session is made by hand and never deleted, as when the program
    // gives up on a driver that no longer answers: nothing asks the driver
    // to close its browser.
    webdriver::DriverService service(settings.chromedriver_binary, folder / "drivers", core::real_clock());
    const std::string profile = (folder / "profile").string();
    const core::Json request = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"goog:chromeOptions",
             webdriver::ChromeDriver::chrome_options(settings.chrome_binary, {"--user-data-dir=" + profile})}}}}}};
    const core::Json session = webdriver::command("POST", service.url() + "/session", request, 60);
    ASSERT_TRUE(session.contains("sessionId")) << session;
    webdriver::command("POST", service.url() + "/session/" + session["sessionId"].get<std::string>() + "/url",
                       {{"url", origin + "/test/form"}}, 30);
    ASSERT_FALSE(processes_mentioning(profile).empty()) << "the browser is not running";
    // A start-up's clean-up of abandoned driver folders leaves a live one.
    webdriver::remove_abandoned_driver_folders(folder / "drivers");
    ASSERT_TRUE(std::filesystem::exists(service.folder() / "chromedriver"));

    const platform::ProcessId group = service.pid();
    service.stop();

    // Ended members may wait a while for the init process to collect them.
    for (const auto& process : platform::SystemProcessTable().list()) {
        EXPECT_FALSE(process.process_group == group && !process.exited)
            << "process " << process.pid << " (" << process.name << ") of the driver's group outlived stop()";
    }
    EXPECT_TRUE(processes_gone(profile)) << "a browser process is left";
    EXPECT_TRUE(std::filesystem::is_empty(folder / "drivers")) << "the driver folder is left";
}

TEST_F(ChromeTest, CallsAFunctionOfAnExtensionsWorkerWithItsArgumentsUnchanged) {
    const auto extension = folder / "extension";
    std::filesystem::create_directory(extension);
    std::ofstream(extension / "manifest.json")
        << R"({"manifest_version": 3, "name": "Echo", "version": "1.0", "background": {"service_worker": "w.js"}})";
    std::ofstream(extension / "w.js") << R"(
function echo(...values) { return new Promise((resolve) => setTimeout(() => resolve(values), 50)); }
function refuse() { throw new Error("refused"); }
)";
    webdriver::ChromeDriver driver(
        driver_options(), core::real_clock(),
        {"--user-data-dir=" + (folder / "profile").string(), "--load-extension=" + extension.string()},
        DevToolsEvents::Off);
    const core::Json arguments = {
        "quote \" backslash \\ line\nbreak \u2028 \u00e9 {user}", 42, {{"nested", core::Json::array({true, nullptr})}}};
    EXPECT_EQ(driver.call_extension_worker("echo", arguments, 20), arguments);
    EXPECT_EQ(error_code_of([&] { driver.call_extension_worker("refuse", core::Json::array(), 5); }),
              "javascript error");
    EXPECT_EQ(driver.call_extension_worker("absent", core::Json::array(), 0.5), std::nullopt);
    driver.quit();
}

TEST_F(ChromeTest, TheDriverServiceListensOnLoopbackOnlyAndAnswersOnlyUnderARandomPath) {
    webdriver::DriverService service(settings.chromedriver_binary, folder / "drivers", core::real_clock());
    const std::string origin_of_service =
        service.url().substr(0, service.url().find('/', std::string("http://").size()));
    const std::string port = origin_of_service.substr(origin_of_service.rfind(':') + 1);
    const auto addresses = test::listening_addresses(service.pid());
    ASSERT_FALSE(addresses.empty()) << "the driver listens nowhere";
    for (const auto& address : addresses) {
        EXPECT_TRUE(address == "127.0.0.1:" + port || address == "::1:" + port)
            << "the driver listens on " << address << ", reachable from other machines";
    }

    // 32 hexadecimal digits, another for each service.
    const std::string base = service.url().substr(origin_of_service.size());
    EXPECT_EQ(base.size(), 33u) << base;
    EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 1), std::string::npos) << base;
    webdriver::DriverService other(settings.chromedriver_binary, folder / "drivers", core::real_clock());
    EXPECT_NE(other.url().substr(other.url().rfind('/')), base);

    EXPECT_EQ(webdriver::http_request("GET", service.url() + "/status", "", 5).status, 200);
    for (const char* endpoint : {"/status", "/sessions", "/session", "/json/version"}) {
        const auto reply = webdriver::http_request("GET", origin_of_service + endpoint, "", 5);
        EXPECT_EQ(reply.status, 400) << endpoint << " answers without the path: " << reply.body;
        EXPECT_EQ(reply.body.find("value"), std::string::npos)
            << endpoint << " answers without the path: " << reply.body;
    }
}

TEST_F(ChromeTest, TheBrowserListensOnNoDevToolsPort) {
    auto driver = start(DevToolsEvents::On);
    driver->navigate(origin + "/test/form");
    const auto browsers = processes_mentioning((folder / "profile").string());
    ASSERT_FALSE(browsers.empty());
    for (const auto pid : browsers) {
        EXPECT_EQ(test::listening_addresses(static_cast<pid_t>(pid)), std::vector<std::string>{})
            << "browser process " << pid << " listens for DevTools";
    }
    driver->quit();
}

TEST_F(ChromeTest, AStartWithAMissingBrowserFailsAndLeavesNothing) {
    settings.chrome_binary = (folder / "no-such-chrome").string();
    EXPECT_EQ(error_code_of([&] { start(DevToolsEvents::On); }), "session not created");
    EXPECT_TRUE(std::filesystem::is_empty(folder / "drivers"));
}

}  // namespace
}  // namespace tolvane::testing
