/*
 * Follows a start of the program from the port file to a running window. The port and screen size
 * become window options, the runtime's signature decides the launch mode, and launch_window tries
 * that mode and may fall back to Edge. These decisions are tested with a launcher that only
 * records, while the tests of the real launcher run small shell scripts that write down how they
 * were started. Two rules run through the window tests: the token travels in the start file and
 * stays off the command line, and two live windows do not share a profile folder.
 */
#include "host/startup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "host/error.h"
#include "platform/code_signature.h"
#include "support/captured_console.h"
#include "support/eventually.h"
#include "support/fake_process_table.h"
#include "support/temporary_folder.h"
#include "toolkit/profile_guard.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that line ends appear as they are stored. A file that cannot be opened gives
// an empty string.
std::string content_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The whole content is compared, so a trailing line end would fail the test. Writing the single
// digit "7" over a longer port also shows that no old digits remain behind it.
TEST(PortFileTest, TwoStartsLeaveOnlyTheSecondPortWithoutALineEnd) {
    test::TemporaryFolder root;
    toolkit::ToolkitFolders folders;
    folders.company_specific_directory = root.path();
    const auto first = host::generate_open_port(folders);
    const auto second = host::generate_open_port(folders);
    EXPECT_GT(first, 0);
    EXPECT_EQ(content_of(root / "last_port.txt"), std::to_string(second));
    host::save_last_port(folders, "7");
    EXPECT_EQ(content_of(root / "last_port.txt"), "7") << "the file is rewritten, not appended to";
}

// An unset folder and a folder that does not exist fail with different types: host::Error for the
// first, a filesystem error for the second. The missing folder is not created on the way.
TEST(PortFileTest, AMissingVendorFolderFailsTheStart) {
    toolkit::ToolkitFolders folders;
    EXPECT_THROW(host::generate_open_port(folders), host::Error);
    folders.company_specific_directory = "/nonexistent-tolvane-folder/x";
    EXPECT_THROW(host::save_last_port(folders, "80"), fs::filesystem_error);
}

// The width is fixed at 600, the height is 90% of the screen and the rest is split evenly above
// and below. For 1366 x 765 that gives a height of 688.5, y = (765 - 688.5) / 2 = 38.25 and x =
// 1366 - 600 = 766. x stops at 0, so a screen 480 wide gives 0 and not -120.
TEST(WindowOptionsTest, TheWindowStandsWhollyOnTheScreenAtItsTopRight) {
    struct Case {
        platform::ScreenSize screen;
        double height;
        double x;
        double y;
    };
    for (const Case& c : {Case{{1366, 765}, 688.5, 766.0, 38.25}, Case{{1920, 750}, 675.0, 1320.0, 37.5},
                          Case{{1366, 768}, 691.2, 766.0, 38.400000000000006}, Case{{600, 480}, 432.0, 0.0, 24.0},
                          Case{{640, 480}, 432.0, 40.0, 24.0}, Case{{3840, 2160}, 1944.0, 3240.0, 108.0},
                          // Narrower than the window: its left edge on the screen's, the rest off it.
                          Case{{480, 800}, 720.0, 0.0, 40.0}}) {
        const auto options = host::window_options(c.screen, 4321);
        EXPECT_EQ(options.port, 4321u);
        EXPECT_EQ(options.width, 600.0);
        EXPECT_DOUBLE_EQ(options.height, c.height) << c.screen.height;
        EXPECT_EQ(options.x, c.x) << c.screen.width;
        EXPECT_DOUBLE_EQ(options.y, c.y);
        EXPECT_EQ(options.start_page, "index.html");
        // A window 600 wide cannot fit on a narrower screen, so the right edge is checked only
        // from that width on.
        if (c.screen.width >= 600) {
            EXPECT_LE(options.x + options.width, c.screen.width) << "the right edge on the screen";
        }
        EXPECT_LE(options.y + options.height, c.screen.height) << "the bottom edge on the screen";
    }
    // 688.5 and 38.25 have exact binary forms, so plain equality holds here. Values such as 691.2
    // do not, which is why the loop compares heights and y with a tolerance.
    const auto exact = host::window_options({1366, 765}, 1);
    EXPECT_EQ(exact.height, 688.5);
    EXPECT_EQ(exact.y, 38.25);
}

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Size and position are rounded to whole pixels: 688.5 becomes 689 and 38.25 becomes 38. The space
// in the folder name is percent-encoded in the --app address, because that is a URL, but stays a
// space in --user-data-dir, which is a plain path.
TEST(WindowOptionsTest, TheAppWindowOpensItsStartFileInItsPlaceOnItsOwnProfileWithoutTheToken) {
    auto options = host::window_options({1366, 765}, 4321);
    options.token = kToken;
    const fs::path profile = "/data/Corvalis Technologies/temp/window";
    const auto arguments = host::app_window_arguments(options, profile, profile / "start.html");
    // Stops the test before the indexed reads below if there are too few arguments.
    ASSERT_GE(arguments.size(), 4u);
    EXPECT_EQ(arguments[0], "--app=file:///data/Corvalis%20Technologies/temp/window/start.html");
    EXPECT_EQ(arguments[1], "--window-size=600,689");
    EXPECT_EQ(arguments[2], "--window-position=766,38");
    EXPECT_EQ(arguments[3], "--user-data-dir=/data/Corvalis Technologies/temp/window");
    for (const auto& argument : arguments) {
        EXPECT_EQ(argument.find(kToken), std::string::npos) << "every account can read a command line: " << argument;
    }
}

