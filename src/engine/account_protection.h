// The account protection a bot settings record asks for, read once when the
// session is made: caps on the bids, the active hours, watch-only and the
// judging of the orders listed at the start; and the wall-clock time that the
// caps, the schedule and the back-off keep to. Every key is optional, and a
// record without them bids exactly as one made before they existed.
#pragma once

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

// Unix seconds on the engine's clock: its now() plus the distance between
// the two, taken when the session is made, so that the manual clock of a
// test moves the calendar too. A test sets `offset` to place its clock's
// zero at a date of its choosing.
// FIXME: a machine that sleeps while the bot runs leaves the engine's clock
// behind the calendar by the time it slept, until the next START.
class WallTime {
public:
    explicit WallTime(core::Clock& clock);

    double now() const { return m_clock.now() + offset; }

    double offset;

private:
    core::Clock& m_clock;
};

}  // namespace tolvane::engine
