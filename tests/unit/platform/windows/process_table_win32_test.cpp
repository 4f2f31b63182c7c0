/*
 * Compares the system's process table with two processes whose details are known: a child started
 * for the purpose and the test program itself. The find helper picks one process out of a fresh
 * listing, so each look shows the state at that moment. Ids that stand for no ordinary process
 * must be refused.
 */
#include "platform/process_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/process_spawn.h"
#include "support/temporary_folder.h"
#include "unit/platform/windows/windows_forms_test.h"

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;

// Returns a copy, as the callers pass a temporary list that is gone after the statement.
std::optional<ProcessInfo> find(const std::vector<ProcessInfo>& processes, ProcessId pid) {
    const auto found = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == pid; });
    return found == processes.end() ? std::nullopt : std::optional(*found);
}

TEST(ProcessTableOnWindows, AChildIsListedWithItsNameFolderParentAndArguments) {
    test::TemporaryFolder folder;
    SystemProcessTable table;
    auto child = spawn_process(test::test_child(), {"sleep", "60000", "two words"},
                               {.working_folder = folder.path(), .group = ProcessGroup::New});
    // The child's runtime sets its parameters up before it runs; a moment
    // after its start they are there.
    std::optional<ProcessInfo> info;
    // Waits for the working folder to be filled in, for about two seconds at most (100 times 20
    // ms).
    for (int i = 0; i < 100; ++i) {
        info = find(table.list(), child.id());
        if (info && !info->working_directory.empty()) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "test_child.exe");
    // Asks whether both paths lead to the same file, so a different spelling does no harm.
    EXPECT_TRUE(std::filesystem::equivalent(info->executable, test::test_child()));
    EXPECT_EQ(info->working_directory, folder.path());
    EXPECT_EQ(info->parent, table.own_pid());
    EXPECT_FALSE(info->exited);
    // The program's own path is the first element, and "two words" must stay one argument.
    EXPECT_EQ(table.command_line(child.id()),
              (std::vector<std::string>{test::test_child().string(), "sleep", "60000", "two words"}));

    table.kill(child.id());
    child.wait();
    // Either outcome will do: gone from the list, or still listed but marked as exited.
    const auto after = find(table.list(), child.id());
    EXPECT_TRUE(!after || after->exited) << "still running after the kill";
}

TEST(ProcessTableOnWindows, TheOwnProcessIsListedAndBadIdsAreRefused) {
    SystemProcessTable table;
    const auto own = find(table.list(), table.own_pid());
    ASSERT_TRUE(own.has_value());
    // The file name of the test program itself: renaming the program means changing this line.
    EXPECT_EQ(own->name, "platform_test.exe");
    EXPECT_EQ(own->working_directory, std::filesystem::current_path());
    EXPECT_TRUE(process_exists(table.own_pid()));
    EXPECT_FALSE(process_exists(0));
    for (const ProcessId pid : {ProcessId{0}, ProcessId{-1}}) {
        EXPECT_THROW(table.kill(pid), std::system_error);
    }
    // Unlike a kill, asking for the command line of such an id yields an empty list, not an
    // exception.
    EXPECT_TRUE(table.command_line(0).empty());
}

}  // namespace
}  // namespace tolvane::platform
