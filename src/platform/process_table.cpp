#include "platform/process_table.h"

#include <map>
#include <set>

namespace tolvane::platform {

std::vector<ProcessInfo> process_tree(const std::vector<ProcessInfo>& processes, ProcessId root) {
    // A multimap keeps the children of one parent in the list's order.
    std::multimap<ProcessId, const ProcessInfo*> children;
    const ProcessInfo* root_info = nullptr;
    for (const auto& process : processes) {
        if (process.pid == root && root_info == nullptr) {
            root_info = &process;
        }
        children.emplace(process.parent, &process);
    }
    if (root_info == nullptr) {
        return {};
    }
    std::vector<ProcessInfo> tree{*root_info};
    std::set<ProcessId> listed{root};
    // Breadth first: each listed process adds its children not listed yet.
    for (std::size_t next = 0; next < tree.size(); ++next) {
        const auto [first, last] = children.equal_range(tree[next].pid);
        for (auto child = first; child != last; ++child) {
            if (listed.insert(child->second->pid).second) {
                tree.push_back(*child->second);
            }
        }
    }
    return tree;
}

}  // namespace tolvane::platform
