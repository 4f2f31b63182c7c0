/*
 * Starts the helper program test_child in its various modes and checks what spawn_process and
 * program_output make of it: arguments, working folder, log file, exit code, process groups and
 * time limits. Results come back as captured output, or through files in a temporary folder that
 * content reads. Where a test must see a process end that it did not start itself, the helper
 * writes that process's id to a file and ends_within watches it.
 */
#include "platform/process_spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_table.h"
#include "support/temporary_folder.h"
#include "unit/platform/windows/windows_forms_test.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// A file that does not exist yet reads as empty, which lets a test poll for it.
std::string content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks before it checks the clock, so a process already gone counts as ended even when the time
// is up.
bool ends_within(ProcessId pid, std::chrono::milliseconds time) {
    const auto deadline = std::chrono::steady_clock::now() + time;
    while (process_exists(pid)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(ProcessSpawnOnWindows, EveryArgumentArrivesAsItWasGiven) {
    // The command line is one text on Windows: each of these must be quoted
    // so that the child's runtime splits it back exactly.
    const std::vector<std::string> arguments = {"plain",
                                                "two words",
                                                "",
                                                "\"quoted\"",
                                                "back\\slash",
                                                "trailing\\",
                                                "trailing space\\",
                                                "a\\\"b",
                                                "tab\there",
                                                "semi;colon & pipe | percent %PATH%",
                                                "\xc3\xa4\xc3\xb6 unicode"};
    // The mode comes first; the child prints what follows it.
    std::vector<std::string> echo = {"echo"};
    echo.insert(echo.end(), arguments.begin(), arguments.end());
    const auto output = program_output(test::test_child(), echo, 30);
    ASSERT_TRUE(output.has_value());
    std::string expected;
    for (const auto& argument : arguments) {
        expected += argument + "\n";
    }
    // The child writes through its C runtime in text mode.
    std::string got = *output;
    // Drops the carriage return and keeps the line feed: "a\r\nb" becomes "a\nb". Each pass
    // removes one pair, so the search ends.
    for (std::size_t at; (at = got.find("\r\n")) != std::string::npos;) {
        got.erase(at, 1);
    }
    EXPECT_EQ(got, expected);
}

TEST(ProcessSpawnOnWindows, TheChildWorksInItsFolderAndWritesItsLog) {
    test::TemporaryFolder folder;
    auto child = spawn_process(
        test::test_child(), {"folder"},
        {.working_folder = folder.path(), .streams = StandardStreams::LogFile, .log_file = folder / "folder.log"});
    child.wait();
    // The child prints the path without a line end, so the whole file is the path.
    EXPECT_EQ(std::filesystem::path(content(folder / "folder.log")), folder.path());

    // The old text must be gone afterwards: the log is started anew, not added to.
    std::ofstream(folder / "streams.log") << "what was there before";
    auto streams = spawn_process(test::test_child(), {"streams"},
                                 {.streams = StandardStreams::LogFile, .log_file = folder / "streams.log"});
    streams.wait();
    // Both streams share one file. The order is fixed because the child flushes its output before
    // it writes the error.
    EXPECT_EQ(content(folder / "streams.log"), "out\r\nerr\r\n");
    // The wait has already taken the exit, so there is none left to report.
    EXPECT_FALSE(streams.poll_exit().has_value()) << "collected twice";
}

TEST(ProcessSpawnOnWindows, TheExitCodeIsReportedOnceAndAMissingProgramThrows) {
    // The child knows no such mode and returns 2.
    auto child = spawn_process(test::test_child(), {"unknown mode"});
    std::optional<int> status;
    // Polls for about five seconds at most, 500 times 10 ms, and stops at the first status.
    for (int i = 0; i < 500 && !status; ++i) {
        status = child.poll_exit();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(status, 2);
    EXPECT_FALSE(child.poll_exit().has_value());
    try {
        // A bare name, to be looked up on the search path; the other missing program below is
        // given by its full path.
        spawn_process("no-such-program-here", {}, {.search_path = SearchPath::Yes});
        FAIL() << "started";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_THROW(spawn_process(test::test_child().parent_path() / "missing.exe", {}), std::system_error);
}

TEST(ProcessSpawnOnWindows, EndingTheGroupEndsWhatTheChildStarted) {
    test::TemporaryFolder folder;
    // The child starts a grandchild in its own group (the job), then sleeps;
    // ending the child's group must end both.
    auto child = spawn_process(test::test_child(), {"family", (folder / "pid").string()}, {.group = ProcessGroup::New});
    std::string text;
    // Allows up to ten seconds, 500 times 20 ms. The child writes the id after the start, so a
    // text here means that the grandchild was started.
    for (int i = 0; i < 500 && text.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        text = content(folder / "pid");
    }
    ASSERT_FALSE(text.empty());
    const ProcessId grandchild = std::stoll(text);
    ASSERT_TRUE(process_exists(grandchild));
    const auto started = std::chrono::steady_clock::now();
    child.end_group(200ms);
    // Both processes would sleep for a minute if left alone, so an end within seconds is the work
    // of end_group.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(ends_within(child.id(), 5s));
    EXPECT_TRUE(ends_within(grandchild, 5s));
}

TEST(ProcessSpawnOnWindows, AGroupEndsWhenTheProcessHoldingItEndsHoweverItEnds) {
    // The child starts a grandchild in a group of its own and ends at once,
    // as a crash would, without ending it: the grandchild's job goes with
    // the child's last handle, and the grandchild with it.
    test::TemporaryFolder folder;
    // No group is asked for here, so the test holds nothing that could end the grandchild itself.
    auto child = spawn_process(test::test_child(), {"grandchild", (folder / "pid").string()});
    // The child closes the file before it ends, so after this the id can be read without polling.
    child.wait();
    EXPECT_EQ(child.poll_exit(), std::nullopt);
    const auto text = content(folder / "pid");
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(ends_within(std::stoll(text), 10s)) << "the grandchild outlived the program that started it";
}

TEST(ProcessSpawnOnWindows, ProgramOutputEndsAProgramThatRunsPastItsTime) {
    const auto started = std::chrono::steady_clock::now();
    // The child would sleep for a minute; the ten seconds below tell a program cut short from one
    // waited for.
    EXPECT_FALSE(program_output(test::test_child(), {"sleep", "60000"}, 0.5).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // A program that cannot be started gives no output here, where spawn_process throws.
    EXPECT_FALSE(program_output("no-such-program-here", {}, 5).has_value());
}

}  // namespace
}  // namespace tolvane::platform