// Because the command line must not carry the token, the window first opens a local file that
// forwards it to the real page. A browser does not send the fragment of an address to the server,
// so the token is not part of the page request. The file holds the token in plain text, hence the
// check that its owner alone can read and write it.
TEST(WindowOptionsTest, TheStartFileSendsTheWindowOnToThePageWithTheTokenInTheFragment) {
    test::TemporaryFolder root;
    auto options = host::window_options({1366, 765}, 4321);
    options.token = kToken;
    EXPECT_EQ(host::page_address(options), "http://localhost:4321/index.html#token=" + kToken);
    const auto file = host::write_start_file(root.path(), options);
    EXPECT_EQ(file, root / "start.html");
    // location.replace also takes the start file out of the window's history, so going back does
    // not return to it.
    EXPECT_NE(content_of(file).find("location.replace(\"http://localhost:4321/index.html#token=" + kToken + "\")"),
              std::string::npos)
        << content_of(file);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << "its owner's alone";
    // Both the port and the token change, as they can between two starts; the old token must not
    // survive in the rewritten file.
    options.port = 4322;
    options.token = std::string(64, 'f');
    host::write_start_file(root.path(), options);
    EXPECT_EQ(content_of(file).find(kToken), std::string::npos) << "the next start replaces it whole";
    EXPECT_NE(content_of(file).find("4322/index.html#token=" + options.token), std::string::npos);
}

// The steps build on one file and change one thing at a time: absent, unsigned, signed with a
// foreign key, signed with the right key, then altered. Custom is chosen only in the fourth state;
// every other state gives Chrome and no error.
TEST(LaunchModeTest, OnlyAShellRuntimeWithAValidSignatureIsStarted) {
    test::TemporaryFolder root;
    const auto keys = platform::generate_signing_keys();
    const auto other = platform::generate_signing_keys();
    const fs::path exe = root / "electron.exe";

    EXPECT_EQ(host::choose_launch_mode(exe, keys.public_key_hex), host::LaunchMode::Chrome) << "absent";
    // No path at all is treated like a path with no file.
    EXPECT_EQ(host::choose_launch_mode(std::nullopt, keys.public_key_hex), host::LaunchMode::Chrome);
    std::ofstream(exe) << "runtime";
    EXPECT_EQ(host::choose_launch_mode(exe, keys.public_key_hex), host::LaunchMode::Chrome) << "unsigned";
    platform::sign_file(exe, other.secret_key_hex);
    EXPECT_EQ(host::choose_launch_mode(exe, keys.public_key_hex), host::LaunchMode::Chrome) << "signed by another";
    // Signing again replaces the foreign signature, so the same file now passes.
    platform::sign_file(exe, keys.secret_key_hex);
    EXPECT_EQ(host::choose_launch_mode(exe, keys.public_key_hex), host::LaunchMode::Custom) << "present and signed";
    // Appending changes the content but not the signature made before it, so the two no longer
    // agree.
    std::ofstream(exe, std::ios::app) << "tampered";
    EXPECT_EQ(host::choose_launch_mode(exe, keys.public_key_hex), host::LaunchMode::Chrome) << "changed after signing";
    EXPECT_TRUE(fs::exists(exe)) << "a runtime that fails the check is left in place";
}

