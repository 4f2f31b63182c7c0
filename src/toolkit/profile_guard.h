// One bot per account, and no browser left behind on its profile: the lock a
// run holds in the account's profile folder for as long as it runs, and the
// ending of a browser that an earlier run, killed or crashed, left holding
// that folder. Such a browser would make every later launch on the profile
// fail, since the browser refuses a profile another instance holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_lock.h"
#include "platform/process_table.h"

namespace tolvane::toolkit {

// The lock file in each account's profile folder.
inline constexpr std::string_view kAccountLockFile = "bot.lock";

// Takes the account's lock, which the process keeps until the object goes,
// however the process ends. None when another run holds it, in this process
// or in another copy of the program. Throws std::system_error when the lock
// file cannot be made.
std::optional<platform::FileLock> lock_account(const std::filesystem::path& profile);

// The browser that holds `profile`: the process its "SingletonLock" names,
// when the lock was taken on `host_name`, the process still runs, and its
// command line names that very profile (a process id alone may have been
// given to another program since). None otherwise.
std::optional<platform::ProcessId> browser_holding(const std::filesystem::path& profile,
                                                   const platform::ProcessTable& table, std::string_view host_name);

// This machine's name, as the browser writes it into its "SingletonLock";
// empty when it cannot be read.
std::string this_host();

// Whether a running browser of this machine holds `profile`, as browser_holding finds it.
bool held_by_browser(const std::filesystem::path& profile, const platform::ProcessTable& table);

// Whether a browser's lock holds `profile`: one taken on another machine, or
// one whose process still runs here (looked up in `table`, or asked of the
// system without one). Unlike browser_holding, whatever that process is: a
// browser that was given the profile under another spelling of its path
// holds it just the same.
bool profile_in_use(const std::filesystem::path& profile, const platform::ProcessTable* table);

// Ends the browser holding `profile` together with every process below it
// and the driver that started it. Only for a caller that holds the account's
// lock: no live run of the program then owns that browser. True when one was
// ended.
bool end_stale_browser(const std::filesystem::path& profile, platform::ProcessTable& table);

}  // namespace tolvane::toolkit
