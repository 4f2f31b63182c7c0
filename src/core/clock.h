// Time for the engine: every pause of the bot, the controller and the driver's
// waits goes through a Clock, so tests can run the 20 s, 60 s and 500 s rules
// on a ManualClock in milliseconds.
#pragma once

#include <atomic>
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
    // As sleep, but ends early once `keep_going` is false, so a stopped bot
    // does not sit out a long pause. True when the whole pause passed.
    virtual bool sleep_while(double seconds, const std::atomic<bool>& keep_going) {
        sleep(seconds);
        return keep_going;
    }
};

class RealClock final : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
    // Looks at `keep_going` every quarter of a second.
    bool sleep_while(double seconds, const std::atomic<bool>& keep_going) override;
};

// A clock that only moves when a test advances it. `sleep` blocks until the
// time has been advanced past the sleeper's deadline.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 0.0) : m_now(start) {}

    double now() override;
    void sleep(double seconds) override;
    // Counts as one pause of `seconds`; looks at `keep_going` every few
    // milliseconds of real time.
    bool sleep_while(double seconds, const std::atomic<bool>& keep_going) override;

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
