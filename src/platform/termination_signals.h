// The requests to end the program that arrive as signals (SIGINT, SIGTERM,
// SIGHUP), taken off the signal machinery and handed to ordinary code on a
// thread of their own, where the program may lock, allocate and join threads
// while it shuts down.
#pragma once

#include <functional>
#include <thread>

namespace tolvane::platform {

// Blocks the termination signals in the calling thread. Called in main()
// before any other thread starts, so that every thread inherits the mask and
// the signals reach only the watcher. Throws std::system_error on failure.
void block_termination_signals();

class TerminationSignalWatcher {
public:
    using Handler = std::function<void(int signal)>;

    // Starts the thread that waits for the termination signals and calls
    // `handler` on that thread with each one's number. The signals must be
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
    void run();

    Handler m_handler;
    int m_signals = -1;  // a signalfd for the termination signals
    int m_stop = -1;     // an eventfd that tells the thread to return
    std::thread m_thread;
};

}  // namespace tolvane::platform
