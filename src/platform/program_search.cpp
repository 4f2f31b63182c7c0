/*
 * Turns the platform's list of candidate paths into one answer, filling in the process's own
 * search path where the caller gives none.
 */
#include "platform/program_search.h"

namespace tolvane::platform {

std::vector<std::filesystem::path> program_candidates(const std::filesystem::path& program) {
    return program_candidates(program, process_search_path());
}

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program, std::string_view search_path) {
    for (const auto& candidate : program_candidates(program, search_path)) {
        // The order of the candidates decides: the first match hides later ones.
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_program(const std::filesystem::path& program) {
    return find_program(program, process_search_path());
}

}  // namespace tolvane::platform
