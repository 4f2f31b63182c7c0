/*
 * Checks which processes the host ends, and in what order, when it cleans up or shuts down. Two
 * matching rules are tested on their own first, then the scans and the shutdown paths that use
 * them run against one fake process table. The fake notes each kill in processes.killed in the
 * order it happens, so the expected pid lists check order as well as membership. The shutdown
 * tests also read the console, the page calls and the recorded exit codes, because a shutdown has
 * to stop the bot, kill, report and exit in a fixed sequence.
 */
#include "host/process_cleanup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_fixture.h"

namespace tolvane::testing {
namespace {

using platform::ProcessInfo;
using Pids = std::vector<platform::ProcessId>;

// Both tests ignore case, so "KESTRIX-drivers" satisfies the tag "kestrix". The name is checked
// for the driver and the folder for the tag: "kestrix-tolvane" in /tmp/kestrix fails although its
// folder fits, and an empty folder counts as no match.
TEST(ProcessRulesTest, TheChromeDriverRuleNeedsTheNameAndThenTheTagInTheFolder) {
    struct Case {
        std::string name;
        std::string folder;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"chromedriver", "/home/u/.local/share/kestrix/driver", true},
        {"ChromeDriver.exe", "C:/Users/U/KESTRIX-drivers", true},
        {"chromedriver-stealth", "/tmp/Kestrix", true},
        {"chromedriver", "/home/u/other-program", false},
        {"chromedriver", "", false},  // the folder could not be read
        {"kestrix-tolvane", "/tmp/kestrix", false},
        {"chrome", "/tmp/kestrix", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::is_program_chromedriver({1, c.name, {}, c.folder}, "kestrix"), c.matches)
            << c.name << " in " << c.folder;
    }
}

// Here the tag is sought in the process name, not the folder. "setup" and "update" exclude a name
// wherever they stand and in either case, as "kestrixsetupper" shows. A plain "chromedriver" does
// not match, which is why drivers need a rule and a scan of their own.
TEST(ProcessRulesTest, TheProgramsProcessesCarryTheTagButNotSetupOrUpdateAndAreNotItself) {
    struct Case {
        std::string name;
        platform::ProcessId pid;
        bool matches;
    };
    // The row with this pid has a name that matches in another row, so the pid alone makes it
    // false.
    const platform::ProcessId own = 500;
    const std::vector<Case> cases = {
        {"kestrix-tolvane", 10, true}, {"KESTRIX-Panel", 11, true},        {"kestrix-tolvane", own, false},
        {"kestrix-setup", 12, false},  {"Kestrix_UPDATE_2.15", 13, false}, {"kestrixsetupper", 14, false},
        {"tolvane", 15, false},        {"chromedriver", 16, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::is_program_process({c.pid, c.name, {}, {}}, "kestrix", own), c.matches) << c.name;
    }
}

// One table shared by the scan and shutdown tests. By the two rules, 2 and 3 are the drivers to
// end and 5 and 7 the other processes to end. The rest must survive: 1 is the program, 4 lacks the
// tag in its folder, 6 is a setup, and 8 has the tag only in its folder. No row has a parent set;
// tests that need a process tree add their own.
class CleanupTest : public HostTest {
protected:
    CleanupTest() {
        processes.own = 1;
        processes.processes = {
            {1, "kestrix-tolvane", {}, "/opt/kestrix"},   // the program itself
            {2, "chromedriver", {}, "/data/kestrix/d1"},  // its driver
            {3, "chromedriver", {}, "/data/kestrix/d2"},  // another of its drivers
            {4, "chromedriver", {}, "/opt/somebody"},     // someone else's driver
            {5, "kestrix-helper", {}, "/"},               // another executable of the program
            {6, "kestrix-setup", {}, "/"},                // an installer
            {7, "kestrix-helper2", {}, "/"},
            {8, "bash", {}, "/data/kestrix"},
        };
    }
};

// Pid 2 refuses to die, yet the scan goes on to 3 and prints nothing. The application scan differs
// here: it writes a line for each failure.
TEST_F(CleanupTest, TheChromeDriverScanKillsOnlyTheProgramsDriversAndSkipsFailuresSilently) {
    processes.refuse_kill = {2};
    cleanup.terminate_all_chromedrivers();
    EXPECT_EQ(processes.killed, (Pids{3}));
    EXPECT_EQ(console.text(), "");
}

// The added trees are 2 > 20 > 21 and 4 > 40. Pid 20 cannot be killed, but its child 21 still must
// be, so the descendants cannot depend on their parent's kill succeeding. The order 2, 21, 3 shows
// a driver going before its own descendants, and its whole tree before the next driver.
TEST_F(CleanupTest, EachDriverGoesWithTheBrowserBelowItButOtherDriversBrowsersStay) {
    auto child = [](platform::ProcessId pid, platform::ProcessId parent, const char* name) {
        ProcessInfo info{pid, name, {}, "/"};
        info.parent = parent;
        return info;
    };
    processes.processes.push_back(child(20, 2, "chromium"));
    processes.processes.push_back(child(21, 20, "chromium"));  // its renderer
    processes.processes.push_back(child(40, 4, "chromium"));   // under someone else's driver
    processes.refuse_kill = {20};                              // ended meanwhile
    cleanup.terminate_all_chromedrivers();
    EXPECT_TRUE(processes.children_stopped) << "no driver can start after the scan";
    EXPECT_EQ(processes.killed, (Pids{2, 21, 3}));
    // The fake keeps killed processes in its table, so pid 2 can be ended a second time once the
    // record is cleared.
    processes.killed.clear();
    cleanup.terminate_current_chromedriver(2);
    EXPECT_EQ(processes.killed, (Pids{2, 21}));
}

// Driver 50 has parent 5, which is another process of the program, so the driver scan leaves 50
// and its browser 51. Driver 60 has parent 1, which is no other copy, so it goes with its browser.
TEST_F(CleanupTest, AnotherRunningCopysDriversAreLeftToItButGoWithItInTheFullTermination) {
    auto child = [](platform::ProcessId pid, platform::ProcessId parent, const char* name, const char* folder) {
        ProcessInfo info{pid, name, {}, folder};
        info.parent = parent;
        return info;
    };
    processes.processes.push_back(child(50, 5, "chromedriver", "/tmp/kestrix-driver-a"));  // started by copy 5
    processes.processes.push_back(child(51, 50, "chromium", "/"));
    processes.processes.push_back(child(60, 1, "chromedriver", "/tmp/kestrix-driver-b"));  // its program is gone
    processes.processes.push_back(child(61, 60, "chromium", "/"));
    cleanup.terminate_all_chromedrivers();
    EXPECT_EQ(processes.killed, (Pids{2, 3, 60, 61})) << "copy 5 still bids with its browser";

    processes.killed.clear();
    // The application scan goes from 5 down to 50 and 51 before it reaches 7. Drivers 2 and 3 are
    // still in the table but are not listed, since this scan takes only drivers that belong to a
    // copy it ends.
    cleanup.terminate_all_apps();
    EXPECT_EQ(processes.killed, (Pids{5, 50, 51, 7})) << "a copy that is killed takes its drivers along";
}

TEST_F(CleanupTest, TheAppScanAnnouncesItselfSparesTheProgramAndReportsEachFailure) {
    processes.refuse_kill = {5};
    cleanup.terminate_all_apps();
    EXPECT_EQ(processes.killed, (Pids{7})) << "the scan goes on after a failure";
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"Starting the termination process", "cannot kill 5: No such process"}));
}

