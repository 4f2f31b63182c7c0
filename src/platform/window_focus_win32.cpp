#include "platform/window_focus.h"

#include <windows.h>

#include <vector>

namespace tolvane::platform {

int bring_windows_to_front(ProcessId process) {
    struct Search {
        DWORD process;
        std::vector<HWND> found;
    } search{static_cast<DWORD>(process), {}};
    // The visible top-level windows of the process that no other window owns:
    // the ones its task bar button stands for.
    ::EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            auto* s = reinterpret_cast<Search*>(parameter);
            DWORD owner = 0;
            ::GetWindowThreadProcessId(window, &owner);
            if (owner == s->process && ::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == nullptr) {
                s->found.push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    for (HWND window : search.found) {
        if (::IsIconic(window)) {
            ::ShowWindow(window, SW_RESTORE);
        }
        ::SetForegroundWindow(window);
    }
    return static_cast<int>(search.found.size());
}

}  // namespace tolvane::platform
