/*
 * Checks the process table against real children: the fixture copies /bin/sleep under tagged
 * names, starts the copies, and compares what the table reports with what the tests already know
 * about them. start() records a pid in m_children, and the pid leaves the list through reap() or
 * is killed and reaped at tear-down. The tree test starts nothing and gives process_tree() a
 * hand-made list. Checks that end the process they run in go through EXPECT_EXIT, which runs them
 * in a child.
 */
#include "platform/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

// Starts copies of /bin/sleep under names that carry a tag unique to this test
// run, and kills on tear-down only the children it started and has not reaped.
class ProcessTableTest : public testing::Test {
protected:
    ProcessTableTest() {
        // The pid separates runs going on at the same time, the random part separates later runs
        // that get the same pid again. Pid 4321 and 77 give "tvt4321x77".
        std::random_device random;
        m_tag = "tvt" + std::to_string(::getpid()) + "x" + std::to_string(random() % 100000);
    }

    ~ProcessTableTest() override {
        // The kernel does not give a pid away before it is reaped, so the signal cannot hit a
        // stranger, and a child that is already dead takes it without effect. The wait leaves no
        // zombie behind.
        for (pid_t child : m_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    std::filesystem::path copy_of_sleep(const std::string& name) {
        auto path = m_folder / name;
        // copy_file() throws when the target exists, so a test needs a different name for each
        // copy it makes.
        std::filesystem::copy_file("/bin/sleep", path);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    // Returns once the child runs `executable`: the pipe closes on exec, and
    // carries errno when chdir or exec fails.
    pid_t start(const std::filesystem::path& executable, const std::filesystem::path& working_directory) {
        int channel[2];
        // Without O_CLOEXEC the running sleep would keep the write end open, and the read below
        // would block until it ended.
        if (::pipe2(channel, O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe2");
        }
        pid_t child = ::fork();
        if (child < 0) {
            throw std::system_error(errno, std::generic_category(), "fork");
        }
        if (child == 0) {
            ::close(channel[0]);
            // A failed chdir skips the exec, and execl() returns only when it fails, so both
            // failures reach the lines below with errno set.
            if (::chdir(working_directory.c_str()) == 0) {
                ::execl(executable.c_str(), executable.c_str(), "1000", static_cast<char*>(nullptr));
            }
            // Saved first, because a later call may change errno. The child then leaves through
            // _exit(), so it neither runs the exit handlers it inherited from the test program nor
            // flushes its copied buffers.
            int error = errno;
            [[maybe_unused]] auto written = ::write(channel[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(channel[1]);
        // Recorded before the outcome is known, so that a child whose exec failed is reaped at
        // tear-down too. The parent's write end is closed by now; left open, it would keep the
        // read from ever seeing the end of the pipe.
        m_children.push_back(child);
        int error = 0;
        auto n = ::read(channel[0], &error, sizeof error);
        ::close(channel[0]);
        // Zero bytes mean that the pipe closed on exec; otherwise the child sent the errno that is
        // thrown here.
        if (n != 0) {
            throw std::system_error(error, std::generic_category(), "starting " + executable.string());
        }
        return child;
    }

    // Collects the exit status of a child that was killed, so it is no longer ours to clean up.
    int reap(pid_t child) {
        // The wait blocks, so the child must have been signalled before. Its pid must leave
        // m_children afterwards, because the kernel may hand it to another process, which
        // tear-down would then kill.
        int status = 0;
        ::waitpid(child, &status, 0);
        std::erase(m_children, child);
        return status;
    }

    // Returns a copy of the entry, so it can be called on a temporary list, as in
    // find(m_table.list(), child).
    static std::optional<ProcessInfo> find(const std::vector<ProcessInfo>& processes, pid_t pid) {
        auto found = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == pid; });
        return found == processes.end() ? std::nullopt : std::optional(*found);
    }

    // Sorted by pid, so that comparisons do not depend on the order in which the table lists
    // processes.
    std::vector<ProcessId> pids_named_with_tag(const std::vector<ProcessInfo>& processes) const {
        std::vector<ProcessId> pids;
        for (const auto& process : processes) {
            if (process.name.find(m_tag) != std::string::npos) {
                pids.push_back(process.pid);
            }
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }

    // Members are destroyed after the destructor's body has run, so the children are gone before
    // the folder they run from.
    test::TemporaryFolder m_folder;
    std::string m_tag;
    std::vector<pid_t> m_children;
    SystemProcessTable m_table;
};

TEST_F(ProcessTableTest, ListsEachProcessWithItsExecutableNameAndWorkingDirectory) {
    // The space in the folder's name checks that a path is reported whole.
    auto work = m_folder / ("work dir " + m_tag);
    std::filesystem::create_directory(work);
    auto first_executable = copy_of_sleep("sleep-" + m_tag + "-first");
    auto second_executable = copy_of_sleep("sleep-" + m_tag + "-second");
    pid_t first = start(first_executable, work);
    pid_t second = start(second_executable, m_folder.path());

    // One snapshot is enough: start() returns only after the exec, so both children already run
    // under their own names.
    auto processes = m_table.list();
    auto listed_first = find(processes, first);
    auto listed_second = find(processes, second);
    ASSERT_TRUE(listed_first && listed_second);
    EXPECT_EQ(listed_first->name, "sleep-" + m_tag + "-first");
    // The temporary folder may be reached through a symbolic link, while the kernel reports the
    // resolved path.
    EXPECT_EQ(listed_first->executable, std::filesystem::canonical(first_executable));
    EXPECT_EQ(listed_first->working_directory, std::filesystem::canonical(work));
    EXPECT_EQ(listed_second->name, "sleep-" + m_tag + "-second");
    EXPECT_EQ(listed_second->working_directory, std::filesystem::canonical(m_folder.path()));

    // Pids wrap around, so the second child may have the lower one. Comparing the whole vector
    // also catches an entry listed twice.
    std::vector<ProcessId> expected = {first, second};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pids_named_with_tag(processes), expected);
    EXPECT_TRUE(find(processes, m_table.own_pid())) << "the own process is listed too";
}

TEST_F(ProcessTableTest, ListsEachProcessWithItsParentAndProcessGroup) {
    // The kernel writes the command name in parentheses before the parent and
    // the group; a name holding ") " must not shift them.
    auto executable = copy_of_sleep("s) 1 (" + m_tag);
    pid_t child = start(executable, m_folder.path());

    // With the tag "tvt4321x77" the kernel's line reads like "4400 (s) 1 (tvt4321x7) S 4321 ...".
    // A parser stopping at the first ") " would take 1 for the state and "(tvt4321x7)" for the
    // parent.
    auto processes = m_table.list();
    auto listed_child = find(processes, child);
    auto listed_self = find(processes, m_table.own_pid());
    ASSERT_TRUE(listed_child && listed_self);
    EXPECT_EQ(listed_child->parent, ::getpid());
    // A forked child stays in its parent's process group, and nothing in start() moves it.
    EXPECT_EQ(listed_child->process_group, ::getpgrp());
    EXPECT_FALSE(listed_child->exited);
    EXPECT_EQ(listed_self->parent, ::getppid());
    EXPECT_EQ(listed_self->process_group, ::getpgrp());
}

TEST_F(ProcessTableTest, TellsTheArgumentsAProcessWasStartedWith) {
    const auto executable = copy_of_sleep("sleep-" + m_tag);
    const pid_t child = start(executable, m_folder.path());
    // start() passes the path as the first argument, so it is expected in front of "1000".
    EXPECT_EQ(m_table.command_line(child), (std::vector<std::string>{executable.string(), "1000"}));
    ::kill(child, SIGKILL);
    // The signal acts in its own time; reaping waits for the end, so the next lookup cannot meet a
    // child that is still dying.
    reap(child);
    EXPECT_TRUE(m_table.command_line(child).empty()) << "an ended process has none";
}

TEST(ProcessTreeTest, ListsTheRootThenEachDescendantOnce) {
    auto process = [](pid_t pid, pid_t parent) {
        ProcessInfo info;
        info.pid = pid;
        info.parent = parent;
        info.name = "p" + std::to_string(pid);
        return info;
    };
    // 1 has the children 10 and 20, 10 has 11 and 12, and 11 has 13. The
    // parent of 30 is not listed, 40 and 41 are each other's parents, and 50
    // is its own.
    const std::vector<ProcessInfo> processes = {
        process(1, 0),   process(10, 1),  process(11, 10), process(12, 10), process(20, 1),
        process(13, 11), process(30, 99), process(40, 41), process(41, 40), process(50, 50),
    };
    // The order counts: the tree is expected level by level, the root first.
    struct Case {
        pid_t root;
        std::vector<pid_t> tree;
    };
    // From root 1 come its children 10 and 20, then 11 and 12, then 13. Root 99 gives nothing
    // although 30 names it as parent, since it has no entry itself. The loops at 40, 41 and 50
    // must end with each process listed once.
    const std::vector<Case> cases = {
        {1, {1, 10, 20, 11, 12, 13}},
        {10, {10, 11, 12, 13}},
        {13, {13}},
        {30, {30}},
        {99, {}},
        {40, {40, 41}},
        {41, {41, 40}},
        {50, {50}},
    };
    for (const auto& c : cases) {
        std::vector<pid_t> pids;
        for (const auto& info : process_tree(processes, c.root)) {
            EXPECT_EQ(info.name, "p" + std::to_string(info.pid)) << "the whole entry is kept";
            pids.push_back(info.pid);
        }
        EXPECT_EQ(pids, c.tree) << "root " << c.root;
    }
}

TEST_F(ProcessTableTest, KillEndsExactlyTheProcessAsked) {
    auto executable = copy_of_sleep("sleep-" + m_tag);
    // Both run the same executable, so only the pid tells the victim from the bystander.
    pid_t victim = start(executable, m_folder.path());
    pid_t bystander = start(executable, m_folder.path());

    m_table.kill(victim);

    int status = reap(victim);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // With WNOHANG, 0 means that the child is there and has not ended; an ended one would return
    // its pid.
    EXPECT_EQ(::waitpid(bystander, nullptr, WNOHANG), 0) << "the other process must still run";
    EXPECT_EQ(pids_named_with_tag(m_table.list()), std::vector<ProcessId>{bystander});
}

TEST_F(ProcessTableTest, AProcessWhoseExecutableWasRemovedKeepsItsName) {
    auto executable = copy_of_sleep("sleep-" + m_tag + "-replaced");
    // Resolved before the removal, because canonical() needs the file to exist.
    const auto canonical = std::filesystem::canonical(executable);
    pid_t child = start(executable, m_folder.path());
    std::filesystem::remove(executable);

    auto listed = find(m_table.list(), child);
    ASSERT_TRUE(listed);
    // Linux adds " (deleted)" to the executable link of a process whose file was removed; neither
    // the name nor the path may carry it.
    EXPECT_EQ(listed->name, "sleep-" + m_tag + "-replaced");
    EXPECT_EQ(listed->executable, canonical);
}

TEST_F(ProcessTableTest, AnExitedProcessNotYetReapedIsListedAsExitedByItsShortCommandName) {
    auto executable = copy_of_sleep("sleep-" + m_tag + "-exited");
    pid_t child = start(executable, m_folder.path());
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Waits for the exit but leaves the child a zombie: its executable and
    // working directory are gone, its command name is not.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);

    auto listed = find(m_table.list(), child);
    ASSERT_TRUE(listed);
    // Linux keeps 15 characters of a command name: "sleep-tvt4321x77-exited" is listed as
    // "sleep-tvt4321x7".
    EXPECT_EQ(listed->name, executable.filename().string().substr(0, 15));
    EXPECT_TRUE(listed->exited);
    EXPECT_EQ(listed->parent, ::getpid()) << "it keeps its parent until reaped";
    EXPECT_TRUE(listed->executable.empty());
    EXPECT_TRUE(listed->working_directory.empty());
    reap(child);
}

TEST_F(ProcessTableTest, KillingAProcessThatIsNotThereIsAnError) {
    // The kernel gives out no pid above this limit, so one past it names no process.
    std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
    pid_t pid_max = 0;
    ASSERT_TRUE(pid_max_file >> pid_max);
    try {
        m_table.kill(pid_max + 1);
        // Reached only when kill() returns without throwing.
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ESRCH);
    }
}

TEST_F(ProcessTableTest, AProcessExistsUntilItIsReapedWhoeverItBelongsTo) {
    const pid_t child = start(copy_of_sleep("sleep-" + m_tag + "-exists"), m_folder.path());
    EXPECT_TRUE(process_exists(child));
    // For an ordinary user a kill() probe of process 1 fails with EPERM, which must still count as
    // existing.
    EXPECT_TRUE(process_exists(1)) << "the first process, another user's unless the test runs as root";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(process_exists(child)) << "an exited process not yet reaped";
    reap(child);
    EXPECT_FALSE(process_exists(child));
    // To kill() these name a process group and every process: never one process.
    EXPECT_FALSE(process_exists(0));
    EXPECT_FALSE(process_exists(-1));
}

TEST_F(ProcessTableTest, KillRefusesPidZeroWhichWouldNameTheOwnProcessGroup) {
    // In a session of its own the child is alone in its group, so a kill that
    // got through would end only the child, which then dies by the signal.
    EXPECT_EXIT(
        {
            ::setsid();
            try {
                // The exit code tells the outcomes apart: 0 for EINVAL, 2 for another error, 1
                // when kill() returned without one.
                SystemProcessTable().kill(0);
            } catch (const std::system_error& error) {
                ::_exit(error.code().value() == EINVAL ? 0 : 2);
            }
            ::_exit(1);
        },
        testing::ExitedWithCode(0), "");
}

// A global, because atexit() takes a function without arguments. It is set before the child is
// made, which inherits the value.
std::string g_exit_handler_marker;

// Leaves a file as its trace, since the parent cannot see changes to the child's memory.
void mark_exit_handler_run() {
    std::ofstream(g_exit_handler_marker) << "ran";
}

TEST_F(ProcessTableTest, ExitImmediatelyRunsNoExitHandlers) {
    g_exit_handler_marker = (m_folder / "exit-handler-ran").string();
    EXPECT_EXIT(
        {
            std::atexit(mark_exit_handler_run);
            exit_immediately(3);
        },
        testing::ExitedWithCode(3), "");
    // Must be checked before the second child runs, which writes the same marker.
    EXPECT_FALSE(std::filesystem::exists(g_exit_handler_marker));

    // The marker does appear when the same child leaves through exit(), so
    // its absence above means something.
    EXPECT_EXIT(
        {
            std::atexit(mark_exit_handler_run);
            std::exit(3);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_TRUE(std::filesystem::exists(g_exit_handler_marker));
}

}  // namespace
}  // namespace tolvane::platform
