/*
 * Runs toolkit::get_chromedriver with Chromium, chromedriver and tinyproxy, and judges it by the
 * driver it returns, the console lines it prints and the processes and files it leaves. The
 * fixture tests take the sandbox, the launcher script and the settings from ChromeTest, change
 * what is meant to fail, and only then build a LauncherEnvironment. A failed launch shows as a
 * null driver with its cause as the last console line before the instructions, while a faulty
 * proxy is reported and the launch goes on. The proxy test stands outside the fixture because it
 * needs port 80 and a hosts file of its own, so it reruns itself in a private namespace.
 */
#include "toolkit/browser_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "browser/chrome_fixture.h"
#include "browser/private_network.h"
#include "platform/process_spawn.h"
#include "platform/process_table.h"
#include "platform/sockets.h"
#include "support/captured_console.h"
#include "support/eventually.h"
#include "support/launcher_lines.h"
#include "support/stand_in_program.h"
#include "support/temporary_folder.h"
#include "webdriver/driver_service.h"
#include "webdriver/error.h"
#include "webdriver/installation.h"

namespace tolvane::testing {
namespace {

// A child leading a process group, ended with its whole group at the latest
// when the object goes.
struct OwnProcessGroup {
    explicit OwnProcessGroup(platform::ChildProcess group_leader) : leader(std::move(group_leader)) {}
    ~OwnProcessGroup() { end(); }
    // Emptying the leader makes a second call do nothing, so the destructor may follow an explicit
    // end().
    void end() {
        if (leader) {
            leader->end_group(std::chrono::seconds(10));
            leader.reset();
        }
    }
    // Empty once end() has run, so a test must read the leader's id before that.
    std::optional<platform::ChildProcess> leader;
};

class LauncherBrowserTest : public ChromeTest {
protected:
    // Hands over the settings as they stand at the call, so a test changes them first. Calling it
    // again in one test is fine, since create_directories accepts a folder that exists. The
    // process table and the proxy check keep their defaults unless the test sets them.
    toolkit::LauncherEnvironment environment() {
        std::filesystem::create_directories(folder / "profiles");
        toolkit::LauncherEnvironment result;
        result.profiles_directory = folder / "profiles";
        result.start_driver = toolkit::chromedriver_starter(settings, core::real_clock());
        return result;
    }
    CapturedConsole console;
};

TEST_F(LauncherBrowserTest, WithoutProxyLaunchesABrowserThatLoadsTheSandbox) {
    auto driver = toolkit::get_chromedriver(environment(), "ann", false, true);
    ASSERT_NE(driver, nullptr) << console.text();
    // The whole output is compared, so an extra, missing or reordered line fails. The empty last
    // entry is part of what is expected.
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"1. Setting up bid browser", "2. Disabling proxy extension",
                                        "3. Please wait for the browser to start...", "4. Launch successful", ""}));
    // The origin names no port; the resolver rule in the launcher script leads the name to the
    // sandbox's port.
    driver->navigate(origin + "/test/form");
    EXPECT_EQ(driver->element_text(driver->find_by_xpath("//button[@id='reveal']")), "Reveal");
    driver->quit();
    // The profile path stands in the browser's command line and lies in this test's own folder, so
    // the search cannot hit a browser of another test. It polls because processes may outlast
    // quit() for a moment.
    EXPECT_TRUE(processes_gone((folder / "profiles" / "prof_ann").string()));
}

