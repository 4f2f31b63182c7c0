// Which operating system the program runs on: the platform identifier and the
// kernel's release, which decide among the window hosts the program may try.
#pragma once

#include <string>

namespace tolvane::platform {

// "linux" on every build of this folder.
std::string platform_identifier();

// The kernel release as uname reports it, such as "6.1.0-18-amd64"; empty
// when it cannot be read.
std::string platform_release();

}  // namespace tolvane::platform
