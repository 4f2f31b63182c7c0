// Time for the engine: every pause of the bot, the controller and the driver's
// waits goes through a Clock, so tests can run the 20 s, 60 s and 500 s rules
// on a ManualClock in milliseconds. A clock also reads the calendar, which
// may jump where the clock does not: a machine that slept stood still on the
// clock while the calendar went on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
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
    // The calendar: Unix seconds as the system's wall clock reads them now.
    // It may jump either way (a machine woken from sleep, a clock set by hand).
    virtual double unix_now();
    // Pauses until the calendar reads `unix_seconds`, however it jumps
    // meanwhile, or until `keep_going` is false. True when the time came.
    virtual bool sleep_until_unix(double unix_seconds, const std::atomic<bool>& keep_going);
};

class RealClock final : public Clock {
public:
    double now() override;
    void sleep(double seconds) override;
    // Looks at `keep_going` every quarter of a second.
    bool sleep_while(double seconds, const std::atomic<bool>& keep_going) override;
};

// A clock that only moves when a test advances it. `sleep` blocks until the
// time has been advanced past the sleeper's deadline. Its calendar reads
// `calendar_at_start` (by default `start`) at the start and moves with it,
// but for the jumps a test makes.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 0.0, std::optional<double> calendar_at_start = std::nullopt)
        : m_now(start), m_calendar_offset(calendar_at_start ? *calendar_at_start - start : 0.0) {}

    double now() override;
    void sleep(double seconds) override;
    // Counts as one pause of `seconds`; looks at `keep_going` every few
    // milliseconds of real time.
    bool sleep_while(double seconds, const std::atomic<bool>& keep_going) override;
    double unix_now() override;
    // Counts as one pause of the time left until then, which ends as soon as
    // an advance or a jump of the calendar reaches it.
    bool sleep_until_unix(double unix_seconds, const std::atomic<bool>& keep_going) override;

    // Moves time forward and wakes every sleeper whose deadline has passed.
    void advance(double seconds);
    // Moves the calendar by `seconds` while the clock stands still, as a
    // machine that slept finds it on waking; wakes the sleepers whose time came.
    void jump_calendar(double seconds);
    // Every pause longer than zero begun so far, in the order begun.
    std::vector<double> pauses();
    // Blocks until `count` pauses have begun; false when that has not
    // happened within `real_timeout_seconds` of real time.
    bool wait_for_pauses(std::size_t count, double real_timeout_seconds = 10.0);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    double m_now;
    double m_calendar_offset;
    std::vector<double> m_pauses;
};

// The process-wide real clock.
Clock& real_clock();

}  // namespace tolvane::core
