#include "platform/wake_timer.h"

#include <windows.h>

#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "platform/windows_support.h"

namespace tolvane::platform {

// A waitable timer, which the io_context waits for like any object handle.
// A synchronization timer: the wait that it satisfies resets it, so it waits
// for the next arming.
struct WakeTimer::State {
    explicit State(boost::asio::io_context& io) : timer(io) {}
    boost::asio::windows::object_handle timer;
};

WakeTimer::WakeTimer(boost::asio::io_context& io) : m_state(std::make_unique<State>(io)) {
    HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_MODIFY_STATE | SYNCHRONIZE);
    if (timer == nullptr) {
        throw std::system_error(windows::last_error(), "cannot make a timer");
    }
    m_state->timer.assign(timer);
}

WakeTimer::~WakeTimer() = default;

void WakeTimer::arm(std::chrono::nanoseconds delay) {
    // A negative due time is relative, in 100 ns units; at least one unit,
    // as zero would be an absolute time long past (which expires at once too).
    const long long units = std::max<long long>(1, delay.count() / 100);
    LARGE_INTEGER due{};
    due.QuadPart = -units;
    ::SetWaitableTimer(m_state->timer.native_handle(), &due, 0, nullptr, nullptr, FALSE);
}

void WakeTimer::async_wait(std::function<void()> on_expiry) {
    m_state->timer.async_wait([on_expiry = std::move(on_expiry)](const boost::system::error_code& error) {
        if (!error) {
            on_expiry();
        }
    });
}

void WakeTimer::close() {
    boost::system::error_code ignored;
    m_state->timer.close(ignored);
}

}  // namespace tolvane::platform