// Records the modes tried and fails as told.
class FakeLauncher final : public host::WindowLauncher {
public:
    // The mode is recorded before the failure is thrown, so a failed attempt still shows up in
    // tried.
    void launch(host::LaunchMode mode, const host::WindowOptions& options) override {
        tried.push_back(mode);
        last_options = options;
        if (auto it = failures.find(mode); it != failures.end()) {
            it->second();
        }
    }
    bool bring_to_front() override { return false; }
    std::vector<host::LaunchMode> tried;
    host::WindowOptions last_options;
    // A mode without an entry here launches successfully.
    std::map<host::LaunchMode, std::function<void()>> failures;
};

// The type of the exception, not its text, marks a failure of the environment and opens the way to
// the Edge fallback.
void environment_error() {
    throw std::system_error(ENOENT, std::generic_category(), "no browser");
}
// std::system_error derives from std::runtime_error, so this plain base type must be told apart
// from an environment error even though both can be caught as runtime_error.
void other_error() {
    throw std::runtime_error("the page folder is broken");
}

// The options must reach the launcher unchanged, so they are compared whole.
TEST(LaunchWindowTest, ALaunchThatWorksIsTheOnlyOneTried) {
    FakeLauncher launcher;
    const auto options = host::window_options({1366, 765}, 9);
    EXPECT_EQ(host::launch_window(launcher, host::LaunchMode::Custom, options, "linux", "6.1"),
              host::LaunchOutcome::Launched);
    EXPECT_EQ(launcher.tried, std::vector<host::LaunchMode>{host::LaunchMode::Custom});
    EXPECT_EQ(launcher.last_options, options);
}

// Both conditions must hold: "darwin" with release "10" gets no Edge because of the platform, and
// "win32" with "7" gets none because of the release. The first mode makes no difference, so each
// case runs with Custom and with Chrome.
TEST(LaunchWindowTest, AnEnvironmentErrorFallsBackToEdgeOnlyOnWindowsTenAndLater) {
    using host::LaunchMode;
    struct Case {
        std::string platform;
        std::string release;
        bool edge;
    };
    for (const Case& c : {Case{"win32", "10", true}, Case{"win64", "11", true}, Case{"win32", "7", false},
                          Case{"linux", "6.1.0-18-amd64", false}, Case{"darwin", "10", false}}) {
        for (LaunchMode first : {LaunchMode::Custom, LaunchMode::Chrome}) {
            SCOPED_TRACE(c.platform + " " + c.release + " " + std::string(host::mode_name(first)));
            FakeLauncher launcher;
            launcher.failures[first] = environment_error;
            const auto options = host::window_options({800, 600}, 9);
            if (c.edge) {
                EXPECT_EQ(host::launch_window(launcher, first, options, c.platform, c.release),
                          host::LaunchOutcome::Launched);
                EXPECT_EQ(launcher.tried, (std::vector<LaunchMode>{first, LaunchMode::Edge}));
            } else {
                // Where Edge is not an option, the launcher's own error passes through to the
                // caller.
                EXPECT_THROW(host::launch_window(launcher, first, options, c.platform, c.release), std::system_error);
                EXPECT_EQ(launcher.tried, std::vector<LaunchMode>{first});
            }
        }
    }
}

// "8.1" is not cut down to 8. That would mean an old release and let the std::system_error
// through; the unreadable release raises host::Error in its place, and so does an empty one.
TEST(LaunchWindowTest, AReleaseThatIsNotAWholeNumberEndsTheStartWithThatFailure) {
    FakeLauncher launcher;
    launcher.failures[host::LaunchMode::Chrome] = environment_error;
    EXPECT_THROW(host::launch_window(launcher, host::LaunchMode::Chrome, {}, "win32", "8.1"), host::Error);
    EXPECT_THROW(host::launch_window(launcher, host::LaunchMode::Chrome, {}, "win64", ""), host::Error);
}

