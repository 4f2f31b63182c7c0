// The control panel program. It takes no command line, environment or
// configuration file: its settings are compiled in, and it ends through the
// page's close, the full termination or a termination signal, all with
// status 1.
#include <cstdio>
#include <exception>
#include <string_view>

#include "core/console.h"
#include "core/settings.h"
#include "host/control_panel.h"
#include "host/running_copy.h"
#include "platform/process_table.h"
#include "platform/termination_signals.h"
#include "platform/user_folders.h"
#include "toolkit/data_folders.h"

int main() {
    using namespace tolvane;
    try {
        // A copy that runs already shows its window again, and this start
        // ends there, before it writes the files that copy's page relies on.
        if (const auto data = platform::application_data_folder(platform::process_user_environment())) {
            switch (host::show_running_copy(*data / toolkit::company_folder_name)) {
                case host::RunningCopy::Shown:
                    core::print("Tolvane is already running: its window was brought to the front");
                    return 0;
                case host::RunningCopy::NotShown:
                    core::print(
                        "Tolvane is already running, but its window could not be brought to the front: look for "
                        "it on the desktop");
                    return 0;
                case host::RunningCopy::None:
                    break;
            }
        }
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