// A pid is not enough: the driver rule must also hold for that process. Pid 4 has the right name
// in a foreign folder, and pid 5 has the tag but is not a driver.
TEST_F(CleanupTest, TheCurrentDriverScanKillsOnlyThatDriver) {
    cleanup.terminate_current_chromedriver(3);
    EXPECT_EQ(processes.killed, (Pids{3}));
    processes.killed.clear();
    cleanup.terminate_current_chromedriver(4);  // not the program's
    cleanup.terminate_current_chromedriver(5);  // not a driver
    EXPECT_TRUE(processes.killed.empty());
}

TEST_F(CleanupTest, TheFullTerminationRunsItsStepsInOrderAndExitsWithOne) {
    // With this routing, console output reaches the page as report_output calls, so page.calls()
    // holds page calls and console text in one sequence.
    routing.write_output();
    shutdown.terminate_full_browser();
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(processes.killed, (Pids{2, 3, 5, 7})) << "drivers first, then the other processes";
    // The page hears terminateVosBrowser after the drivers and before the scan's line.
    std::vector<std::string> order;
    // Calls are reduced to one word each: the text for report_output, the function name for the
    // others. A printed line arrives as two calls, its text and then "\n".
    for (const auto& call : page.calls()) {
        order.push_back(call.function == "report_output" ? call.args[0].get<std::string>() : call.function);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"terminateVosBrowser", "Starting the termination process", "\n"}))
        << "an idle bot writes no line";
    // Each entry is the number of page calls made when a flush took place. The value 1 puts the
    // flush after terminateVosBrowser and before the scan's first line.
    EXPECT_EQ(flushed_at, std::vector<std::size_t>{1}) << "the page call leaves before anything else happens";
}

