/*
 * Tests get_chromedriver(), which prepares an account's browser profile and, for a proxied launch,
 * an extension folder, then calls a replaceable starter and reports each step on the console. The
 * fixture's starter records its arguments and the extension files at the moment of the start,
 * because the folder is gone once the launch returns. Trouble before the start is thrown to the
 * caller. A failed start, or a proxy extension that does not run, gives a null driver and console
 * lines. One test puts the real starter in place of the fixture's to check the causes it names.
 */
#include "toolkit/browser_launcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "core/clock.h"
#include "core/settings.h"
#include "support/captured_console.h"
#include "support/fake_process_table.h"
#include "support/launcher_lines.h"
#include "support/stand_in_program.h"
#include "support/stub_driver.h"
#include "support/temporary_folder.h"
#include "toolkit/error.h"
#include "toolkit/profile_guard.h"
#include "webdriver/error.h"

namespace tolvane::toolkit {
namespace {

using tolvane::testing::FakeProcessTable;

// A launcher environment whose starter records each start and what the
// extension folder held at that moment, and fails when told to.
class LauncherTest : public ::testing::Test {
protected:
    LauncherTest() {
        // The starter captures this and writes to the fixture's fields, so the environment must
        // not be used after the fixture is gone.
        environment.profiles_directory = profiles.path();
        environment.start_driver = [this](const std::vector<std::string>& arguments, bool allow_cdp) {
            started_arguments = arguments;
            started_with_cdp = allow_cdp;
            const std::string prefix = "--load-extension=";
            // The extension argument is looked for in the last place only; a launch that puts it
            // elsewhere would leave extension_folder empty and fail the proxied tests.
            if (arguments.back().starts_with(prefix)) {
                extension_folder = arguments.back().substr(prefix.size());
                extension_files_at_start = std::filesystem::exists(*extension_folder / "manifest.json") &&
                                           std::filesystem::exists(*extension_folder / "background.js");
                // Joins the content of all files in whatever order the folder lists them, which is
                // enough for searching it for credentials.
                for (const auto& entry : std::filesystem::directory_iterator(*extension_folder)) {
                    std::ifstream in(entry.path(), std::ios::binary);
                    extension_text_at_start.append(std::istreambuf_iterator<char>(in), {});
                }
            }
            // Fails only after the extension folder has been recorded, so a test of a failed start
            // can still check that the folder was removed.
            if (fail_start) {
                throw std::runtime_error("chrome not reachable");
            }
            auto driver = std::make_unique<testing::StubDriver>();
            driver->extension_runs = extension_runs;
            // Kept as a plain pointer because ownership moves to the launcher on the next line;
            // read it only while the returned handle is alive.
            last_driver = driver.get();
            return std::unique_ptr<webdriver::DriverHandle>(std::move(driver));
        };
    }

    // The order matters, since the tests compare whole argument lists. One further argument about
    // extensions follows these seven in both kinds of launch.
    std::vector<std::string> fixed_arguments(const std::string& suffix) {
        return {"--user-data-dir=" + (profiles.path() / ("prof_" + suffix)).string(),
                "--disable-notifications",
                "--no-first-run",
                "--no-service-autorun",
                "--password-store=basic",
                "--disable-background-mode",
                "--mute-audio"};
    }

    // The password holds a quote character, so a launch that builds text from it without care
    // would hand over something different.
    ProxyRecord proxy{"127.0.0.1", "3128", "login-7q", "pass\"word-93k"};
    test::TemporaryFolder profiles;
    testing::CapturedConsole console;
    LauncherEnvironment environment;
    std::vector<std::string> started_arguments;
    bool started_with_cdp = false;
    bool fail_start = false;
    // Copied into each stub driver at its start, so set it before the launch.
    bool extension_runs = true;
    testing::StubDriver* last_driver = nullptr;  // valid while its handle lives
    std::optional<std::filesystem::path> extension_folder;
    bool extension_files_at_start = false;
    std::string extension_text_at_start;  // every file of the extension folder
};

TEST_F(LauncherTest, WithoutProxyStartsWithTheSevenFixedArgumentsAndDisabledExtensions) {
    // The fourth argument is left out here and arrives at the starter as false; the second launch
    // below passes true.
    auto driver = get_chromedriver(environment, "ann", false);
    ASSERT_NE(driver, nullptr);
    auto expected = fixed_arguments("ann");
    expected.push_back("--disable-extensions");
    EXPECT_EQ(started_arguments, expected);
    EXPECT_FALSE(started_with_cdp);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"1. Setting up bid browser", "2. Disabling proxy extension",
                                        "3. Please wait for the browser to start...", "4. Launch successful", ""}));
    EXPECT_TRUE(std::filesystem::is_directory(profiles.path() / "prof_ann"));

    // A second launch for the account reuses its profile, whatever it holds.
    std::ofstream(profiles.path() / "prof_ann" / "Cookies") << "kept";
    EXPECT_NE(get_chromedriver(environment, "ann", false, true), nullptr);
    EXPECT_TRUE(started_with_cdp);
    // The file written between the two launches would be gone if the launcher made the profile
    // folder anew.
    EXPECT_TRUE(std::filesystem::exists(profiles.path() / "prof_ann" / "Cookies"));
}

