/*
 * Checks how a Browser prepares the start of Chrome from a bot record: the profile folder, the
 * command-line arguments, the proxy lookup and the request for DevTools events. LaunchFixture puts
 * its own functions in place of the driver start and the proxy lookup, and both note their calls.
 * Each test builds a fixture from a record, calls get_chromedriver and then reads the noted
 * launches and proxy names.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/settings.h"
#include "engine/bot_settings.h"
#include "engine/browser.h"
#include "support/captured_console.h"
#include "support/stub_driver.h"
#include "support/temporary_folder.h"

namespace tolvane::engine {
namespace {

using core::Json;

struct Launch {
    std::vector<std::string> arguments;
    bool allow_cdp = false;
};

// A session whose launcher records each start instead of starting Chrome.
struct LaunchFixture {
    explicit LaunchFixture(Json record) : browser(settings, clock, std::make_shared<const Json>(std::move(record))) {
        browser.launcher.profiles_directory = profiles.path();
        // Both functions capture this, so a fixture must stay where it was built: a copy would go
        // on writing to the old one.
        browser.launcher.start_driver = [this](const std::vector<std::string>& arguments, bool allow_cdp) {
            launches.push_back({arguments, allow_cdp});
            // The stub stands for a successful start, so get_chromedriver has a driver to return.
            return std::unique_ptr<webdriver::DriverHandle>(std::make_unique<testing::StubDriver>());
        };
        browser.proxy_details = [this](std::string_view name) {
            looked_up.emplace_back(name);
            return toolkit::ProxyRecord{"10.1.1.1", "8080", "u", "p"};
        };
    }

    core::Settings settings;
    core::ManualClock clock;
    test::TemporaryFolder profiles;
    testing::CapturedConsole console;
    // Built from settings and clock, so it has to be declared after them: members are initialised
    // in the order of declaration.
    Browser browser;
    std::vector<Launch> launches;
    std::vector<std::string> looked_up;
};

TEST(BrowserLaunch, UsesTheEmailsLocalPartAsProfileAndAlwaysAsksForDevToolsEvents) {
    // Both ann addresses lead to prof_ann, because the part after the @ does not count.
    const std::pair<const char*, const char*> cases[] = {
        {"ann@one.com", "prof_ann"}, {"ann@two.org", "prof_ann"}, {"no-at-sign", "prof_no-at-sign"}};
    for (const auto& [email, profile] : cases) {
        // A fresh fixture for each address starts with empty lists, so exactly one launch is
        // expected.
        LaunchFixture f({{"refresh_rate", 1.0}, {"email", email}, {"use_proxy", false}});
        ASSERT_NE(f.browser.get_chromedriver(), nullptr) << email;
        ASSERT_EQ(f.launches.size(), 1u);
        EXPECT_EQ(f.launches[0].arguments.front(), "--user-data-dir=" + (f.profiles.path() / profile).string());
        EXPECT_EQ(f.launches[0].arguments.back(), "--disable-extensions");
        EXPECT_TRUE(f.launches[0].allow_cdp);
        EXPECT_TRUE(f.looked_up.empty());
    }
}

TEST(BrowserLaunch, LooksTheProxyUpByNameWhenTheRecordAsksForOne) {
    LaunchFixture f({{"refresh_rate", 1.0}, {"email", "ann@one.com"}, {"use_proxy", true}, {"proxy_to_use", "home"}});
    ASSERT_NE(f.browser.get_chromedriver(), nullptr);
    EXPECT_EQ(f.looked_up, std::vector<std::string>{"home"});
    ASSERT_EQ(f.launches.size(), 1u);
    // With a proxy the last argument loads an extension, where a start without one ends in
    // --disable-extensions.
    EXPECT_TRUE(f.launches[0].arguments.back().starts_with("--load-extension="));
    EXPECT_TRUE(f.launches[0].allow_cdp);
}

TEST(BrowserLaunch, ARecordWithoutEmailOrUseProxyFailsBeforeAnyStart) {
    for (const Json& record :
         {Json{{"refresh_rate", 1.0}, {"use_proxy", false}}, Json{{"refresh_rate", 1.0}, {"email", "a@b.com"}}}) {
        LaunchFixture f(record);
        EXPECT_THROW(f.browser.get_chromedriver(), SettingsError) << record;
        EXPECT_TRUE(f.launches.empty());
    }
}

}  // namespace
}  // namespace tolvane::engine