// The second argument, here {"other.html"}, does not hold back the exit. Pids 5 and 7 survive,
// unlike in the full termination.
TEST_F(CleanupTest, ClosingThePageStopsTheBotKillsTheDriversAndExitsWithOne) {
    shutdown._websocket_close("index.html", {"other.html"});
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(processes.killed, (Pids{2, 3})) << "no other process is killed";
    EXPECT_EQ(console.lines(), std::vector<std::string>{"Bot terminated successfully >> index.html"});
    EXPECT_TRUE(page.calls().empty()) << "the page is not called";
}

TEST_F(CleanupTest, APageThatConnectsAgainIsAReloadAndEndsNothing) {
    // The bot has to be started first, or the last check could not tell a bot left alone from one
    // that was stopped.
    lifecycle.app()->initiate();
    page_comes_back = true;
    shutdown._websocket_close("index.html", {});
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(processes.killed.empty());
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(lifecycle.app()->software_started_running()) << "the bot goes on as it was";
}

// A launch under way adds the "Please wait" line but blocks neither the kills nor the exit.
TEST_F(CleanupTest, ClosingThePageWhileTheBotInitiatesStillKillsTheDrivers) {
    lifecycle.app()->initiate();  // as a bot whose launch is under way
    shutdown._websocket_close("index.html", {});
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"Please wait for the bot to initiate",
                                                         "Bot terminated successfully >> index.html"}));
    EXPECT_EQ(processes.killed, (Pids{2, 3}));
    EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(CleanupTest, ATerminationSignalStopsTheBotEndsItsBrowserClosesTheWindowAndExitsWithOne) {
    lifecycle.app()->initiate();  // a launch under way: its driver goes all the same
    shutdown.end_on_signal("SIGTERM");
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{"Asked to end (SIGTERM): stopping the bot and closing its browser",
                                        "Please wait for the bot to initiate"}));
    EXPECT_EQ(processes.killed, (Pids{2, 3})) << "the drivers only";
    EXPECT_EQ(page.calls_of("terminateVosBrowser").size(), 1u);
    // One flush, made when the call count was already final, so no page call follows it.
    EXPECT_EQ(flushed_at, std::vector<std::size_t>{page.calls().size()}) << "the page call leaves before the exit";
    EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(CleanupTest, ClearingTheCacheDeletesEveryProfileAndThenTerminates) {
    const auto profiles = *folders.profiles_directory;
    std::filesystem::create_directories(profiles / "prof_writer" / "Default");
    { std::ofstream(profiles / "prof_writer" / "Default" / "Cookies") << "x"; }
    // Without write permission on the folder, an ordinary user cannot delete the file inside it.
    // The clean-up therefore has to restore the permission before it can remove the tree.
    std::filesystem::permissions(profiles / "prof_writer" / "Default",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    shutdown.clearBotCache();
    EXPECT_FALSE(std::filesystem::exists(profiles));
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(page.calls_of("terminateVosBrowser").size(), 1u);
}

// Deletion comes before every step of the termination, so its failure leaves the page, the
// processes and the exit untouched.
TEST_F(CleanupTest, ClearingAMissingCacheFailsAndLeavesTheProgramRunning) {
    std::filesystem::remove_all(*folders.profiles_directory);
    EXPECT_ANY_THROW(shutdown.clearBotCache());
    EXPECT_TRUE(exits.empty());
    EXPECT_TRUE(processes.killed.empty());
    EXPECT_TRUE(page.calls().empty());
}

}  // namespace
}  // namespace tolvane::testing
