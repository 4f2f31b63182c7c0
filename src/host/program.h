// The program as its main function runs it: the start-up, the window and the
// bridge's serve loop, with the termination signals watched. A start that
// fails before the window is there is told on standard error and as a
// desktop notification, since a program started from the desktop's menu has
// neither a terminal nor, without its window, anything else to show it in.
#pragma once

#include <chrono>
#include <string_view>

#include "core/settings.h"
#include "platform/desktop_notifications.h"

namespace tolvane::host {

// The process's exit status: 0 after a start-up that ended with a console
// line of its own or a bridge that stopped serving, 1 after a failure told
// with tell_start_failure.
int run_program(const core::Settings& settings);

// Writes `message` as one line on standard error and shows it as the desktop
// notification "Tolvane did not start", waiting at most `timeout` for the
// notification service; a notification that cannot be shown adds a line
// saying why.
void tell_start_failure(std::string_view message,
                        std::chrono::milliseconds timeout = platform::k_notification_call_timeout);

}  // namespace tolvane::host
