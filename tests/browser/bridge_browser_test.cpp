#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/ui_bridge.h"
#include "browser/chrome_fixture.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "support/temporary_folder.h"
#include "webdriver/chrome_driver.h"

namespace tolvane::testing {
namespace {

using core::Json;

// The real page client in a real headless Chromium, talking to a bridge that
// serves it from a web folder of the test's own.
class BridgeBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/chromium", X_OK) != 0) {
            GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup installs it)";
        }
        const std::filesystem::path source = TOLVANE_SOURCE_DIR;
        std::filesystem::create_directory(folder / "web");
        std::filesystem::copy_file(source / "UI_compiled" / "bridge.js", folder / "web" / "bridge.js");
        std::filesystem::copy_file(source / "tests" / "browser" / "bridge_test_page.html",
                                   folder / "web" / "bridge_test_page.html");
        std::filesystem::create_directory(folder / "drivers");
        std::filesystem::create_directory(folder / "profile");
        write_chrome_launcher(folder / "chrome", "");

        bridge = std::make_unique<bridge::UiBridge>(bridge::BridgeOptions{folder / "web"});
        bridge->expose("add", 2, [](const Json& args) { return args[0].get<int>() + args[1].get<int>(); });
        bridge->expose("ready", 0, [this](const Json&) {
            {
                std::lock_guard lock(mutex);
                ready = true;
            }
            changed.notify_all();
            return nullptr;
        });
        bridge->on_close([this](const std::string& page, const std::vector<std::string>& still_open) {
            {
                std::lock_guard lock(mutex);
                closed_page = page;
                closed_still_open = still_open;
            }
            changed.notify_all();
        });
        server = std::thread([this] { bridge->serve(); });
    }

    void TearDown() override {
        if (bridge) {
            bridge->stop();
            server.join();
        }
    }

    std::unique_ptr<webdriver::ChromeDriver> start_browser() {
        core::Settings settings;
        settings.chrome_binary = (folder / "chrome").string();
        settings.chromedriver_binary = "chromedriver";
        auto options = webdriver::ChromeDriverOptions::from(settings);
        options.driver_parent = folder / "drivers";
        return std::make_unique<webdriver::ChromeDriver>(
            options, core::real_clock(), std::vector<std::string>{"--user-data-dir=" + (folder / "profile").string()},
            webdriver::DevToolsEvents::Off);
    }

    // The test page's address on the bridge, without a fragment.
    std::string page_address() const {
        return "http://127.0.0.1:" + std::to_string(bridge->port()) + "/bridge_test_page.html";
    }

    // Waits at most 10 s for `done`, under the fixture's mutex.
    template <typename Predicate>
    bool wait_for(Predicate done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), done);
    }

    test::TemporaryFolder folder;
    std::unique_ptr<bridge::UiBridge> bridge;
    std::thread server;
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false;
    std::string closed_page;
    std::vector<std::string> closed_still_open;
};

TEST_F(BridgeBrowserTest, ThePageCallsTheProgramAndTheProgramCallsThePage) {
    auto driver = start_browser();
    // As the program's window hands it over: the token in the fragment.
    driver->navigate(page_address() + "#token=" + bridge->token());

    // Calls made before the socket opened come back with their results.
    EXPECT_EQ(driver->element_text(driver->wait_until_visible("//p[@id='sum' and text()!='waiting']", 10)), "42");
    EXPECT_EQ(driver->element_text(driver->wait_until_visible("//p[@id='refusal' and text()!='waiting']", 10)),
              "add takes 2 arguments, got 1");

    // The page has exposed its functions once its last call arrives; calls
    // from a thread of the program's own reach it, an unknown one only warns.
    ASSERT_TRUE(wait_for([&] { return ready; }));
    std::thread([&] {
        bridge->call_page("no_such_function", {1});
        bridge->call_page("greet", {"Ada", 3});
    }).join();
    EXPECT_EQ(driver->element_text(driver->wait_until_visible("//p[@id='greeting' and text()!='nobody']", 10)),
              "Ada x3");
    EXPECT_EQ(driver->element_text(driver->find_by_xpath("//p[@id='warnings']")),
              "bridge: the page has no function no_such_function;");

    EXPECT_EQ(driver->current_url(), page_address()) << "the page takes the token out of its address";

    // A reload (F5) connects again with the token the page kept.
    {
        std::lock_guard lock(mutex);
        ready = false;
    }
    driver->refresh();
    ASSERT_TRUE(wait_for([&] { return ready && !closed_page.empty(); }));
    EXPECT_EQ(driver->element_text(driver->wait_until_visible("//p[@id='sum' and text()!='waiting']", 10)), "42");
    EXPECT_EQ(closed_page, "bridge_test_page.html") << "the page before the reload";
    {
        std::lock_guard lock(mutex);
        closed_page.clear();
    }

    // Closing the browser closes the page's connection.
    driver->quit();
    ASSERT_TRUE(wait_for([&] { return !closed_page.empty(); }));
    EXPECT_EQ(closed_page, "bridge_test_page.html");
    EXPECT_TRUE(closed_still_open.empty());
    EXPECT_TRUE(processes_gone((folder / "profile").string())) << "a browser process is left";
}

TEST_F(BridgeBrowserTest, APageWithoutThisRunsTokenReachesNoOperation) {
    auto driver = start_browser();
    for (const std::string& fragment : {std::string(), "#token=" + std::string(64, '0'), std::string("#token=")}) {
        // From elsewhere: a change of the fragment alone would not load the page again.
        driver->navigate("about:blank");
        driver->navigate(page_address() + fragment);
        EXPECT_EQ(driver->element_text(driver->wait_until_visible("//p[@id='sum' and text()!='waiting']", 10)),
                  "failed: the connection to the program is closed")
            << fragment;
    }
    std::lock_guard lock(mutex);
    EXPECT_FALSE(ready) << "no call of the page reached the program";
    EXPECT_EQ(closed_page, "") << "a refused page was never connected";
}

}  // namespace
}  // namespace tolvane::testing
