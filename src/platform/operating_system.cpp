/*
 * Answers on Linux with a fixed platform name and the release uname gives, empty on failure.
 */
#include "platform/operating_system.h"

#include <sys/utsname.h>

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

}  // namespace tolvane::platform
