// The requests to end the program that arrive from outside (on Linux the
// signals SIGINT, SIGTERM and SIGHUP; on Windows the console's control
// events: Ctrl+C, Ctrl+Break, the console's close, the user's log-off and the
// system's shut-down), taken off the system's machinery and
// handed to ordinary code on a thread of their own, where the program may
// lock, allocate and join threads while it shuts down.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

namespace tolvane::platform {

// Blocks the termination signals in the calling thread. Called in main()
// before any other thread starts, so that every thread inherits the mask and
// the signals reach only the watcher. Throws std::system_error on failure.
// (Where the requests are no signals, there is nothing to block.)
void block_termination_signals();

class TerminationSignalWatcher {
public:
    // `request` names what asked the program to end, as the system calls
    // it: "SIGINT", "SIGTERM" or "SIGHUP" on Linux; "CTRL_C_EVENT",
    // "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT", "CTRL_LOGOFF_EVENT" or
    // "CTRL_SHUTDOWN_EVENT" on Windows, where the last three end the process
    // a few seconds after they arrive whatever the handler does, so it has
    // that long. One watcher at a time.
    using Handler = std::function<void(std::string_view request)>;

    // Starts the thread that waits for the termination requests and calls
    // `handler` on that thread with each one. On Linux the signals must be
    // blocked in every thread (block_termination_signals()); a thread that
    // does not block them takes their default action, which ends the process
    // at once. `handler` is meant to end the process; when it returns, the
    // watcher waits for the next signal. An exception leaving it ends the
    // process through std::terminate.
    explicit TerminationSignalWatcher(Handler handler);

    // Stops and joins the thread. Must not be called from within the handler.
    ~TerminationSignalWatcher();

    TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
    TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

private:
    struct Channels;  // what the thread waits on

    void run();

    Handler m_handler;
    std::unique_ptr<Channels> m_channels;
    std::thread m_thread;
};

}  // namespace tolvane::platform
