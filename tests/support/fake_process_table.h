// A process list the test writes, in place of the system's: kills are
// recorded, and a pid in `refuse_kill` fails as a process that ended
// meanwhile would.
#pragma once

#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process_table.h"

namespace tolvane::testing {

class FakeProcessTable final : public platform::ProcessTable {
public:
    std::vector<platform::ProcessInfo> list() const override { return processes; }
    void kill(platform::ProcessId pid) override {
        if (refuse_kill.count(pid)) {
            throw std::system_error(ESRCH, std::generic_category(), "cannot kill " + std::to_string(pid));
        }
        killed.push_back(pid);
    }
    platform::ProcessId own_pid() const override { return own; }
    std::vector<std::string> command_line(platform::ProcessId pid) const override {
        const auto found = arguments.find(pid);
        return found == arguments.end() ? std::vector<std::string>{} : found->second;
    }

    void stop_new_children() override { children_stopped = true; }

    std::vector<platform::ProcessInfo> processes;
    std::map<platform::ProcessId, std::vector<std::string>> arguments;
    std::set<platform::ProcessId> refuse_kill;
    std::vector<platform::ProcessId> killed;
    platform::ProcessId own = 1000;
    bool children_stopped = false;
};

}  // namespace tolvane::testing
