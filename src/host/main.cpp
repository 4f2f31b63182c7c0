// The control panel program. It takes no command line, environment or
// configuration file: its settings are compiled in, and it ends through the
// page's close, the full termination or a termination signal, all with
// status 1.
#include <cstdio>
#include <exception>
#include <string_view>

#include "core/settings.h"
#include "host/control_panel.h"
#include "platform/process_table.h"
#include "platform/termination_signals.h"

int main() {
    using namespace tolvane;
    try {
        // First, before any thread starts: every thread inherits the mask,
        // so the termination signals reach only the watcher below.
        platform::block_termination_signals();
        platform::SystemProcessTable processes;
        host::ControlPanel panel(host::real_environment(core::Settings::built_in(), processes));
        platform::TerminationSignalWatcher watcher(
            [&panel](std::string_view request) { panel.end_on_signal(request); });
        if (panel.open_window() == host::LaunchOutcome::Launched) {
            panel.serve();
        }
        return 0;
    } catch (const std::exception& error) {
        // A launch error the start-up does not handle, or a port file that
        // cannot be written, ends the program before the window opens.
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
