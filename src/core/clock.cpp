#include "core/clock.h"

#include <chrono>
#include <thread>

namespace tolvane::core {

double RealClock::now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void RealClock::sleep(double seconds) {
    if (seconds > 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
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
    std::unique_lock lock(m_mutex);
    m_total_slept += seconds > 0 ? seconds : 0;
    if (seconds <= 0) {
        return;
    }
    double deadline = m_now + seconds;
    ++m_sleepers;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_now >= deadline; });
    --m_sleepers;
    m_changed.notify_all();
}

void ManualClock::advance(double seconds) {
    std::lock_guard lock(m_mutex);
    m_now += seconds;
    m_changed.notify_all();
}

std::size_t ManualClock::sleepers() {
    std::lock_guard lock(m_mutex);
    return m_sleepers;
}

bool ManualClock::wait_for_sleepers(std::size_t count, double real_timeout_seconds) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::duration<double>(real_timeout_seconds),
                              [&] { return m_sleepers >= count; });
}

double ManualClock::total_slept() {
    std::lock_guard lock(m_mutex);
    return m_total_slept;
}

}  // namespace tolvane::core
