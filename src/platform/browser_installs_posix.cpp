#include "platform/browser_installs.h"

namespace tolvane::platform {

std::vector<std::filesystem::path> installed_browser_paths(InstalledBrowser) {
    // Debian's chromium, Google's and Microsoft's packages all install on PATH.
    return {};
}

}  // namespace tolvane::platform
