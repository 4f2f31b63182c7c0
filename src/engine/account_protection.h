// The account protection a bot settings record asks for, read once when the
// session is made: caps on the bids, the active hours, watch-only and the
// judging of the orders listed at the start; and the wall-clock time that the
// caps, the schedule and the back-off keep to. Every key is optional, and a
// record without them bids exactly as one made before they existed.
#pragma once

#include <atomic>

#include "core/clock.h"
#include "core/json.h"
#include "engine/active_hours.h"
#include "engine/bid_caps.h"

namespace tolvane::engine {

struct AccountProtection {
    // The keys of `record`: "max_bids_per_hour", "max_bids_per_day" (bid_caps.h),
    // "active_hours" (active_hours.h), and the flags "watch_only" and
    // "judge_listed_orders", each true, false or null. Throws SettingsError,
    // naming the key, when one is present with a value it cannot use.
    static AccountProtection from_record(const core::Json& record);

    BidCaps caps;
    ActiveHours active_hours;
    // Judge and journal every order, write "Would bid <price> on <order id>"
    // in place of each bid, and send no bid request at all.
    bool watch_only = false;
    // Judge the orders listed at START like new ones, at the first poll,
    // instead of marking them seen.
    bool judge_listed_orders = false;
};

// The calendar that the caps, the schedule and the back-off keep to: the
// engine's clock's, read afresh every time, so that after a machine has
// slept (the clock stood still, the calendar went on) they follow real time.
class WallTime {
public:
    explicit WallTime(core::Clock& clock) : m_clock(clock) {}

    // Unix seconds now.
    double now() const { return m_clock.unix_now(); }
    // Pauses until the calendar reads `unix_seconds`, however it jumps
    // meanwhile, or until `keep_going` is false. True when the time came.
    bool sleep_until(double unix_seconds, const std::atomic<bool>& keep_going) const {
        return m_clock.sleep_until_unix(unix_seconds, keep_going);
    }

private:
    core::Clock& m_clock;
};

}  // namespace tolvane::engine
