// Finding a program by its bare name the way a shell does: in each folder of
// the search path (PATH), in order. The one lookup of the program, whether it
// starts a child, looks for a browser or names where it looked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::platform {

// This process's search path: $PATH, or the system's default path when PATH
// is not set.
std::string process_search_path();

// Where `program` is looked for: `program` itself when it names a folder too
// ("bin/x", "/usr/bin/x"); else `program` in each folder of `search_path`
// (whose entries ":" separates on Linux, ";" on Windows), in order. An empty
// entry names no folder and is skipped, so a program is never looked for in
// whatever folder the process happens to be working in.
std::vector<std::filesystem::path> program_candidates(const std::filesystem::path& program,
                                                      std::string_view search_path);
std::vector<std::filesystem::path> program_candidates(const std::filesystem::path& program);  // on the process's

// Whether `path` is a file (or a link to one) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first of program_candidates that is an executable file; none when none is.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program, std::string_view search_path);
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program);  // on the process's

}  // namespace tolvane::platform