TEST_F(LauncherTest, WithProxyLoadsTheExtensionAndRemovesItsFolderOnReturn) {
    auto driver = get_chromedriver(environment, "ann", true, true, proxy);
    ASSERT_NE(driver, nullptr);
    // Seven fixed arguments and one that loads the extension; --disable-extensions must not be
    // among them, or the proxy would not be used.
    ASSERT_EQ(started_arguments.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(started_arguments.begin(), started_arguments.begin() + 7),
              fixed_arguments("ann"));
    ASSERT_TRUE(extension_folder.has_value());
    EXPECT_TRUE(extension_files_at_start);
    // The folder is already gone while the driver is still alive: it is removed when the launch
    // returns, not when the browser closes.
    EXPECT_FALSE(std::filesystem::exists(*extension_folder));
    // The credentials went to the running extension, never into its files,
    // which the browser caches in the profile.
    ASSERT_NE(last_driver, nullptr);
    // The password arrives with its quote unchanged, as a JSON argument of one call to the
    // extension's worker.
    EXPECT_EQ(
        last_driver->worker_calls,
        (std::vector<core::Json>{{{"function", "setCredentials"}, {"arguments", {"login-7q", "pass\"word-93k"}}}}));
    EXPECT_EQ(extension_text_at_start.find("login-7q"), std::string::npos) << extension_text_at_start;
    // Looks for the part after the quote, which reads the same whether or not a file had escaped
    // the quote; a search for the whole password could miss an escaped copy.
    EXPECT_EQ(extension_text_at_start.find("word-93k"), std::string::npos) << extension_text_at_start;
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"1. Setting up bid browser", "2a. Setting up proxy extension",
                                        "2b. Loading proxy extension", "3. Please wait for the browser to start...",
                                        "4. Launch successful", ""}));
}

TEST_F(LauncherTest, AProxyThatRefusesIsNamedBeforeTheStartWhichStillGoesAhead) {
    std::vector<ProxyRecord> asked;
    environment.check_proxy = [&asked](const ProxyRecord& checked) {
        // Keeps the record the launcher passes on, to show that the check is made with the real
        // password.
        asked.push_back(checked);
        return ProxyAnswer{ProxyVerdict::CredentialsRefused, 407};
    };
    auto driver = get_chromedriver(environment, "ann", true, true, proxy);
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].password, proxy.password);
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "1. Setting up bid browser", "2a. Setting up proxy extension", "2b. Loading proxy extension",
                  "The proxy 127.0.0.1:3128 refused the user name or password (407); correct them on the Proxies tab",
                  "3. Please wait for the browser to start...", "4. Launch successful", ""}));

    // A proxy that takes both adds nothing, and a launch without one asks nothing.
    console.clear();
    environment.check_proxy = [&asked](const ProxyRecord& checked) {
        asked.push_back(checked);
        // The status 500 beside a Usable verdict shows that the launcher goes by the verdict and
        // not by the number.
        return ProxyAnswer{ProxyVerdict::Usable, 500};
    };
    EXPECT_NE(get_chromedriver(environment, "ann", true, true, proxy), nullptr);
    EXPECT_EQ(console.count("2b. Loading proxy extension"), 1u);
    // Six lines are the steps 1, 2a, 2b, 3 and 4 and the closing empty line, so the check itself
    // printed nothing.
    EXPECT_EQ(console.lines().size(), 6u) << console.text();
    EXPECT_NE(get_chromedriver(environment, "ann", false, true), nullptr);
    // One question for each of the two proxied launches; the third launch had no proxy to ask.
    EXPECT_EQ(asked.size(), 2u);
}

