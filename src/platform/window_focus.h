// Bringing a window of another process to the front of the desktop, as a
// second start of the program does with the first one's window. On Windows
// each visible top-level window of the process is shown again when minimised
// and brought to the foreground, which Windows allows a program the user has
// just started. On the X
// display the top-level windows that the process shows (by their _NET_WM_PID)
// are raised, shown again when minimised, and given the input focus: through
// the window manager when one runs (its _NET_ACTIVE_WINDOW request, as a
// task bar sends it), directly when none does.
#pragma once

#include <optional>
#include <string>

#include "platform/process_id.h"

namespace tolvane::platform {

// On the display named by $DISPLAY (on Windows, the desktop's).
int bring_windows_to_front(ProcessId process);

#if !defined(_WIN32)

// The number of windows of `process` brought forward on the display
// `display_name` (such as ":0"): 0 when the process shows none, or there is
// no display to reach (a name that is absent or empty included).
int bring_windows_to_front(ProcessId process, const std::optional<std::string>& display_name);
#endif

}  // namespace tolvane::platform