// The same runtime_error from the first mode would become a console line and Abandoned. From the
// Edge attempt it goes straight to the caller.
TEST(LaunchWindowTest, AnEdgeFailureIsNotCaught) {
    FakeLauncher launcher;
    launcher.failures[host::LaunchMode::Chrome] = environment_error;
    launcher.failures[host::LaunchMode::Edge] = other_error;
    EXPECT_THROW(host::launch_window(launcher, host::LaunchMode::Chrome, {}, "win32", "10"), std::runtime_error);
}

// The platform and release would allow Edge, so it is the kind of error alone that rules the
// fallback out. The caller learns of the failure from the return value, as nothing is thrown.
TEST(LaunchWindowTest, AnyOtherFailureBecomesAConsoleLineAndEndsTheStart) {
    CapturedConsole console;
    FakeLauncher launcher;
    launcher.failures[host::LaunchMode::Custom] = other_error;
    EXPECT_EQ(host::launch_window(launcher, host::LaunchMode::Custom, {}, "win32", "10"),
              host::LaunchOutcome::Abandoned);
    EXPECT_EQ(launcher.tried, std::vector<host::LaunchMode>{host::LaunchMode::Custom}) << "no fallback";
    EXPECT_EQ(console.lines(), std::vector<std::string>{"the page folder is broken"});
}

// "google-chrome" is first in the list and its folder is first on the search path, but the file is
// not executable, so the search moves on to "chromium" in b. A full path works even with an empty
// search path, and it too must be executable. An empty name finds nothing rather than matching a
// folder.
TEST(FindFirstProgramTest, NamesAreLookedUpOnTheSearchPathAndPathsTakenAsTheyAre) {
    test::TemporaryFolder root;
    fs::create_directories(root / "a");
    fs::create_directories(root / "b");
    std::ofstream(root / "b" / "chromium") << "#!/bin/sh\n";
    fs::permissions(root / "b" / "chromium", fs::perms::owner_all);
    std::ofstream(root / "a" / "google-chrome") << "not executable";
    const std::string search = (root / "a").string() + ":" + (root / "b").string();

    EXPECT_EQ(host::find_first_program({"google-chrome", "chromium"}, search), root / "b" / "chromium");
    EXPECT_EQ(host::find_first_program({(root / "b" / "chromium").string()}, ""), root / "b" / "chromium");
    EXPECT_EQ(host::find_first_program({"", "missing"}, search), std::nullopt);
    EXPECT_EQ(host::find_first_program({(root / "a" / "google-chrome").string()}, search), std::nullopt);
}

TEST(LauncherTest, TheShellRuntimeStartsWithThePointInItsApplicationsFolder) {
    // The runtime finds its application through the manifest in the folder
    // it is started in, so that must be the application's folder, whatever
    // folder the program itself was started in.
    test::TemporaryFolder root;
    const fs::path application = root / "application";
    fs::create_directories(application);
    const fs::path exe = root / "electron.exe";
    const fs::path record = root / "started";
    // The script writes its working folder, its argument count and its first argument. It writes
    // to a ".part" file and renames it, so the record appears complete or not at all. Streaming an
    // fs::path puts it in double quotes, which the shell then reads as quoting.
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$#\" \"$1\" > " << record << ".part && mv " << record
                       << ".part " << record << "\n";
    fs::permissions(exe, fs::perms::owner_all);
    FakeProcessTable table;
    host::ProcessWindowLauncher launcher(core::Settings{}, exe, application, root.path(), table);
    launcher.launch(host::LaunchMode::Custom, {.port = 4321});
    // The runtime is a separate process that launch does not wait for, so the test polls for its
    // record.
    ASSERT_TRUE(eventually([&] { return fs::exists(record); }, 10));
    EXPECT_EQ(content_of(record), application.string() + "\n1\n.\n") << "one argument, the point; no port";
}

