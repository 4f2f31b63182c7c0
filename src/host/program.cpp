#include "host/program.h"

#include <cstdio>
#include <exception>
#include <string>

#include "core/console.h"
#include "host/control_panel.h"
#include "host/running_copy.h"
#include "platform/process_table.h"
#include "platform/termination_signals.h"
#include "platform/user_folders.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

int run_program(const core::Settings& settings) {
    try {
        // A copy that runs already shows its window again, and this start
        // ends there, before it writes the files that copy's page relies on.
        if (const auto data = platform::application_data_folder(platform::process_user_environment())) {
            switch (show_running_copy(*data / toolkit::company_folder_name)) {
                case RunningCopy::Shown:
                    core::print("Tolvane is already running: its window was brought to the front");
                    return 0;
                case RunningCopy::NotShown:
                    core::print(
                        "Tolvane is already running, but its window could not be brought to the front: look for "
                        "it on the desktop");
                    return 0;
                case RunningCopy::None:
                    break;
            }
        }
        // First, before any thread starts: every thread inherits the mask,
        // so the termination signals reach only the watcher below.
        platform::block_termination_signals();
        platform::SystemProcessTable processes;
        ControlPanel panel(real_environment(settings, processes));
        platform::TerminationSignalWatcher watcher(
            [&panel](std::string_view request) { panel.end_on_signal(request); });
        if (panel.open_window() == LaunchOutcome::Launched) {
            panel.serve();
        }
        return 0;
    } catch (const std::exception& error) {
        // A launch error the start-up does not handle (no browser for the
        // window), or a port file that cannot be written, ends the program
        // before the window opens.
        tell_start_failure(error.what());
        return 1;
    }
}

void tell_start_failure(std::string_view message, std::chrono::milliseconds timeout) {
    const std::string line(message);
    std::fprintf(stderr, "%s\n", line.c_str());
    try {
        platform::DesktopNotifications::connect(timeout).notify("Tolvane did not start", line);
    } catch (const platform::NotificationServiceError& failure) {
        std::fprintf(stderr, "No desktop notification could say so: %s\n", failure.what());
    }
}

}  // namespace tolvane::host
