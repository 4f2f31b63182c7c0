// Which operating system the program runs on: the platform identifier and the
// kernel's release, which decide among the window hosts the program may try;
// the machine's name and whether the program runs as root; how the browser
// is brought up to date on it; and where the running program's own file lies,
// beside which its page and the shell runtime's application are installed.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane::platform {

// "linux" on every build of this folder.
std::string platform_identifier();

// The kernel release as uname reports it, such as "6.1.0-18-amd64"; empty
// when it cannot be read.
std::string platform_release();

// This machine's name on the network, as the system gives it; empty when it
// cannot be read.
std::string host_name();

// Whether the process runs with the superuser's rights: root on Linux. Always
// false on Windows, where no account is root.
bool runs_as_root();

// How the browser that the bot drives is brought up to date: through its own
// Help menu where it updates itself (a Windows desktop), or by the system's
// packages (Linux), where those menus do not do it and a line of the
// launcher names the package instead.
enum class BrowserUpdates {
    ThroughItsHelpMenu,
    ThroughSystemPackages,
};

// ThroughSystemPackages on Linux.
BrowserUpdates browser_updates();

// The folder of the running program's executable, every link resolved, as
// /proc/self/exe names it: the same whatever folder the program was started
// in and through whatever link. Throws std::filesystem::filesystem_error when
// /proc/self/exe cannot be read.
std::filesystem::path program_folder();

}  // namespace tolvane::platform
