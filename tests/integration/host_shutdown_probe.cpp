// A stand-in for the program at its end, for the clean-up tests: it runs one
// shutdown procedure with the real process table, under the tag and the name
// the test gives it, and the test reads its console and its exit status.
// Usage: host_shutdown_probe full|close <tag>
#include <cstdio>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/console.h"
#include "core/settings.h"
#include "engine/browser.h"
#include "host/bot_lifecycle.h"
#include "host/process_cleanup.h"
#include "host/shutdown.h"
#include "platform/process_table.h"

int main(int argc, char** argv) {
    using namespace tolvane;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s full|close <tag>\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    core::Settings settings;
    platform::SystemProcessTable table;
    host::BotLifecycle lifecycle([&settings](std::shared_ptr<const core::Json> record) {
        return std::make_shared<engine::Browser>(settings, core::real_clock(), std::move(record));
    });
    host::ProcessCleanup cleanup(table, argv[2]);
    const toolkit::OptionalPath no_profiles;
    host::Shutdown shutdown(
        lifecycle, cleanup, [](const std::string& function, const core::Json&) { core::print("page " + function); },
        [](int status) { platform::exit_immediately(status); }, no_profiles);
    if (mode == "full") {
        shutdown.terminate_full_browser();
    } else if (mode == "close") {
        shutdown._websocket_close("index.html", {});
    }
    // Reached only when a procedure returned instead of ending the process.
    return 3;
}