TEST_F(LauncherTest, AProxiedBrowserWhoseExtensionNeverRunsIsClosedBeforeAnyPage) {
    // Without the extension, every page would go out from the user's own address.
    extension_runs = false;
    std::size_t quits = 0;
    // The init capture copies the fixture's starter before the assignment replaces it. Calling
    // environment.start_driver from inside the lambda would make it call itself without end.
    environment.start_driver = [&, start = environment.start_driver](const std::vector<std::string>& arguments,
                                                                     bool allow_cdp) {
        auto driver = start(arguments, allow_cdp);
        // The stub has only just been made and its handle is still held in driver, so last_driver
        // is valid here.
        last_driver->on_quit = [&quits] { ++quits; };
        return driver;
    };
    EXPECT_EQ(get_chromedriver(environment, "ann", true, true, proxy), nullptr);
    // The launcher has to quit the browser itself, since the caller gets no handle to do it with.
    EXPECT_EQ(quits, 1u);
    EXPECT_EQ(console.lines().back(), "The proxy extension did not start; the browser was closed");
    EXPECT_EQ(console.count("4. Launch successful"), 0u);
}

// The steps through Chrome's Help menu are for a desktop whose browser
// updates that way; the system's packages update Debian's Chromium.
TEST_F(LauncherTest, AFailedStartGivesNoDriverAndExactlyTheInstructionsOfItsDesktop) {
    // The starter then throws a plain runtime_error, which names no known cause, so nothing but
    // the instructions may follow step 3.
    fail_start = true;
    const struct {
        platform::BrowserUpdates updates;
        std::size_t lines;
    } desktops[] = {
        {platform::BrowserUpdates::ThroughItsHelpMenu, 4},
        {platform::BrowserUpdates::ThroughSystemPackages, 1},
    };
    for (const auto& desktop : desktops) {
        environment.browser_updates = desktop.updates;
        for (const bool use_proxy : {false, true}) {
            SCOPED_TRACE(desktop.lines);
            console.clear();
            // Cleared for each pass, so the check below cannot be satisfied by the folder of an
            // earlier proxied pass.
            extension_folder.reset();
            EXPECT_EQ(get_chromedriver(environment, "ann", use_proxy, true, proxy), nullptr);
            auto lines = console.lines();
            const auto start = std::find(lines.begin(), lines.end(), "3. Please wait for the browser to start...");
            ASSERT_NE(start, lines.end());
            EXPECT_EQ(std::vector<std::string>(start + 1, lines.end()),
                      tolvane::testing::instruction_lines(desktop.updates));
            // The number of lines is checked apart from their text, so a helper that returned too
            // few or too many lines would be noticed.
            EXPECT_EQ(lines.end() - start - 1, static_cast<std::ptrdiff_t>(desktop.lines));
            EXPECT_EQ(console.count("STEP 3: Click Help > About Chrome"), desktop.lines == 4 ? 1u : 0u);
            if (use_proxy) {
                ASSERT_TRUE(extension_folder.has_value());
                EXPECT_FALSE(std::filesystem::exists(*extension_folder));
            }
        }
    }
}

