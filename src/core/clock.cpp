/*
 * Implements real pauses by sleeping in short slices and manual ones by parking threads on a
 * condition variable until another thread moves time. The manual clock's methods share one mutex,
 * which guards its time, its calendar offset and its list of pauses. A sleeper records its pause
 * before it waits, so a test calls wait_for_pauses first and advance afterwards.
 */
#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tolvane::core {

namespace {

// How often a pause until a time of the calendar looks at it again, so that
// it ends on time after a jump.
constexpr double kCalendarLook = 1.0;

}  // namespace

double Clock::unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool Clock::sleep_until_unix(double unix_seconds, const std::atomic<bool>& keep_going) {
    // The time left is read from the calendar again for each slice, so a jump shortens or
    // lengthens the pause. With 2.5 s left and no jump the slices are about 1, 1 and 0.5 s.
    for (double left = unix_seconds - unix_now(); left > 0 && keep_going; left = unix_seconds - unix_now()) {
        sleep_while(std::min(left, kCalendarLook), keep_going);
    }
    return keep_going;
}

double RealClock::now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(double seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
}

bool RealClock::sleep_while(double seconds, const std::atomic<bool>& keep_going) {
    // Measuring against a fixed deadline keeps the oversleep of each slice from adding up.
    const double deadline = now() + seconds;
    for (double left = seconds; left > 0 && keep_going; left = deadline - now()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(left, 0.25)));
    }
    return keep_going;
}

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

double ManualClock::now() {
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualClock::sleep(double seconds) {
    if (seconds <= 0) {
        return;
    }
    std::unique_lock lock(m_mutex);
    double deadline = m_now + seconds;
    m_pauses.push_back(seconds);
    // Wakes wait_for_pauses. The deadline is already fixed here, so an advance made right after
    // counts towards this pause.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_now >= deadline; });
}

bool ManualClock::sleep_while(double seconds, const std::atomic<bool>& keep_going) {
    if (seconds <= 0) {
        return keep_going;
    }
    std::unique_lock lock(m_mutex);
    double deadline = m_now + seconds;
    m_pauses.push_back(seconds);
    m_changed.notify_all();
    while (m_now < deadline && keep_going) {
        // Nothing notifies when `keep_going` changes, so the wait is cut short to look at it
        // again.
        m_changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    return keep_going;
}

double ManualClock::unix_now() {
    std::lock_guard lock(m_mutex);
    // Started at 100 with the calendar at 1000, the offset is 900; after advance(5) and
    // jump_calendar(60) this gives 1065, while now() gives 105.
    return m_now + m_calendar_offset;
}

bool ManualClock::sleep_until_unix(double unix_seconds, const std::atomic<bool>& keep_going) {
    std::unique_lock lock(m_mutex);
    const double left = unix_seconds - (m_now + m_calendar_offset);
    if (left <= 0) {
        return keep_going;
    }
    m_pauses.push_back(left);
    m_changed.notify_all();
    while (m_now + m_calendar_offset < unix_seconds && keep_going) {
        m_changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    return keep_going;
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(m_mutex);
    m_now += seconds;
    m_changed.notify_all();
}

void ManualClock::jump_calendar(double seconds) {
    std::lock_guard lock(m_mutex);
    m_calendar_offset += seconds;
    m_changed.notify_all();
}

std::vector<double> ManualClock::pauses() {
    std::lock_guard lock(m_mutex);
    return m_pauses;
}

bool ManualClock::wait_for_pauses(std::size_t count, double real_timeout_seconds) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::duration<double>(real_timeout_seconds),
                              [&] { return m_pauses.size() >= count; });
}

}  // namespace tolvane::core
