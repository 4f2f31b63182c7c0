// The refresh-rate governor: the pause taken before each poll, stretched by
// 0.1 s after every failed poll when the automatic rate is on, and shortened
// again by its monitor, 0.1 s a minute, once 500 s have passed without an
// increase, down to the user's pause. One mutex guards the pause together
// with its reset time; no pause is taken while it is held.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/clock.h"

namespace tolvane::engine {

class RefreshGovernor {
public:
    // How long after the last increase the monitor may shorten the pause again.
    static constexpr double kRefreshResetSeconds = 500.0;

    // `refresh_rate` is the user's poll pause; without one (an idle session)
    // every figure stays 0. `running` ends the holds and the monitor.
    RefreshGovernor(core::Clock& clock, const std::atomic<bool>& running, std::optional<double> refresh_rate,
                    bool automatic);

    RefreshGovernor(const RefreshGovernor&) = delete;
    RefreshGovernor& operator=(const RefreshGovernor&) = delete;

    // Whether failed polls lengthen the pause (the record's `adjust_refresh_rate`).
    bool automatic() const { return m_automatic; }

    // The pause taken before the next poll.
    double current_refresh_rate();
    // Polling begins at the user's pause.
    void start_polling();

    // "increase" lengthens the pause by 0.1 s and holds the caller 20 s, or
    // until `running` clears; "decrease" shortens it by 0.1 s down to the
    // user's pause. Anything else does nothing. Never throws.
    void adjust_refresh_rate(std::string_view elevation);
    // One look of the monitor: shortens the pause once the reset time has
    // passed, when the automatic rate is on. Never throws.
    void refresh_decrease_monitor();
    // The monitor: one look a minute while running, on the calling thread.
    void external_monitor();

    double refresh_rate = 0.0;             // the user's pause, fixed for the run
    double adjustible_refresh_rate = 0.0;  // guarded by the mutex
    double time_reset_refresh = 0.0;       // guarded by the mutex

private:
    void decrease_refresh_rate_locked();

    std::mutex m_mutex;
    core::Clock& m_clock;
    const std::atomic<bool>& m_running;
    const bool m_automatic;
};

}  // namespace tolvane::engine
