#include "platform/process_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process_table.h"
#include "support/temporary_folder.h"

namespace tolvane::platform {
namespace {

namespace fs = std::filesystem;

// A field of /proc/<pid>/status, such as "SigBlk", without its name.
std::string status_field(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return "(no " + name + ")";
}

// A signal set of /proc/<pid>/status, bit n - 1 standing for signal n.
std::uint64_t signal_set(pid_t pid, const std::string& name) {
    return std::stoull(status_field(pid, name), nullptr, 16);
}

fs::path descriptor_target(const std::string& process, int fd) {
    return fs::read_symlink("/proc/" + process + "/fd/" + std::to_string(fd));
}

// What the open descriptors of `pid` refer to ("pipe:[1234]", a file's path).
std::set<fs::path> descriptor_targets(pid_t pid) {
    std::set<fs::path> targets;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code closed_meanwhile;
        targets.insert(fs::read_symlink(entry.path(), closed_meanwhile));
    }
    return targets;
}

// The processes whose parent is this one, zombies included.
std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    for (const auto& process : SystemProcessTable().list()) {
        if (process.parent == ::getpid()) {
            children.push_back(process.pid);
        }
    }
    std::sort(children.begin(), children.end());
    return children;
}

// Whether `pid` has ended (exited, or gone altogether) within 2 s.
bool ended_within_two_seconds(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        const auto processes = SystemProcessTable().list();
        const auto it = std::find_if(processes.begin(), processes.end(),
                                     [pid](const ProcessInfo& process) { return process.pid == pid; });
        if (it == processes.end() || it->exited) {
            return true;
        }
        ::usleep(20 * 1000);
    }
    return false;
}

// Children started by a test are killed and reaped when it ends.
class ProcessSpawnTest : public testing::Test {
protected:
    ~ProcessSpawnTest() override {
        for (pid_t child : m_children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }

    pid_t spawn_sleep(const SpawnOptions& options = {}) { return keep(spawn_process("/bin/sleep", {"600"}, options)); }

    pid_t keep(const ChildProcess& child) {
        const auto pid = static_cast<pid_t>(child.id());
        m_children.push_back(pid);
        return pid;
    }

    test::TemporaryFolder m_folder;
    std::vector<pid_t> m_children;
};

TEST_F(ProcessSpawnTest, TheChildInheritsNoDescriptorNoBlockedAndNoIgnoredSignal) {
    // What this process has set up for itself: a pipe and a socket without
    // close-on-exec, SIGTERM blocked and SIGPIPE ignored.
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old_mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    const pid_t child = spawn_sleep();

    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    const std::set<fs::path> ours = {descriptor_target("self", pipe_ends[0]), descriptor_target("self", pipe_ends[1]),
                                     descriptor_target("self", socket)};
    // The child may still be in its dynamic loader, with a library of its own
    // open for a moment; only what it got from us counts.
    const auto inherited = descriptor_targets(child);
    ::close(socket);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);

