#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include "platform/process_spawn.h"

namespace tolvane::platform {

namespace {

std::optional<ProcessId> pid_of_entry(std::string_view name) {
    ProcessId pid = 0;
    const auto* end = name.data() + name.size();
    auto [stop, error] = std::from_chars(name.data(), end, pid);
    if (name.empty() || error != std::errc() || stop != end || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

std::filesystem::path link_target(const std::filesystem::path& link) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(link, error);
    return error ? std::filesystem::path() : target;
}

// The kernel marks the executable of a process whose file was removed or
// replaced (an updated program still running) by appending " (deleted)". The
// mark is dropped so the name still matches what the process was started as;
// a file that really carries the suffix still exists and keeps it.
std::filesystem::path without_deleted_mark(const std::filesystem::path& executable) {
    constexpr std::string_view mark = " (deleted)";
    const std::string& text = executable.native();
    if (text.size() <= mark.size() || text.compare(text.size() - mark.size(), mark.size(), mark) != 0) {
        return executable;
    }
    struct stat info {};
    if (::lstat(text.c_str(), &info) == 0) {
        return executable;
    }
    return text.substr(0, text.size() - mark.size());
}

// The whole of a small file under /proc, or what was read of it before an
// error. Its process may end at any moment and a read then fails with ESRCH;
// that is no error of the caller's, only a process that is no longer there.
std::string read_proc_file(const std::filesystem::path& file) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return {};
    }
    std::string text;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::read(descriptor, piece, sizeof piece);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(piece, static_cast<std::size_t>(got));
    }
    ::close(descriptor);
    return text;
}

std::string short_command_name(const std::filesystem::path& comm_file) {
    std::string name = read_proc_file(comm_file);
    if (const auto end = name.find('\n'); end != std::string::npos) {
        name.resize(end);
    }
    return name;
}

// The state, the parent and the process group from /proc/<pid>/stat. The
// command name in parentheses comes second and may itself hold spaces and
// ")", so the fields are read after the last ")".
void read_state(const std::filesystem::path& stat_file, ProcessInfo& info) {
    const std::string stat = read_proc_file(stat_file);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return;
    }
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    ProcessId parent = 0;
    ProcessId group = 0;
    if (fields >> state >> parent >> group) {
        // "Z" is a zombie; "X", dead, is seen only for a moment before the
        // entry goes.
        info.exited = state == 'Z' || state == 'X';
        info.parent = parent;
        info.process_group = group;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::vector<ProcessInfo> SystemProcessTable::list() const {
    const std::filesystem::path proc = "/proc";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(proc.c_str()));
    if (!dir) {
        throw std::system_error(errno, std::generic_category(), "cannot read the process list in /proc");
    }
    std::vector<ProcessInfo> processes;
    while (const dirent* entry = ::readdir(dir.get())) {
        auto pid = pid_of_entry(entry->d_name);
        if (!pid) {
            continue;
        }
        const auto folder = proc / entry->d_name;
        ProcessInfo info;
        info.pid = *pid;
        info.executable = link_target(folder / "exe");
        if (!info.executable.empty()) {
            info.executable = without_deleted_mark(info.executable);
            info.name = info.executable.filename().string();
        } else {
            info.name = short_command_name(folder / "comm");
        }
        info.working_directory = link_target(folder / "cwd");
        read_state(folder / "stat", info);
        // A process that ended while its fields were read has left holes that
        // say nothing about it; it is no longer there to be matched or killed.
        std::error_code error;
        if (!std::filesystem::exists(folder, error)) {
            continue;
        }
        processes.push_back(std::move(info));
    }
    return processes;
}

void SystemProcessTable::kill(ProcessId pid) {
    if (pid <= 0) {
        // kill() reads 0 as the caller's own process group and -1 as every
        // process it may signal; neither is ever meant here.
        throw std::system_error(EINVAL, std::generic_category(), "refusing to kill process id " + std::to_string(pid));
    }
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot kill process " + std::to_string(pid));
    }
}

ProcessId SystemProcessTable::own_pid() const {
    return ::getpid();
}

void SystemProcessTable::stop_new_children() {
    stop_spawning();
}

std::vector<std::string> SystemProcessTable::command_line(ProcessId pid) const {
    // The arguments, each ended by a zero byte.
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\0', start);
        if (end == std::string::npos) {
            arguments.push_back(text.substr(start));
            break;
        }
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

bool process_exists(ProcessId pid) {
    // Signal 0 only asks whether the process could be sent one; a process of
    // another user's answers EPERM, and exists all the same.
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void exit_immediately(int status) {
    ::_exit(status);
}

}  // namespace tolvane::platform
