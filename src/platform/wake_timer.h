// A timer that any thread arms with one system call and whose expiry wakes the
// thread running a Boost.Asio io_context. Arming wakes nobody, so a thread
// that arms it often costs the waiting thread nothing until it expires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace tolvane::platform {

class WakeTimer {
public:
    // Throws std::system_error when the system gives no timer.
    explicit WakeTimer(boost::asio::io_context& io);
    ~WakeTimer();
    WakeTimer(const WakeTimer&) = delete;
    WakeTimer& operator=(const WakeTimer&) = delete;

    // From any thread, but never at the same time as close(): the timer
    // expires `delay` from now, in place of an arming that has not expired yet.
    void arm(std::chrono::nanoseconds delay);

    // On the io_context's thread: `on_expiry` runs there once, when the timer
    // expires after its latest arming; never once the timer is closed.
    void async_wait(std::function<void()> on_expiry);

    // On the io_context's thread: a wait under way ends without its function.
    void close();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace tolvane::platform
