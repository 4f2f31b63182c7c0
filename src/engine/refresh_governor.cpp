#include "engine/refresh_governor.h"

#include <cmath>

#include "core/console.h"

namespace tolvane::engine {

namespace {

constexpr double kRefreshStep = 0.1;
constexpr double kIncreaseHold = 20.0;
constexpr double kMonitorPause = 60.0;
// Tenths added and taken away in binary floating point drift (1.0 + 3 x 0.1 - 3 x 0.1
// is 1.0000000000000002); a pause this close to the user's counts as the user's.
constexpr double kRefreshTolerance = 1e-9;

}  // namespace

RefreshGovernor::RefreshGovernor(core::Clock& clock, const std::atomic<bool>& running,
                                 std::optional<double> user_pause, bool automatic)
    : m_clock(clock), m_running(running), m_automatic(automatic) {
    if (user_pause) {
        refresh_rate = *user_pause;
        time_reset_refresh = m_clock.now() + kRefreshResetSeconds;
    }
}

double RefreshGovernor::current_refresh_rate() {
    std::lock_guard lock(m_mutex);
    return adjustible_refresh_rate;
}

void RefreshGovernor::start_polling() {
    std::lock_guard lock(m_mutex);
    adjustible_refresh_rate = refresh_rate;
}

void RefreshGovernor::adjust_refresh_rate(std::string_view elevation) {
    try {
        if (elevation == "increase") {
            core::print("Adjusting refresh rate _in_...");
            {
                std::lock_guard lock(m_mutex);
                adjustible_refresh_rate += kRefreshStep;
                time_reset_refresh = m_clock.now() + kRefreshResetSeconds;
            }
            // A stop ends the hold, as it ends the hint's.
            m_clock.sleep_while(kIncreaseHold, m_running);
        } else if (elevation == "decrease") {
            std::lock_guard lock(m_mutex);
            decrease_refresh_rate_locked();
        }
    } catch (...) {
        // The governor never fails its caller.
    }
}

void RefreshGovernor::decrease_refresh_rate_locked() {
    if (adjustible_refresh_rate - refresh_rate > kRefreshTolerance && refresh_rate > 0.3) {
        core::print("Adjusting refresh rate _de_...");
        adjustible_refresh_rate -= kRefreshStep;
        if (std::abs(adjustible_refresh_rate - refresh_rate) <= kRefreshTolerance) {
            adjustible_refresh_rate = refresh_rate;
        }
    }
}

void RefreshGovernor::refresh_decrease_monitor() {
    try {
        if (!m_automatic) {
            return;
        }
        std::lock_guard lock(m_mutex);
        if (m_clock.now() > time_reset_refresh) {
            decrease_refresh_rate_locked();
        }
    } catch (...) {
        // Any error is dropped; the monitor goes on.
    }
}

void RefreshGovernor::external_monitor() {
    while (m_running) {
        refresh_decrease_monitor();
        m_clock.sleep_while(kMonitorPause, m_running);
    }
}

}  // namespace tolvane::engine
