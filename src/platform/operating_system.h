// Which operating system the program runs on: the platform identifier and the
// kernel's release, which decide among the window hosts the program may try;
// the machine's name and whether the program runs as root; how the browser
// is brought up to date on it; and where the running program's own file lies,
// beside which its page and the shell runtime's application are installed.
#pragma once

#include <filesystem>
#include <string>

namespace tolvane::platform {

// "linux" on Linux; "win32" on Windows, as its 64-bit programs name their
// platform too.
std::string platform_identifier();

// Linux: the kernel release as uname reports it, such as "6.1.0-18-amd64".
// Windows: the release's name as a number, "10" or "11" (from the build
// number, as Windows 11 still reports version 10.0), "8.1", "8", "7", from
// the version RtlGetVersion reports, which no compatibility setting alters.
// Empty when it cannot be read.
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

// ThroughSystemPackages on Linux, ThroughItsHelpMenu on Windows.
BrowserUpdates browser_updates();

// The folder of the running program's executable, every link resolved, as
// /proc/self/exe (Windows: the module's file name) names it: the same
// whatever folder the program was started in and through whatever link.
// Throws std::filesystem::filesystem_error when it cannot be read.
std::filesystem::path program_folder();

}  // namespace tolvane::platform
