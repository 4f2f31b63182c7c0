/*
 * Supplies the search path, the candidates and the file test on Linux. A PATH that is set but
 * empty stays empty and gives a bare name no candidates; the system's default is used only when
 * PATH is unset.
 */
#include "platform/program_search.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tolvane::platform {

std::string process_search_path() {
    if (const char* path = std::getenv("PATH")) {
        return path;
    }
    // What the C library's own lookup uses then: "/bin:/usr/bin".
    std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
    if (fallback.empty()) {
        return {};
    }
    ::confstr(_CS_PATH, fallback.data(), fallback.size());
    // confstr counts the zero: "/bin:/usr/bin" needs 14 and leaves 13 characters.
    fallback.pop_back();  // the terminating zero
    return fallback;
}

std::vector<std::filesystem::path> program_candidates(const std::filesystem::path& program,
                                                      std::string_view search_path) {
    if (program.has_parent_path()) {
        return {program};
    }
    std::vector<std::filesystem::path> candidates;
    std::string_view rest = search_path;
    // For "ls", "/usr/bin::/bin" yields "/usr/bin/ls", then "/bin/ls".
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        if (!folder.empty()) {
            candidates.push_back(std::filesystem::path(folder) / program);
        }
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return candidates;
}

// Folders can carry execute permission too, so that alone would not do. A missing file gives
// false, not an exception.
bool is_executable_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace tolvane::platform