TEST_F(LauncherBrowserTest, AMissingBrowserGivesNoDriverTheInstructionsAndNoExtensionFolder) {
    settings.chrome_binary = (folder / "no-such-chrome").string();
    // Starts out empty, so whatever is found in it at the end was left by the failed launch.
    std::filesystem::create_directory(folder / "tmp");
    PrivateTemporaryFolder temporary(folder / "tmp");
    const toolkit::ProxyRecord proxy{"127.0.0.1", "3128", "user", "pass"};
    EXPECT_EQ(toolkit::get_chromedriver(environment(), "ann", true, true, proxy), nullptr);
    const auto before = tolvane::testing::lines_before_instructions(console.lines());
    // Two lines are required because size() - 2 below is unsigned and would wrap round for a
    // shorter list.
    ASSERT_TRUE(before && before->size() >= 2) << console.text();
    EXPECT_EQ(before->back(), "The browser was not found (looked for: " + settings.chrome_binary +
                                  "); install Debian's chromium package");
    EXPECT_EQ(before->at(before->size() - 2), "3. Please wait for the browser to start...");
    EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp")) << "an extension or driver folder is left";
}

TEST_F(LauncherBrowserTest, AFailedStartNamesAMissingDriverOrADriverOfAnotherVersionThanTheBrowser) {
    // What the real driver says of its version, against a browser one major
    // version ahead, as after an update of the browser alone.
    const auto driver_major = webdriver::major_version("chromedriver", 10);
    ASSERT_TRUE(driver_major.has_value());
    write_stand_in(folder / "newer-chrome", "Chromium " + std::to_string(*driver_major + 1) + ".0.1.2 built on Debian");
    // Each case breaks one side and keeps the other as the fixture set it. The strings are copies,
    // so the loop can overwrite the settings without changing a later case.
    const struct {
        const char* name;
        std::string driver;
        std::string browser;
        std::string cause;
    } cases[] = {
        {"no driver", (folder / "no-such-chromedriver").string(), settings.chrome_binary,
         "chromedriver was not found (looked for: " + (folder / "no-such-chromedriver").string() +
             "); install Debian's chromium-driver package"},
        {"a browser of another version", "chromedriver", (folder / "newer-chrome").string(),
         "chromedriver " + std::to_string(*driver_major) + " does not match the browser " +
             std::to_string(*driver_major + 1) +
             ": install the chromedriver of the same version (Debian's chromium-driver matches Debian's chromium)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the lines of the previous case would still be there when the cause is
        // looked up.
        console.clear();
        settings.chromedriver_binary = c.driver;
        settings.chrome_binary = c.browser;
        EXPECT_EQ(toolkit::get_chromedriver(environment(), "ann", false, true), nullptr);
        const auto before = tolvane::testing::lines_before_instructions(console.lines());
        ASSERT_TRUE(before && !before->empty()) << console.text();
        EXPECT_EQ(before->back(), c.cause);
    }
    // The parent folder's path is part of any profile path below it, so one search covers both
    // cases.
    EXPECT_TRUE(processes_gone((folder / "profiles").string()));
}

TEST_F(LauncherBrowserTest, AProfileThatTheUsersOwnBrowserHoldsIsNamedAndThatBrowserKeepsRunning) {
    // The user's browser got the profile by another spelling of its path, so
    // nothing tells it from a browser the program never started.
    const auto profile = folder / "profiles" / "prof_ann";
    auto env = environment();
    std::filesystem::create_directories(profile);
    // The environment holds only a pointer to this table, so the table has to outlive both
    // launches below.
    platform::SystemProcessTable processes;
    env.processes = &processes;
    // The trailing slash is the other spelling: "prof_ann/" here against "prof_ann" from the
    // launcher. The script replaces itself by exec, so no shell stays between this child and
    // Chromium, and the new group lets end() reach the browser's helper processes too.
    OwnProcessGroup users_browser(
        platform::spawn_process(folder / "chrome", {"--user-data-dir=" + profile.string() + "/", "about:blank"},
                                {.streams = platform::StandardStreams::Null, .group = platform::ProcessGroup::New}));
    // Chromium's lock is a symbolic link whose target is a text naming the host and process, not a
    // file. A plain exists() would follow it and report nothing, hence is_symlink. Launching
    // before the lock appears would find the profile still free.
    ASSERT_TRUE(eventually([&] { return std::filesystem::is_symlink(profile / "SingletonLock"); }, 20))
        << "the user's browser never took its profile";

    EXPECT_EQ(toolkit::get_chromedriver(env, "ann", false, true), nullptr);
    const auto before = tolvane::testing::lines_before_instructions(console.lines());
    ASSERT_TRUE(before && !before->empty()) << console.text();
    EXPECT_EQ(before->back(), "The browser profile " + profile.string() +
                                  " is in use by another browser; close that browser and press START again");
    // Has to come before end(), which empties the leader.
    EXPECT_TRUE(platform::process_exists(users_browser.leader->id())) << "the user's own browser was ended";
    users_browser.end();

    // With that browser closed, START works again.
    ASSERT_TRUE(processes_gone(profile.string()));
    auto driver = toolkit::get_chromedriver(env, "ann", false, true);
    ASSERT_NE(driver, nullptr) << console.text();
    driver->quit();
}

// ---- Through a real authenticated proxy, in a private namespace ----------

TEST(ProxyLaunch, ReachesThePageThroughAnAuthenticatedProxy) {
    if (::access("/usr/bin/tinyproxy", X_OK) != 0 || ::access("/usr/bin/chromium", X_OK) != 0) {
        GTEST_SKIP() << "tinyproxy or chromium is not installed (scripts/setup installs them)";
    }
    // The first run stops here after starting this executable again with the marker variable set;
    // only that inner run goes on. The 1 is the number of tests the filter matches, so another
    // ProxyLaunch test means raising it.
    if (!in_private_namespace()) {
        rerun_in_private_namespace("ProxyLaunch.*", 1);
        return;
    }

    test::TemporaryFolder folder;
    // Comes before anything that listens or connects, because a new network namespace starts with
    // its loopback down.
    map_names_to_loopback(folder.path(), {kPageHost});

    sandbox::Sandbox market;
    // The page's address has no port, so the sandbox must be on 80. The namespace's mapped root
    // may bind it.
    market.start(80);
    const auto proxy_port = platform::free_tcp_port("127.0.0.1");
    // Distinctive, so that finding one in a file cannot be chance; tinyproxy
    // takes letters and digits only.
    const std::string password = "Lm9lzlatBg4Yz37w";
    const std::string wrong_password = "Wr6xngmwVe5Ks91h";
    Tinyproxy proxy(folder.path(), proxy_port, "proxyuser", password);

    // No resolver rule is needed: a browser using an HTTP proxy leaves the page's name to the
    // proxy, which looks it up in the mapped hosts file.
    write_chrome_launcher(folder / "chrome", "");
    core::Settings settings;
    settings.chrome_binary = (folder / "chrome").string();
    settings.chromedriver_binary = "chromedriver";
    std::filesystem::create_directory(folder / "profiles");
    std::filesystem::create_directory(folder / "tmp");
    PrivateTemporaryFolder temporary(folder / "tmp");
    toolkit::LauncherEnvironment environment;
    environment.profiles_directory = folder / "profiles";
    environment.start_driver = toolkit::chromedriver_starter(settings, core::real_clock());
    environment.check_proxy = [](const toolkit::ProxyRecord& checked) { return toolkit::probe_proxy(checked); };
    const std::string page = std::string("http://") + kPageHost + "/test/form";
    const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy_port);

    CapturedConsole console;
    {
        auto driver = toolkit::get_chromedriver(
            environment, "ann", true, false,
            toolkit::ProxyRecord{"127.0.0.1", std::to_string(proxy_port), "proxyuser", password});
        ASSERT_NE(driver, nullptr) << console.text();
        EXPECT_EQ(console.text().find("The proxy "), std::string::npos) << "a proxy that takes the user is no fault";
        // Looked at while the browser still runs: the extension folder must be gone once the
        // launch returns, not merely after quit(). Other entries are allowed at this point.
        for (const auto& entry : std::filesystem::directory_iterator(folder / "tmp")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("proxy-extension-"))
                << "the extension folder is left: " << entry.path();
        }
        driver->navigate(page);
        EXPECT_EQ(driver->element_text(driver->find_by_xpath("//button[@id='reveal']")), "Reveal");
        driver->quit();
    }
    // tinyproxy marks what it forwards with a Via header.
    bool via_proxy = false;
    // The page's name also resolves to the sandbox without the proxy, so the loaded button alone
    // proves nothing about the route. The header does.
    for (const auto& request : market.requests()) {
        if (request["target"] == "/test/form") {
            for (auto& [name, value] : request["headers"].items()) {
                via_proxy =
                    via_proxy || (name == "Via" && value.get<std::string>().find("tinyproxy") != std::string::npos);
            }
        }
    }
    EXPECT_TRUE(via_proxy) << market.requests().dump();

    // The wrong password: the proxy refuses and the page never arrives.
    market.clear_records();
    {
        // Another user name gives another profile, so nothing kept from the first launch can let
        // this page through.
        auto driver = toolkit::get_chromedriver(
            environment, "bo", true, false,
            toolkit::ProxyRecord{"127.0.0.1", std::to_string(proxy_port), "proxyuser", wrong_password});
        ASSERT_NE(driver, nullptr);
        // Named before the start, which still goes ahead.
        const auto lines = console.lines();
        const auto named = std::find(
            lines.begin(), lines.end(),
            "The proxy " + proxy_address + " refused the user name or password (401); correct them on the Proxies tab");
        ASSERT_NE(named, lines.end()) << console.text();
        EXPECT_EQ(*(named + 1), "3. Please wait for the browser to start...");
        try {
            driver->navigate(page);
        } catch (const webdriver::Error&) {
            // A refused page may also fail the load itself.
        }
        // The lookup does not wait, and throws when the button is absent. This is the real
        // verdict, whether or not navigate() threw.
        EXPECT_THROW(driver->find_by_xpath("//button[@id='reveal']"), webdriver::Error);
        driver->quit();
    }
    // Would also catch a browser that went round the refusing proxy and asked the sandbox
    // directly.
    EXPECT_TRUE(market.requests().empty()) << market.requests().dump();

    // Placed before the next clear(), so the text still covers both launches made with a password.
    for (const auto& secret : {password, wrong_password}) {
        EXPECT_EQ(console.text().find(secret), std::string::npos) << "a password reached the console";
    }

    // No credentials at all: tinyproxy's 407.
    console.clear();
    {
        auto driver = toolkit::get_chromedriver(environment, "cy", true, false,
                                                toolkit::ProxyRecord{"127.0.0.1", std::to_string(proxy_port), "", ""});
        ASSERT_NE(driver, nullptr);
        driver->quit();
    }
    // Counting to exactly one also fails if the fault is reported twice.
    EXPECT_EQ(console.count("The proxy " + proxy_address +
                            " refused the user name or password (407); correct them on the Proxies tab"),
              1u)
        << console.text();
    // Nothing listening on the proxy's port.
    console.clear();
    {
        const auto closed = platform::free_tcp_port("127.0.0.1");
        auto driver = toolkit::get_chromedriver(environment, "cy", true, false,
                                                toolkit::ProxyRecord{"127.0.0.1", std::to_string(closed), "u", "p"});
        ASSERT_NE(driver, nullptr);
        driver->quit();
        EXPECT_EQ(console.count("The proxy 127.0.0.1:" + std::to_string(closed) +
                                " refused the connection; check the proxy's address and port on the Proxies tab"),
                  1u)
            << console.text();
    }

    // The passwords reached the browsers in memory only: with the browsers
    // gone, neither the profiles nor the temporary folder hold one.
    EXPECT_TRUE(processes_gone((folder / "profiles").string()));
    for (const auto& secret : {password, wrong_password}) {
        for (const auto& where : {folder / "profiles", folder / "tmp"}) {
            // Comparing with an empty list, rather than asking whether it is empty, makes a
            // failure print the files concerned.
            EXPECT_EQ(test::files_holding(where, secret), std::vector<std::filesystem::path>{});
        }
    }
}

}  // namespace
}  // namespace tolvane::testing
