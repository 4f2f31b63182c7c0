/*
 * Reads the browser's lock link in a profile folder and compares the host and process id it names
 * with this machine and its process table. Two answers come out of it: browser_holding also
 * demands a matching command line and so decides what end_stale_browser may kill, while
 * profile_in_use is content with a host and a live process id. Nothing is cached, so each answer
 * holds only for the moment of the call.
 */
#include "toolkit/profile_guard.h"

#include <charconv>
#include <exception>
#include <string>
#include <system_error>

#include "platform/operating_system.h"

namespace tolvane::toolkit {

namespace {

struct LockOwner {
    std::string host;
    platform::ProcessId pid = 0;
};

// The browser writes its lock as a symbolic link whose target is
// "<host name>-<process id>".
std::optional<LockOwner> lock_owner(const std::filesystem::path& profile) {
    // With an error code, read_symlink returns an empty path instead of throwing, so a missing
    // lock or one that is no link ends as "no owner".
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(profile / "SingletonLock", error).string();
    // Split at the last dash, since a host name may hold dashes itself: "my-pc-4321" gives host
    // "my-pc" and process id 4321.
    const auto dash = target.rfind('-');
    if (error || dash == std::string::npos) {
        return std::nullopt;
    }
    platform::ProcessId pid = 0;
    const char* end = target.data() + target.size();
    const auto [stop, failure] = std::from_chars(target.data() + dash + 1, end, pid);
    // The digits must reach the end of the target: "pc-12x" stops early, "pc-" has no digits and
    // "pc-0" names no process, so all three give no owner.
    if (failure != std::errc() || stop != end || pid <= 0) {
        return std::nullopt;
    }
    return LockOwner{target.substr(0, dash), pid};
}

std::optional<platform::ProcessId> lock_holder(const std::filesystem::path& profile, std::string_view host_name) {
    const auto owner = lock_owner(profile);
    // A process id means something only on the machine that issued it.
    if (!owner || owner->host != host_name) {
        return std::nullopt;
    }
    return owner->pid;
}

bool runs(platform::ProcessId pid, const platform::ProcessTable* table) {
    if (!table) {
        return platform::process_exists(pid);
    }
    for (const auto& process : table->list()) {
        if (process.pid == pid) {
            return !process.exited;
        }
    }
    return false;
}

}  // namespace

std::string this_host() {
    return platform::host_name();
}

std::optional<platform::FileLock> lock_account(const std::filesystem::path& profile) {
    return platform::FileLock::try_lock(profile / kAccountLockFile);
}

std::optional<platform::ProcessId> browser_holding(const std::filesystem::path& profile,
                                                   const platform::ProcessTable& table, std::string_view host_name) {
    const auto pid = lock_holder(profile, host_name);
    if (!pid) {
        return std::nullopt;
    }
    // Compared below with whole arguments, so a profile "/p/a" is not taken for "/p/ab".
    const std::string profile_argument = "--user-data-dir=" + profile.string();
    for (const auto& process : table.list()) {
        if (process.pid != *pid || process.exited) {
            continue;
        }
        for (const auto& argument : table.command_line(process.pid)) {
            if (argument == profile_argument) {
                return pid;
            }
        }
    }
    return std::nullopt;
}

bool held_by_browser(const std::filesystem::path& profile, const platform::ProcessTable& table) {
    return browser_holding(profile, table, this_host()).has_value();
}

bool profile_in_use(const std::filesystem::path& profile, const platform::ProcessTable* table) {
    const auto owner = lock_owner(profile);
    if (!owner) {
        return false;
    }
    // Whether a process of another machine still runs cannot be told from here.
    return owner->host != this_host() || runs(owner->pid, table);
}

bool end_stale_browser(const std::filesystem::path& profile, platform::ProcessTable& table) {
    const auto browser = browser_holding(profile, table, this_host());
    if (!browser) {
        return false;
    }
    // One snapshot serves both the search for the driver and the walk down the tree, so the two
    // agree on who is whose parent.
    const auto processes = table.list();
    std::vector<platform::ProcessId> doomed;
    // The driver first, so that it starts nothing more.
    for (const auto& process : processes) {
        // A parent id of 1 or less means no driver is left above the browser. Any other parent is
        // killed only if its name contains "chromedriver", which spares a shell or desktop that
        // started the browser.
        if (process.pid == *browser && process.parent > 1) {
            for (const auto& parent : processes) {
                if (parent.pid == process.parent && parent.name.find("chromedriver") != std::string::npos) {
                    doomed.push_back(parent.pid);
                }
            }
        }
    }
    for (const auto& process : platform::process_tree(processes, *browser)) {
        doomed.push_back(process.pid);
    }
    for (const platform::ProcessId pid : doomed) {
        // Caught per process, so that one failed kill does not keep the rest of the list alive.
        try {
            table.kill(pid);
        } catch (const std::system_error&) {
            // One that ended meanwhile needs no killing.
        }
    }
    return true;
}

}  // namespace tolvane::toolkit
