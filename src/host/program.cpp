#include "host/program.h"

#include <cstdio>
#include <exception>
#include <string>

#include "host/control_panel.h"
#include "platform/process_table.h"
#include "platform/termination_signals.h"

namespace tolvane::host {

int run_program(const core::Settings& settings) {
    try {
        // First, before any thread starts: every thread inherits the mask,
        // so the termination signals reach only the watcher below.
        platform::block_termination_signals();
        platform::LinuxProcessTable processes;
        ControlPanel panel(real_environment(settings, processes));
        platform::TerminationSignalWatcher watcher([&panel](int signal) { panel.end_on_signal(signal); });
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
