/*
 * Judges polls and renewals by the times its caller passes in, and takes no lock.
 */
#include "engine/session_health.h"

#include <utility>

namespace tolvane::engine {

void SessionHealth::poll_succeeded(double now) {
    m_last_good = now;
    m_failing_since = -1.0;
    m_last_failure.clear();
}

bool SessionHealth::poll_failed(double now, std::string cause) {
    if (m_failing_since < 0) {
        m_failing_since = now;
    }
    m_last_failure = std::move(cause);
    return now - m_failing_since >= kFailingLimitSeconds;
}

bool SessionHealth::take_recovery(double now) {
    // After renewals at 0, 1000 and 2000, one at 3599 is refused and one at 3600 allowed.
    while (!m_recoveries.empty() && now - m_recoveries.front() >= kRecoveryWindowSeconds) {
        m_recoveries.pop_front();
    }
    if (static_cast<int>(m_recoveries.size()) >= kRecoveriesPerHour) {
        return false;
    }
    m_recoveries.push_back(now);
    // An old start left standing could make the next failed poll ask for another renewal at once.
    m_failing_since = -1.0;
    return true;
}

}  // namespace tolvane::engine
