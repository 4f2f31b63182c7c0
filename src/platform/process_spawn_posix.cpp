#include "platform/process_spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/process_table.h"
#include "platform/program_search.h"

extern char** environ;

namespace tolvane::platform {

namespace {

// Owns the spawn attributes and file actions so every exit path frees them.
class SpawnSetup {
public:
    SpawnSetup() {
        check(posix_spawn_file_actions_init(&m_actions));
        if (const int code = posix_spawnattr_init(&m_attributes); code != 0) {
            posix_spawn_file_actions_destroy(&m_actions);
            throw std::system_error(code, std::generic_category(), "preparing a child process");
        }
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&m_attributes);
        posix_spawn_file_actions_destroy(&m_actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

    static void check(int code) {
        if (code != 0) {
            throw std::system_error(code, std::generic_category(), "preparing a child process");
        }
    }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

std::mutex& spawning_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by spawning_mutex().
bool& spawning_stopped() {
    static bool stopped = false;
    return stopped;
}

}  // namespace

void stop_spawning() {
    std::lock_guard lock(spawning_mutex());
    spawning_stopped() = true;
}

namespace {

// Adds 077 to the process's file-creation mask while it lives.
class PrivateMaskWhileSpawning {
public:
    PrivateMaskWhileSpawning() : m_previous(::umask(077)) { ::umask(m_previous | 077); }
    ~PrivateMaskWhileSpawning() { ::umask(m_previous); }
    PrivateMaskWhileSpawning(const PrivateMaskWhileSpawning&) = delete;
    PrivateMaskWhileSpawning& operator=(const PrivateMaskWhileSpawning&) = delete;

private:
    mode_t m_previous;
};

// spawn_process, with the child's standard output on `output` when that is a
// descriptor (0 or above).
pid_t spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
            const SpawnOptions& options, int output) {
    // A bare name is looked for on the PATH here, by the program's one rule,
    // rather than by the C library's, which reads an empty entry as the
    // working folder.
    std::filesystem::path executable = program;
    if (options.search_path == SearchPath::Yes && !program.has_parent_path()) {
        const auto found = find_program(program);
        if (!found) {
            throw std::system_error(ENOENT, std::generic_category(), "cannot start " + program.string());
        }
        executable = std::filesystem::absolute(*found);
    }
    SpawnSetup setup;

    // The file actions run in the child in this order, before the exec.
    if (options.streams != StandardStreams::Inherited) {
        SpawnSetup::check(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    }
    if (options.streams == StandardStreams::Null) {
        SpawnSetup::check(posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        SpawnSetup::check(posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
    }
    if (options.streams == StandardStreams::LogFile) {
        SpawnSetup::check(posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, options.log_file.c_str(),
                                                           O_WRONLY | O_CREAT | O_TRUNC, 0600));
        SpawnSetup::check(posix_spawn_file_actions_adddup2(setup.actions(), STDOUT_FILENO, STDERR_FILENO));
    }
    if (output >= 0) {
        SpawnSetup::check(posix_spawn_file_actions_adddup2(setup.actions(), output, STDOUT_FILENO));
    }
    // A child holding a copy of one of our sockets keeps that connection open
    // after we are gone, so its peer (the panel page, a server) never learns
    // that the program has ended. Whatever this process opened without
    // close-on-exec stops here.
    SpawnSetup::check(posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1));
    if (!options.working_folder.empty()) {
        SpawnSetup::check(posix_spawn_file_actions_addchdir_np(setup.actions(), options.working_folder.c_str()));
    }

    // The program blocks the termination signals in every thread and may
    // ignore others (SIGPIPE); an exec keeps both, and a child that blocks
    // SIGTERM cannot be asked to end.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t all_signals;
    sigfillset(&all_signals);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    SpawnSetup::check(posix_spawnattr_setsigmask(setup.attributes(), &no_signals));
    SpawnSetup::check(posix_spawnattr_setsigdefault(setup.attributes(), &all_signals));
    if (options.group == ProcessGroup::New) {
        // Group 0 makes the child the leader of a group named after itself.
        SpawnSetup::check(posix_spawnattr_setpgroup(setup.attributes(), 0));
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    SpawnSetup::check(posix_spawnattr_setflags(setup.attributes(), flags));

    // The argument vector goes to execve as it is; no shell ever reads it, so
    // spaces, quotes and ";" in an argument are only characters.
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    pid_t child = 0;
    std::lock_guard lock(spawning_mutex());
    if (spawning_stopped()) {
        throw std::system_error(ECANCELED, std::generic_category(),
                                "cannot start " + program.string() + ": the program is ending");
    }
    // posix_spawn has no attribute for the file-creation mask, and the child
    // takes this process's: it is tightened for the moment of the start.
    // Files that another thread of ours makes meanwhile come out stricter,
    // never looser; the mask is only ever set here.
    std::optional<PrivateMaskWhileSpawning> private_mask;
    if (options.file_mask == FileMask::Private) {
        private_mask.emplace();
    }
    // glibc waits until the child has run its exec and reports a failure of a
    // file action or of the exec itself as the result, with no child left.
    const int code = posix_spawn(&child, executable.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    if (code != 0) {
        throw std::system_error(code, std::generic_category(), "cannot start " + program.string());
    }
    return child;
}

}  // namespace

struct ChildProcess::Handle {
    pid_t pid = -1;
    bool own_group = false;  // it leads a process group whose id is its pid
    bool collected = false;  // its exit status has been collected
};

ChildProcess spawn_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const SpawnOptions& options) {
    auto handle = std::make_unique<ChildProcess::Handle>();
    handle->pid = spawn(program, arguments, options, -1);
    handle->own_group = options.group == ProcessGroup::New;
    return ChildProcess(std::move(handle));
}

ChildProcess::ChildProcess(std::unique_ptr<Handle> handle) : m_handle(std::move(handle)) {}
ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;

ProcessId ChildProcess::id() const {
    return m_handle->pid;
}

std::optional<int> ChildProcess::poll_exit() {
    if (m_handle->collected) {
        return std::nullopt;
    }
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(m_handle->pid, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == m_handle->pid) {
        m_handle->collected = true;
        return status;
    }
    // ECHILD: it is no child to collect any more.
    m_handle->collected = result < 0 && errno == ECHILD;
    return std::nullopt;
}

void ChildProcess::wait() {
    if (m_handle->collected) {
        return;
    }
    while (::waitpid(m_handle->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    m_handle->collected = true;
}

namespace {

constexpr auto k_end_poll_interval = std::chrono::milliseconds(20);

// Whether a process of `group` still runs. Members that have exited count as
// gone: they were handed to the init process when their parent ended, and
// stay in the group until it collects them, which can take more than a second.
bool group_runs(pid_t group) {
    if (::killpg(group, 0) != 0 && errno == ESRCH) {
        return false;
    }
    try {
        for (const auto& process : SystemProcessTable().list()) {
            if (process.process_group == group && !process.exited) {
                return true;
            }
        }
        return false;
    } catch (const std::system_error&) {
        // Without the process list the group counts as running, which only
        // brings the SIGKILL on at the end of the grace period.
        return true;
    }
}

}  // namespace

void ChildProcess::end_group(std::chrono::milliseconds grace) {
    // A signal to the group reaches every process the child started that
    // stayed in it; the child ended on its own would leave them running.
    // SIGTERM comes first so that they may end properly. A child that leads
    // no group of its own is signalled alone, and only until it is collected:
    // after that its id may name another process.
    const pid_t pid = m_handle->pid;
    const auto signal = [&](int number) {
        if (m_handle->own_group) {
            ::killpg(pid, number);
        } else if (!m_handle->collected) {
            ::kill(pid, number);
        }
    };
    signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        // Collected here, or it stays in the process list for the rest of
        // the program's life.
        poll_exit();
        if (m_handle->collected && (!m_handle->own_group || !group_runs(pid))) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(k_end_poll_interval);
    }
    // The group id still names this group even with the child collected: the
    // kernel hands out no process id that a live group still carries.
    signal(SIGKILL);
    wait();
}

std::optional<std::string> program_output(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments, double timeout_seconds) {
    constexpr std::size_t kept_bytes = 64 * 1024;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    pid_t child = -1;
    try {
        // A group of its own, so that a program that hands its work on to a
        // child of its own (a wrapper script) is ended whole at the time-out.
        child = spawn(program, arguments,
                      {.search_path = SearchPath::Yes, .streams = StandardStreams::Null, .group = ProcessGroup::New},
                      ends[1]);
    } catch (const std::system_error&) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    ::close(ends[1]);

    std::string output;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd readable{ends[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ended = true;  // every writer has closed its end
            break;
        }
        if (output.size() < kept_bytes) {
            output.append(buffer, std::min(static_cast<std::size_t>(n), kept_bytes - output.size()));
        }
    }
    ::close(ends[0]);
    if (!ended) {
        ::killpg(child, SIGKILL);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!ended) {
        return std::nullopt;
    }
    return output;
}

}  // namespace tolvane::platform
