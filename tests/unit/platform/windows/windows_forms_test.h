// What the Windows platform tests share: the test child's path, beside the
// test program.
#pragma once

#include <filesystem>

#include "platform/operating_system.h"

namespace tolvane::test {

inline std::filesystem::path test_child() {
    return platform::program_folder() / "test_child.exe";
}

}  // namespace tolvane::test
