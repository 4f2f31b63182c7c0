// Real time run fast: every pause of the engine takes a hundredth of its
// length, so that the minutes of a whole bot run on threads of its own
// (launch, login, outage, renewal) pass in seconds. For tests that cannot
// step a manual clock at each of the run's many pauses.
#pragma once

#include <atomic>

#include "core/clock.h"

namespace tolvane::testing {

class FastClock final : public core::Clock {
public:
    static constexpr double kSpeed = 100.0;

    double now() override { return (core::real_clock().now() - m_start) * kSpeed; }
    void sleep(double seconds) override { core::real_clock().sleep(seconds / kSpeed); }
    bool sleep_while(double seconds, const std::atomic<bool>& keep_going) override {
        return core::real_clock().sleep_while(seconds / kSpeed, keep_going);
    }
    // A calendar that moves as fast, from the real one at the start.
    double unix_now() override { return m_calendar_at_start + now(); }

private:
    double m_start = core::real_clock().now();
    double m_calendar_at_start = core::Clock::unix_now();
};

}  // namespace tolvane::testing
