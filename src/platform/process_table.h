// The operating system's process list as the program's clean-up needs it: each
// process's id, executable name and path, working directory, parent, process
// group and whether it has exited, the tree of processes below one of them,
// killing one process, the own process id, and leaving the process at once.
// The interface lets tests hand in a table of their own; the Linux form reads
// /proc.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_id.h"

namespace tolvane::platform {

struct ProcessInfo {
    ProcessId pid = 0;
    // The executable's file name. When the executable cannot be read (a kernel
    // thread, an exited process not yet reaped, another user's process) this is
    // the kernel's short command name, which is cut to 15 characters.
    std::string name;
    std::filesystem::path executable;         // empty when it cannot be read
    std::filesystem::path working_directory;  // empty when it cannot be read
    // 0 when it cannot be read, and for the first process, which has none.
    ProcessId parent = 0;
    // The process group on a system that has them (Linux); 0 when it cannot
    // be read, and on a system without them.
    ProcessId process_group = 0;
    // The process has ended and waits for its parent to collect its status.
    // It holds nothing any more, yet keeps its id, parent and group until then.
    bool exited = false;
};

// The process `root` of `processes` followed by all its descendants, each once,
// parents before their children; empty when `root` is not in the list. A
// process whose parent chain loops is never listed twice.
std::vector<ProcessInfo> process_tree(const std::vector<ProcessInfo>& processes, ProcessId root);

class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Every process visible to this one. A process that ends while the list is
    // read is left out; fields that cannot be read are left empty.
    virtual std::vector<ProcessInfo> list() const = 0;

    // Ends `pid` at once, giving it no say (SIGKILL on Linux). Throws
    // std::system_error when it cannot be ended (no such process, not
    // permitted) and for an id of 0 or below, which on Linux would name a
    // whole process group rather than one process.
    virtual void kill(ProcessId pid) = 0;

    virtual ProcessId own_pid() const = 0;

    // The arguments `pid` was started with, its own name first; empty when
    // they cannot be read (an ended process, a kernel thread).
    virtual std::vector<std::string> command_line(ProcessId pid) const = 0;

    // This process starts no more children (see stop_spawning), so a list
    // read after it holds every child there will be.
    virtual void stop_new_children() = 0;
};

// The table of the running system (on Linux read from /proc).
class SystemProcessTable final : public ProcessTable {
public:
    std::vector<ProcessInfo> list() const override;
    void kill(ProcessId pid) override;
    ProcessId own_pid() const override;
    std::vector<std::string> command_line(ProcessId pid) const override;
    void stop_new_children() override;
};

// Whether a process `pid` exists on this system, whoever it belongs to; one
// that has ended but is not yet collected by its parent still does.
bool process_exists(ProcessId pid);

// Ends the process with `status` at once: no exit handlers, no destructors of
// static objects, no flushing of stdio buffers, and no other thread waited for.
[[noreturn]] void exit_immediately(int status);

}  // namespace tolvane::platform
