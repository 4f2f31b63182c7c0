// The program as its main function runs it, with a browser setting that
// names no program: the start the test of a desktop without a browser makes,
// with a PATH on which none of the other browsers is either.
#include "core/settings.h"
#include "host/program.h"

int main() {
    auto settings = tolvane::core::Settings::built_in();
    settings.chrome_binary = "no-such-browser";
    return tolvane::host::run_program(settings);
}