// The lock is a symbolic link named SingletonLock whose target text is a host name, a dash and a
// process id. A lock of this machine counts only if that process is in the table: 4242 is listed
// and 4343 is not. A process on another machine cannot be looked up, so its lock counts as held.
TEST_F(LauncherTest, AFailedStartWhoseCauseIsKnownNamesItJustBeforeTheInstructions) {
    const auto profile = profiles.path() / "prof_ann";
    const std::string held = "The browser profile " + profile.string() +
                             " is in use by another browser; close that browser and press START again";
    // A live process that holds the lock but was given the profile under
    // another spelling of its path: not one to end, yet it holds the profile.
    FakeProcessTable table;
    table.processes = {{4242, "chromium", {}, "/"}};
    table.arguments[4242] = {"chromium", "--user-data-dir=" + profile.string() + "/"};
    // The environment holds a plain pointer to this local table, which outlives the launches made
    // in this test.
    environment.processes = &table;
    auto lock_profile = [&](const std::string& target) {
        std::filesystem::create_directories(profile);
        // Takes away the link itself and not what it points to; without this, making the next
        // case's link would fail because the name is taken.
        std::filesystem::remove(profile / "SingletonLock");
        if (!target.empty()) {
            // The target is text to be read and not an existing file, so the link dangles on
            // purpose.
            std::filesystem::create_symlink(target, profile / "SingletonLock");
        }
    };
    const struct {
        const char* name;
        std::string lock;
        std::function<void()> fail;
        std::optional<std::string> cause;
    } cases[] = {
        {"the starter found the cause", "",
         [] { throw StartFailure("chromedriver was not found (looked for: /x/chromedriver); install it"); },
         "chromedriver was not found (looked for: /x/chromedriver); install it"},
        {"a browser of this machine holds the profile", toolkit::this_host() + "-4242",
         [] { throw webdriver::Error("session not created", "Chrome failed to start: exited normally."); }, held},
        {"another machine's browser holds the profile", "other-host-77",
         [] { throw webdriver::Error("session not created", "Chrome failed to start: exited normally."); }, held},
        {"a lock whose process is gone", toolkit::this_host() + "-4343",
         [] { throw webdriver::Error("session not created", "Chrome failed to start: crashed."); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console.clear();
        lock_profile(c.lock);
        environment.start_driver = [&c](const std::vector<std::string>&,
                                        bool) -> std::unique_ptr<webdriver::DriverHandle> {
            c.fail();
            // Each of the four cases throws, so this line serves only the lambda's return type.
            return nullptr;
        };
        EXPECT_EQ(get_chromedriver(environment, "ann", false, true), nullptr);
        auto expected = std::vector<std::string>{"3. Please wait for the browser to start..."};
        // Without a cause the instructions must follow step 3 directly; for the stale lock this
        // shows that no profile is reported as in use.
        if (c.cause) {
            expected.push_back(*c.cause);
        }
        const auto instructions = tolvane::testing::instruction_lines();
        expected.insert(expected.end(), instructions.begin(), instructions.end());
        const auto lines = console.lines();
        ASSERT_GE(lines.size(), expected.size());
        // Only the end of the console is compared, so lines printed before step 3 do not matter
        // here.
        EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expected.size()), lines.end()),
                  expected);
        // The lock's holder is reported and left running, even when its process is on this machine
        // and in the table.
        EXPECT_TRUE(table.killed.empty()) << "a browser the program did not start is not ended";
    }
}

TEST_F(LauncherTest, TheRealStarterNamesAMissingDriverAndDriverAndBrowserOfDifferentVersions) {
    test::TemporaryFolder programs;
    tolvane::testing::write_stand_in(programs / "driver-120", "ChromeDriver 120.0.6099.71 (abc-refs/heads@{#1})");
    tolvane::testing::write_stand_in(programs / "chromium-121", "Chromium 121.0.6167.85 built on Debian 12.4");
    const struct {
        const char* name;
        std::filesystem::path driver;
        std::string cause;
    } cases[] = {
        {"no driver", programs / "chromedriver",
         "chromedriver was not found (looked for: " + (programs / "chromedriver").string() +
             "); install Debian's chromium-driver package"},
        {"a driver one version behind the browser", programs / "driver-120",
         "chromedriver 120 does not match the browser 121: install the chromedriver of the same version (Debian's "
         "chromium-driver matches Debian's chromium)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console.clear();
        core::Settings settings;
        settings.chromedriver_binary = c.driver.string();
        settings.chrome_binary = (programs / "chromium-121").string();
        // Replaces the recording starter, so the fixture's fields stay untouched in this test.
        environment.start_driver = chromedriver_starter(settings, core::real_clock());
        EXPECT_EQ(get_chromedriver(environment, "ann", false, true), nullptr);
        const auto before = tolvane::testing::lines_before_instructions(console.lines());
        ASSERT_TRUE(before && !before->empty()) << console.text();
        // The cause must be the last line ahead of the instructions, where a user reads it first.
        EXPECT_EQ(before->back(), c.cause);
    }
}

// A port that is not a number, a proxied launch without a proxy and a profiles folder that does
// not exist are thrown as Error, unlike a failed start, which gives a null driver.
TEST_F(LauncherTest, FailuresBeforeTheStartReachTheCaller) {
    proxy.http_port = "31x8";
    EXPECT_THROW(get_chromedriver(environment, "ann", true, false, proxy), Error);
    EXPECT_THROW(get_chromedriver(environment, "ann", true, false, std::nullopt), Error);
    environment.profiles_directory = profiles.path() / "missing";
    EXPECT_THROW(get_chromedriver(environment, "ann", false), Error);
    // Empty arguments prove that none of the three launches got as far as the starter.
    EXPECT_TRUE(started_arguments.empty());
    EXPECT_EQ(console.count("Please update your chrome driver"), 0u);
}

}  // namespace
}  // namespace tolvane::toolkit
