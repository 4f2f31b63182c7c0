// Where a browser installs itself on this system, beyond the search path:
// on Windows, Chrome and Edge register their executables under the App
// Paths key and install into Program Files or the user's LocalAppData, and
// none of these folders is on PATH. Linux's packages put them on PATH, so
// there is nothing more to look at there.
#pragma once

#include <filesystem>
#include <vector>

namespace tolvane::platform {

enum class InstalledBrowser { Chrome, Edge };

// The browser's executables that exist, in the order a lookup should take
// them: the App Paths entry of the user (HKCU), then the machine's (HKLM),
// then the install folders (Program Files, Program Files (x86), LocalAppData).
// Empty on Linux.
std::vector<std::filesystem::path> installed_browser_paths(InstalledBrowser browser);

}  // namespace tolvane::platform