    for (const auto& target : ours) {
        EXPECT_FALSE(inherited.contains(target)) << target << " reached the child";
    }
    ASSERT_EQ(signal_set(child, "SigBlk"), 0u) << "SIGTERM would not end the child";
    // glibc leaves the two signals it keeps for itself below SIGRTMIN (32 and
    // 33, bits 31 and 32) ignored in the child; the C library of the new
    // program sets them up anew, and nothing else can send them.
    const std::uint64_t reserved = (std::uint64_t{1} << 31) | (std::uint64_t{1} << 32);
    EXPECT_EQ(signal_set(child, "SigIgn") & ~reserved, 0u);
    // So the child ends on a plain SIGTERM.
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    std::erase(m_children, child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

TEST_F(ProcessSpawnTest, TheOptionsSetTheWorkingFolderStreamsAndProcessGroup) {
    const fs::path null = "/dev/null";
    // What an earlier child wrote there goes when the next starts.
    const fs::path log = fs::canonical(m_folder.path()) / "child.log";
    std::ofstream(log) << "an earlier run's messages";
    struct Case {
        std::string what;
        SpawnOptions options;
        fs::path working_folder;
        std::vector<fs::path> streams;  // input, output, error
        bool own_group;
    };
    const std::vector<Case> cases = {
        {"defaults",
         {},
         fs::current_path(),
         {descriptor_target("self", 0), descriptor_target("self", 1), descriptor_target("self", 2)},
         false},
        {"a working folder",
         {.working_folder = m_folder.path()},
         fs::canonical(m_folder.path()),
         {descriptor_target("self", 0), descriptor_target("self", 1), descriptor_target("self", 2)},
         false},
        {"input from /dev/null",
         {.streams = StandardStreams::NullInput},
         fs::current_path(),
         {null, descriptor_target("self", 1), descriptor_target("self", 2)},
         false},
        {"all streams on /dev/null", {.streams = StandardStreams::Null}, fs::current_path(), {null, null, null}, false},
        {"output and error to a log file",
         {.streams = StandardStreams::LogFile, .log_file = log},
         fs::current_path(),
         {null, log, log},
         false},
        {"a new process group",
         {.group = ProcessGroup::New},
         fs::current_path(),
         {descriptor_target("self", 0), descriptor_target("self", 1), descriptor_target("self", 2)},
         true},
    };
    for (const auto& c : cases) {
        const pid_t child = spawn_sleep(c.options);
        const std::string process = std::to_string(child);
        EXPECT_EQ(fs::read_symlink("/proc/" + process + "/cwd"), c.working_folder) << c.what;
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(descriptor_target(process, fd), c.streams[static_cast<std::size_t>(fd)])
                << c.what << ", descriptor " << fd;
        }
        EXPECT_EQ(::getpgid(child), c.own_group ? child : ::getpgrp()) << c.what;
        EXPECT_EQ(::getsid(child), ::getsid(0)) << c.what << ": the child stays in this session";
    }
    EXPECT_EQ(fs::file_size(log), 0u) << "the log file is emptied at the start";
}

TEST_F(ProcessSpawnTest, APrivateChildMakesFilesForTheUserAloneWhateverThisProcesssMask) {
    struct Case {
        mode_t own_mask;
        FileMask file_mask;
        int file_mode;
        int folder_mode;
    };
    const Case cases[] = {
        {022, FileMask::Inherited, 0644, 0755},
        {027, FileMask::Inherited, 0640, 0750},
        {022, FileMask::Private, 0600, 0700},
        {002, FileMask::Private, 0600, 0700},
        // A mask stricter than the private one stays as strict.
        {0277, FileMask::Private, 0400, 0500},
    };
    const mode_t before = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE("mask " + std::to_string(c.own_mask) + (c.file_mask == FileMask::Private ? ", private" : ""));
        const fs::path folder = m_folder / ("child-" + std::to_string(&c - cases));
        fs::create_directory(folder);
        ::umask(c.own_mask);
        // The shell makes the file 0666 and the folder 0777 less its mask,
        // as Chromium makes its profile's files.
        auto child = spawn_process("/bin/sh", {"-c", ": > file; mkdir folder"},
                                   {.working_folder = folder, .file_mask = c.file_mask});
        EXPECT_EQ(::umask(c.own_mask), c.own_mask) << "this process's mask is as it was";
        child.wait();
        EXPECT_EQ(test::mode_of(folder / "file"), c.file_mode);
        EXPECT_EQ(test::mode_of(folder / "folder"), c.folder_mode);
    }
    ::umask(before);
}

TEST_F(ProcessSpawnTest, ABareNameIsLookedUpOnThePathOnlyWhenAskedAndOtherwiseInTheWorkingFolder) {
    const pid_t searched = keep(spawn_process("sleep", {"600"}, {.search_path = SearchPath::Yes}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(searched) + "/exe").filename(), "sleep");

    fs::copy_file("/bin/sleep", m_folder / "napper");
    const pid_t local = keep(spawn_process("napper", {"600"}, {.working_folder = m_folder.path()}));
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(local) + "/exe"), fs::canonical(m_folder / "napper"));
}

TEST_F(ProcessSpawnTest, AChildThatCannotStartIsAnErrorWithItsErrnoAndLeavesNoProcess) {
    std::ofstream(m_folder / "not-executable") << "#!/bin/sh\n";
    const std::string missing_name = "tolvane-no-such-program-" + std::to_string(::getpid());
    struct Case {
        std::string what;
        fs::path program;
        SpawnOptions options;
        int error;
    };
    const std::vector<Case> cases = {
        {"a missing program", m_folder / "missing", {}, ENOENT},
        {"a name on no PATH folder", missing_name, {.search_path = SearchPath::Yes}, ENOENT},
        {"a bare name not in the working folder", "sleep", {.working_folder = m_folder.path()}, ENOENT},
        {"a file that is not executable", m_folder / "not-executable", {}, EACCES},
        {"a missing working folder", "/bin/sleep", {.working_folder = m_folder / "absent"}, ENOENT},
    };
    const auto children_before = own_children();
    for (const auto& c : cases) {
        try {
            keep(spawn_process(c.program, {"600"}, c.options));
            ADD_FAILURE() << c.what << ": started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error) << c.what << ": " << error.what();
        }
    }
    EXPECT_EQ(own_children(), children_before) << "a failed child is left behind, running or to reap";
}

