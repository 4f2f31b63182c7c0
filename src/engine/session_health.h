// How the bot's session with the marketplace is faring: when a poll last
// brought the order list, since when the polls have failed and why, and how
// many times the session was renewed in the last hour. A minute of failed
// polls counts as a lost session, as does a reply that says so; renewing it
// is allowed three times an hour, so a marketplace that keeps ending the
// session does not get a login every minute.
#pragma once

#include <deque>
#include <string>

namespace tolvane::engine {

class SessionHealth {
public:
    // Failed polls for this long mean the session is gone, whatever they said.
    static constexpr double kFailingLimitSeconds = 60.0;
    static constexpr int kRecoveriesPerHour = 3;
    static constexpr double kRecoveryWindowSeconds = 3600.0;

    void poll_succeeded(double now);
    // Records a failed poll; true once the polls have failed for a whole minute.
    bool poll_failed(double now, std::string cause);
    // Whether one more renewal of the session fits the hourly bound; when it
    // does, it is counted and the run of failures starts afresh.
    bool take_recovery(double now);

    double last_good_poll() const { return m_last_good; }
    double failing_since() const { return m_failing_since; }
    const std::string& last_failure() const { return m_last_failure; }

private:
    double m_last_good = -1.0;
    double m_failing_since = -1.0;
    std::string m_last_failure;
    std::deque<double> m_recoveries;
};

}  // namespace tolvane::engine
