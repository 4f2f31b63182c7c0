// The control panel program. It takes no command line, environment or
// configuration file: its settings are compiled in, and it ends through the
// page's close, the full termination or a termination signal, all with
// status 1.
#include "core/settings.h"
#include "host/program.h"

int main() {
    return tolvane::host::run_program(tolvane::core::Settings::built_in());
}