TEST_F(ProcessSpawnTest, ProgramOutputIsWhatTheProgramWroteOrNoneWhenItCannotStartOrHangs) {
    const auto script = m_folder.path() / "script";
    auto write_script = [&](const std::string& body) {
        std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(script, fs::perms::owner_all);
    };
    const auto children_before = own_children();

    // Only standard output counts; the arguments arrive as they are.
    write_script("echo \"out $1\"; echo err >&2; exit 3");
    EXPECT_EQ(program_output(script, {"a b;c"}, 5.0), std::optional<std::string>("out a b;c\n"));
    EXPECT_EQ(program_output(m_folder.path() / "missing", {}, 5.0), std::nullopt);
    // A bare name is looked up on the PATH.
    EXPECT_EQ(program_output("echo", {"found"}, 5.0), std::optional<std::string>("found\n"));

    // A program that writes part and then hangs, with a child of its own
    // holding the output too: both end at the time-out.
    const auto pid_file = m_folder.path() / "grandchild";
    write_script("sleep 600 & echo $! > '" + pid_file.string() + "'; echo partial; wait");
    EXPECT_EQ(program_output(script, {}, 0.5), std::nullopt);
    EXPECT_EQ(own_children(), children_before) << "the program is left running or unreaped";
    pid_t grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ended_within_two_seconds(grandchild));
}

TEST_F(ProcessSpawnTest, PollingAChildGivesItsStatusOnceItHasEndedAndCollectsIt) {
    ChildProcess running = spawn_process("/bin/sleep", {"600"});
    keep(running);
    EXPECT_EQ(running.poll_exit(), std::nullopt);

    ChildProcess ending = spawn_process("/bin/sh", {"-c", "exit 3"});
    std::optional<int> status;
    for (int i = 0; i < 250 && !status; ++i) {
        status = ending.poll_exit();
        ::usleep(20 * 1000);
    }
    ASSERT_TRUE(status) << "the child never ended";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << "status " << *status;
    EXPECT_EQ(ending.poll_exit(), std::nullopt) << "collected once only";
    const auto children = own_children();
    EXPECT_FALSE(std::count(children.begin(), children.end(), ending.id())) << "left to be reaped";
    ending.wait();  // at once, since it is collected
}

TEST_F(ProcessSpawnTest, EndingAGroupEndsEveryMemberAndCollectsTheChild) {
    // Each script writes the id of the member that must end too (its own, or
    // a child's) to the file in $1, then waits.
    struct Case {
        std::string what;
        std::string script;
        ProcessGroup group;
    };
    const std::vector<Case> cases = {
        {"a group that ends when asked", "echo $$ > \"$1\"; exec sleep 600", ProcessGroup::New},
        {"a member that ignores the request", "(trap '' TERM; exec sleep 600) & echo $! > \"$1\"; wait",
         ProcessGroup::New},
        {"a leader that ignores the request", "trap '' TERM; sleep 600 & echo $! > \"$1\"; wait", ProcessGroup::New},
        {"a child in this process's group, ended alone", "echo $$ > \"$1\"; exec sleep 600", ProcessGroup::Inherited},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto member_file = m_folder / "member";
        fs::remove(member_file);
        ChildProcess child = spawn_process("/bin/sh", {"-c", c.script, "sh", member_file.string()}, {.group = c.group});
        const pid_t leader = keep(child);
        pid_t member = 0;
        for (int i = 0; i < 250 && member == 0; ++i) {
            ::usleep(20 * 1000);
            std::ifstream(member_file) >> member;
        }
        ASSERT_GT(member, 0) << "the script never wrote its member";

        child.end_group(std::chrono::milliseconds(200));
        std::erase(m_children, leader);

        const auto children = own_children();
        EXPECT_FALSE(std::count(children.begin(), children.end(), leader)) << "the child is left running or unreaped";
        EXPECT_TRUE(ended_within_two_seconds(member)) << "a member outlived the group's end";
    }
}

TEST_F(ProcessSpawnTest, OnceSpawningHasStoppedNoChildStarts) {
    // In a child of its own: the test runner must go on spawning.
    const pid_t probe = ::fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        stop_spawning();
        try {
            spawn_process("/bin/true", {});
        } catch (const std::system_error& error) {
            ::_exit(error.code().value() == ECANCELED ? 0 : 2);
        }
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(probe, &status, 0), probe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: another error, 3: the child started";
}

}  // namespace
}  // namespace tolvane::platform
