// The two ways the program ends: the close callback, when the page's
// connection closes, and the full termination, which also closes the window
// and kills the program's other processes. Both stop the bot, kill the
// program's ChromeDrivers and exit at once with status 1. Clearing the bot
// cache deletes every browser profile first and then terminates fully.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/bot_lifecycle.h"
#include "host/page_call.h"
#include "host/process_cleanup.h"
#include "toolkit/data_folders.h"

namespace tolvane::host {

// Ends the process with `status`. The program's is platform::exit_immediately;
// a test's records the status and returns, and the procedure then returns too.
using ExitFunction = std::function<void(int status)>;

inline constexpr int kExitStatus = 1;

// Waits a moment for a page to connect again; true when one did. A page that
// reloads (F5, a renderer that crashed and came back) closes its connection
// and opens a new one, which is no reason to end the program.
using PageReturn = std::function<bool()>;

// Waits a moment for the page calls made so far to leave the program, so
// that an exit right after one does not swallow it.
using PageFlush = std::function<void()>;

class Shutdown {
public:
    // Everything referred to must outlive this. `profiles_directory` is read
    // when the cache is cleared, so the start-up may assign it later.
    Shutdown(BotLifecycle& lifecycle, ProcessCleanup& cleanup, PageCall page, ExitFunction exit,
             const toolkit::OptionalPath& profiles_directory, PageReturn page_returns = {}, PageFlush flush_page = {});

    // close_bot, the ChromeDrivers, the page's terminateVosBrowser (sent
    // before the exit, though not waited for), the program's other
    // processes, then the exit.
    void terminate_full_browser();

    // The bridge's close callback. When a page connects again within a
    // moment (a reload), nothing happens and the bot goes on. Otherwise:
    // close_bot, the ChromeDrivers, the line "Bot terminated successfully >> "
    // with `page`, then the exit. `sockets`, the connections still open, is
    // not used.
    void _websocket_close(const std::string& page, const std::vector<std::string>& sockets);

    // A request to end the program from outside (Ctrl-C in a terminal, the
    // system's shutdown): says so, stops the bot, kills the program's
    // ChromeDrivers with their browsers, asks the page to close its window,
    // then exits with status 1. `request` names the request, as the system
    // does ("SIGTERM").
    void end_on_signal(std::string_view request);

    // Deletes the profiles folder with all its content, then terminates fully.
    // A deletion that fails (a missing folder included) throws and the program
    // goes on running.
    void clearBotCache();

private:
    BotLifecycle& m_lifecycle;
    ProcessCleanup& m_cleanup;
    PageCall m_page;
    ExitFunction m_exit;
    const toolkit::OptionalPath& m_profiles_directory;
    PageReturn m_page_returns;
    PageFlush m_flush_page;
};

}  // namespace tolvane::host
