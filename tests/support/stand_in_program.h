// Stand-ins for the browser and its driver: executable scripts that print a
// chosen version for --version and fail at any other start, as a driver and
// a browser of different versions end up failing a start together.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tolvane::testing {

// Writes at `path` a script that prints `version_line` for --version and
// exits with status 1 for anything else.
inline void write_stand_in(const std::filesystem::path& path, const std::string& version_line) {
    std::ofstream script(path);
    script << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo '" << version_line << "'; exit 0; fi\nexit 1\n";
    script.close();
    ::chmod(path.c_str(), 0700);
}

}  // namespace tolvane::testing
