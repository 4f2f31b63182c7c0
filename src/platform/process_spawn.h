// Starting another program as a child process, the one way the program does
// it. The child starts clean whatever this process has set up: no descriptor
// above standard error, an empty signal mask and every signal at its default
// action. It is started without a shell, and the call does not wait for it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::platform {

enum class SearchPath {
    No,   // the program is a path, relative to the child's working folder
    Yes,  // a program without "/" is looked up on the PATH, as a shell would
};

enum class StandardStreams {
    Inherited,  // the child shares this process's input, output and error
    NullInput,  // input reads /dev/null; output and error are shared
    Null,       // all three on /dev/null
    LogFile,    // input reads /dev/null; output and error go to SpawnOptions::log_file, emptied first
};

enum class ProcessGroup {
    Inherited,  // the child joins this process's group
    New,        // the child leads a group of its own, whose id is its pid
};

struct SpawnOptions {
    SearchPath search_path = SearchPath::No;
    // The child's working folder; this process's own when empty. The braces
    // let callers leave it out of a designated initializer without a warning.
    std::filesystem::path working_folder{};
    StandardStreams streams = StandardStreams::Inherited;
    ProcessGroup group = ProcessGroup::Inherited;
    // With StandardStreams::LogFile: the file, made 0600 when missing.
    std::filesystem::path log_file{};
};

// Starts `program` with `arguments` after its own name, which the child gets
// as `program` is written, and returns the child's pid once it runs the
// program. The caller owns the child and must reap it. Throws
// std::system_error carrying the errno when the child cannot be made, its
// working folder cannot be entered or the program cannot be executed.
pid_t spawn_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const SpawnOptions& options = {});

// Runs `program` (looked up on the PATH when it holds no "/") with
// `arguments`, input and error on /dev/null, and returns what it wrote to its
// standard output once that output has ended. None when it cannot be
// started, or when it is still writing after `timeout_seconds` of real time:
// it is killed then, with every process of its group. At most 64 KiB are kept.
std::optional<std::string> program_output(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments, double timeout_seconds);

// From now on the process starts no child: a start under way completes
// first, every later one throws std::system_error (ECANCELED). For the end of
// the program, so that its last scan of the process list sees every child
// there will ever be.
void stop_spawning();

}  // namespace tolvane::platform