// Each mode has its program taken away: Custom has no runtime file, the configured Chrome path
// does not exist, and PATH is pointed at a folder with no programs in it. All three must give
// std::system_error, the type that launch_window treats as an environment error.
TEST(LauncherTest, AWindowHostThatCannotBeFoundIsAnEnvironmentError) {
    test::TemporaryFolder root;
    core::Settings settings;
    settings.chrome_binary = (root / "no-such-chromium").string();
    FakeProcessTable table;
    host::ProcessWindowLauncher launcher(settings, root / "electron.exe", root.path(), root.path(), table);
    EXPECT_THROW(launcher.launch(host::LaunchMode::Custom, {}), std::system_error) << "no runtime file";
    const auto path = ::getenv("PATH");
    ::setenv("PATH", root.path().c_str(), 1);
    EXPECT_THROW(launcher.launch(host::LaunchMode::Chrome, {}), std::system_error);
    EXPECT_THROW(launcher.launch(host::LaunchMode::Edge, {}), std::system_error);
    ::setenv("PATH", path ? path : "/usr/bin:/bin", 1);
}

// A browser that writes the arguments it was started with, one a line, to
// "arguments" in the profile folder it was given.
fs::path recording_browser(const fs::path& folder) {
    const fs::path browser = folder / "recording-chromium";
    // The loop strips the prefix from --user-data-dir to learn where to write, so the script works
    // for whichever profile the launcher picks. The rename at the end keeps the polling test from
    // reading a half-written list.
    std::ofstream(browser)
        << "#!/bin/sh\n"
           "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) dir=\"${a#--user-data-dir=}\";; esac; done\n"
           "printf '%s\\n' \"$@\" > \"$dir/arguments.part\" && mv \"$dir/arguments.part\" \"$dir/arguments\"\n";
    // The launcher starts the script directly, which needs its execute permission.
    fs::permissions(browser, fs::perms::owner_all);
    return browser;
}

// Runs the real launcher with the recording script as its browser. The temp folder and the process
// table live through the whole test, so several starts in one test see the profiles and locks that
// earlier ones left.
class WindowProfileTest : public ::testing::Test {
protected:
    WindowProfileTest() {
        fs::create_directories(temp);
        settings.chrome_binary = recording_browser(root.path()).string();
        options.token = kToken;
    }

    // Launches a window with a launcher of its own, as one start of the
    // program does, and gives the profile folder the browser was started on.
    fs::path start_window(std::unique_ptr<host::ProcessWindowLauncher>& launcher) {
        // The new launcher is built before the assignment destroys the one already held. A test
        // that wants the old launcher's profile back must therefore reset the pointer first, or
        // the old claim would still stand.
        launcher = std::make_unique<host::ProcessWindowLauncher>(settings, std::nullopt, root.path(), temp, table);
        launcher->launch(host::LaunchMode::Chrome, options);
        fs::path profile;
        EXPECT_TRUE(eventually(
            [&] {
                // Any folder may be the chosen one, so all are searched for the script's output.
                for (const auto& entry : fs::directory_iterator(temp)) {
                    if (fs::exists(entry.path() / "arguments")) {
                        profile = entry.path();
                    }
                }
                return !profile.empty();
            },
            10));
        arguments = content_of(profile / "arguments");
        // The output is removed once read; otherwise the next start would find this one's file and
        // report the wrong profile.
        fs::remove(profile / "arguments");
        return profile;
    }

    // Plain files in temp are listed as well as folders, by name and in sorted order.
    std::vector<fs::path> profiles() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp)) {
            found.push_back(entry.path().filename());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    test::TemporaryFolder root;
    // Built from root, so root has to be declared before it.
    fs::path temp = root / "temp";
    core::Settings settings;
    host::WindowOptions options = host::window_options({1366, 765}, 4321);
    FakeProcessTable table;
    std::string arguments;
};

