// A process's id as the operating system numbers it, wide enough for every
// system's numbers (a pid on Linux, a DWORD on Windows).
#pragma once

#include <cstdint>

namespace tolvane::platform {

using ProcessId = std::int64_t;

}  // namespace tolvane::platform
