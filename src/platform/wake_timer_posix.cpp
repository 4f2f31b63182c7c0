#include "platform/wake_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace tolvane::platform {

// A timerfd, which the io_context's epoll watches like any descriptor.
struct WakeTimer::State {
    explicit State(boost::asio::io_context& io) : descriptor(io) {}
    boost::asio::posix::stream_descriptor descriptor;
};

WakeTimer::WakeTimer(boost::asio::io_context& io) : m_state(std::make_unique<State>(io)) {
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot make a timer");
    }
    m_state->descriptor.assign(timer);
}

WakeTimer::~WakeTimer() = default;

void WakeTimer::arm(std::chrono::nanoseconds delay) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
    itimerspec expiry{};
    expiry.it_value.tv_sec = static_cast<time_t>(seconds.count());
    expiry.it_value.tv_nsec = static_cast<long>((delay - seconds).count());
    // A time of zero would disarm the timer rather than let it expire at once.
    if (expiry.it_value.tv_sec <= 0 && expiry.it_value.tv_nsec <= 0) {
        expiry.it_value.tv_sec = 0;
        expiry.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(m_state->descriptor.native_handle(), 0, &expiry, nullptr);
}

void WakeTimer::async_wait(std::function<void()> on_expiry) {
    State* state = m_state.get();
    auto expired = [state, on_expiry = std::move(on_expiry)](const boost::system::error_code& error) {
        if (error) {
            return;
        }
        // Reading the expiry count makes the descriptor wait for the next
        // arming. It finds none when the timer was armed again since it
        // expired; the function then only runs early.
        std::uint64_t expiries = 0;
        [[maybe_unused]] const auto read = ::read(state->descriptor.native_handle(), &expiries, sizeof expiries);
        on_expiry();
    };
    state->descriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read, std::move(expired));
}

void WakeTimer::close() {
    boost::system::error_code ignored;
    m_state->descriptor.close(ignored);
}

}  // namespace tolvane::platform