// A launcher holds its profile for as long as it lives. The first takes "window", so the second
// gets "window-2"; after the first is reset, its next start gets "window" again. With both gone,
// the lowest name is taken once more.
TEST_F(WindowProfileTest, EveryStartReusesOneProfileAndACopyRunningBesideItTakesAnother) {
    std::unique_ptr<host::ProcessWindowLauncher> first;
    std::unique_ptr<host::ProcessWindowLauncher> second;
    EXPECT_EQ(start_window(first), temp / "window");
    EXPECT_NE(arguments.find("--user-data-dir=" + (temp / "window").string() + "\n"), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("--app=file://" + (temp / "window" / "start.html").string() + "\n"), std::string::npos)
        << arguments;
    EXPECT_EQ(arguments.find(kToken), std::string::npos) << "the token is on no command line";
    EXPECT_NE(content_of(temp / "window" / "start.html").find(kToken), std::string::npos);

    EXPECT_EQ(start_window(second), temp / "window-2") << "a copy that runs beside the first";
    first.reset();
    EXPECT_EQ(start_window(first), temp / "window") << "the first copy's, once it has ended";
    first.reset();
    second.reset();
    // Repeated starts must add no folders, which the list of exactly two profiles confirms
    // afterwards.
    for (int start = 0; start < 3; ++start) {
        EXPECT_EQ(start_window(first), temp / "window");
        first.reset();
    }
    EXPECT_EQ(profiles(), (std::vector<fs::path>{"window", "window-2"}));
}

// The launcher's own claim ends with it, so the browser left behind has to be recognised by other
// signs. Those are the lock in the profile and a live process whose arguments name that profile.
TEST_F(WindowProfileTest, AWindowThatOutlivedItsProgramKeepsItsProfile) {
    std::unique_ptr<host::ProcessWindowLauncher> launcher;
    // The profile folder must exist before a lock can be put in it, so a wrong result here ends
    // the test.
    ASSERT_EQ(start_window(launcher), temp / "window");
    launcher.reset();
    // The killed program's browser still runs on the profile: a browser
    // started there would hand its window to that one.
    fs::create_symlink(toolkit::this_host() + "-4242", temp / "window" / "SingletonLock");
    // The pid 4242 ties three things together: the lock's target, the row in the process table and
    // the arguments recorded for that row.
    table.processes = {{4242, "chromium", {}, "/"}};
    table.arguments[4242] = {"/usr/lib/chromium/chromium", "--user-data-dir=" + (temp / "window").string()};
    EXPECT_EQ(start_window(launcher), temp / "window-2");
    launcher.reset();
    // Once it has gone, the lock it left names no live browser of the profile.
    table.processes.clear();
    // The lock is still in the folder; a lock alone, without its process, does not keep a profile
    // taken.
    EXPECT_EQ(start_window(launcher), temp / "window");
}

// The folders to remove have "window-" followed by six letters or digits. "window-three" has five
// and stays. "window-a.json" has six characters after the dash, but one is a dot and it is a plain
// file. "window-Open01" fits the form and stays only because a live browser has it open.
TEST_F(WindowProfileTest, TheOneOffProfilesOfEarlierStartsGoUnlessAWindowHasOneOpen) {
    for (const char* name : {"window-Ab3xYz", "window-0q9ZzK", "window-Open01"}) {
        // The profiles are given content, so removing them takes a recursive delete.
        fs::create_directories(temp / name / "Default");
        std::ofstream(temp / name / "Default" / "History") << "x";
    }
    fs::create_symlink(toolkit::this_host() + "-4242", temp / "window-Open01" / "SingletonLock");
    table.processes = {{4242, "chromium", {}, "/"}};
    table.arguments[4242] = {"/usr/lib/chromium/chromium", "--user-data-dir=" + (temp / "window-Open01").string()};
    std::ofstream(temp / "window-a.json") << "not a profile";
    fs::create_directories(temp / "window-three");
    fs::create_directories(temp / "other");

    std::unique_ptr<host::ProcessWindowLauncher> launcher;
    EXPECT_EQ(start_window(launcher), temp / "window");
    // "window" in this list is the profile of the start itself; the two unused one-off profiles
    // are gone.
    EXPECT_EQ(profiles(), (std::vector<fs::path>{"other", "window", "window-Open01", "window-a.json", "window-three"}));
}

}  // namespace
}  // namespace tolvane::testing
