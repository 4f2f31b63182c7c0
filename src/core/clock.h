// Time for the engine: every pause of the bot, the controller and the driver's
// waits goes through a Clock, so tests can run the 20 s, 60 s and 500 s rules
// on a ManualClock in milliseconds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tolvane::core {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since an arbitrary fixed point; never goes backwards.
    virtual double now() = 0;
    // Blocks the calling thread for `seconds`; zero or less returns at once.
    virtual void sleep(double seconds) = 0;
};

class RealClock final : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
};

// A clock that only moves when a test advances it. `sleep` blocks until the
// time has been advanced past the sleeper's deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 0.0) : m_now(start) {}

    double now() override;
    void sleep(double seconds) override;

    // Moves time forward and wakes every sleeper whose deadline has passed.
    void advance(double seconds);
    // Every pause longer than zero begun so far, in the order begun.
    std::vector<double> pauses();
    // Blocks until `count` pauses have begun; false when that has not
    // happened within `real_timeout_seconds` of real time.
    bool wait_for_pauses(std::size_t count, double real_timeout_seconds = 10.0);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    double m_now;
    std::vector<double> m_pauses;
};

// The process-wide real clock.
Clock& real_clock();

}  // namespace tolvane::core
