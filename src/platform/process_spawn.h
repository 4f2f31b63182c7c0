// Starting another program as a child process, the one way the program does
// it. The child starts clean whatever this process has set up: it inherits no
// open file or socket but its standard streams, and on Linux it starts with an
// empty signal mask and every signal at its default action. It is started
// without a shell, and the call does not wait for it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_id.h"

namespace tolvane::platform {

enum class SearchPath {
    No,   // the program is a path, relative to the child's working folder
    Yes,  // a bare program name is looked up on the PATH (see program_search.h)
};

enum class StandardStreams {
    Inherited,  // the child shares this process's input, output and error
    NullInput,  // input reads /dev/null; output and error are shared
    Null,       // all three on /dev/null
    LogFile,    // input reads /dev/null; output and error go to SpawnOptions::log_file, emptied first
};

// A group holds a child and every process it starts, so that they can be
// ended together: on Linux a process group, on Windows a job.
enum class ProcessGroup {
    Inherited,  // the child joins this process's group
    New,        // the child leads a group of its own (on Linux, the id of the group is the child's)
};

// What the child may let others read of the files and folders it makes.
enum class FileMask {
    Inherited,  // this process's file-creation mask
    // The user's alone: files at most 0600 and folders 0700, whatever modes
    // the child asks for (on Linux the mask 077 added to this process's; on
    // Windows what is made inside a private folder takes its owner-only ACL).
    Private,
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
    FileMask file_mask = FileMask::Inherited;
};

// A child process that this process started. Letting the object go neither
// ends the child nor waits for it; an ended child that nobody waited for
// holds its entry in the system's process list until this process ends.
class ChildProcess {
public:
    struct Handle;  // the system's hold on the child
    explicit ChildProcess(std::unique_ptr<Handle> handle);
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ProcessId id() const;

    // Without waiting: the child's status as the system reports it (the wait
    // status on Linux, the exit code on Windows) once it has ended, which
    // collects it; none while it runs, and none once collected.
    std::optional<int> poll_exit();

    // Waits until the child has ended and collects it; at once when it has
    // been collected already.
    void wait();

    // Ends the group that the child leads (ProcessGroup::New): asks every
    // process of it to end, so that a browser closes its profile properly,
    // waits up to `grace` of real time for them to go, then ends at once
    // whatever is left. Returns once the child is collected. A child that
    // leads no group of its own is ended alone.
    void end_group(std::chrono::milliseconds grace);

private:
    std::unique_ptr<Handle> m_handle;
};

// Starts `program` with `arguments` after its own name, which the child gets
// as `program` is written, and returns the child once it runs the program.
// Throws std::system_error carrying the errno when the child cannot be made,
// its working folder cannot be entered or the program cannot be executed.
ChildProcess spawn_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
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
