#include "platform/operating_system.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace tolvane::platform {

std::string platform_identifier() {
    return "linux";
}

std::string platform_release() {
    utsname names{};
    if (::uname(&names) != 0) {
        return {};
    }
    return names.release;
}

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

bool runs_as_root() {
    return ::geteuid() == 0;
}

BrowserUpdates browser_updates() {
    return BrowserUpdates::ThroughSystemPackages;
}

std::filesystem::path program_folder() {
    // The kernel keeps the link to the file it executed, so a program started
    // through /usr/bin's link, or from a launcher's home folder, finds its
    // real folder.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

}  // namespace tolvane::platform
