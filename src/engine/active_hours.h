// The weekly schedule of the hours in which the bot polls, from the optional
// key "active_hours" of the bot settings record. Outside the schedule the bot
// sends no request at all; a record without the key polls at every hour.
// Times are Unix seconds, judged in the user's local time zone.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace tolvane::engine {

// "active_hours": [{"days": ["mon", "tue", ...], "from": "HH:MM", "to": "HH:MM"}, ...]
//   - "days": one or more of "mon" "tue" "wed" "thu" "fri" "sat" "sun", lower-case;
//   - "from": the local time the window opens, "00:00" to "23:59";
//   - "to": the local time it closes, "00:00" to "24:00" ("24:00" is midnight at
//     the end of the day). A "to" earlier than "from" crosses midnight: the window
//     opens on each listed day and closes on the day after, so "fri" 22:00 to 02:00
//     holds Saturday 01:00. "from" equal to "to" is refused.
// A window holds its "from" minute and ends just before its "to" minute. The
// schedule is active when any window holds the moment.
// Absent, null or an empty list: no schedule, the bot is always active.
class ActiveHours {
public:
    // No schedule: always active.
    ActiveHours() = default;

    // The schedule of `record`'s "active_hours". Throws SettingsError, naming
    // the entry and what is wrong with it, when the key is present but malformed.
    static ActiveHours from_record(const core::Json& record);

    // False when the record set no schedule.
    bool enabled() const { return !m_windows.empty(); }

    bool is_active(double now) const;

    // The first moment at or after `now` when the schedule is active: `now`
    // itself while it is, else the opening of the next window. An opening that
    // a daylight-saving change skips moves forward by the change, as the clocks do.
    double next_start(double now) const;

    // When `next_start` comes, as seen at `now`, in local time: "today at
    // 09:00", "tomorrow at 09:00", or the weekday, "on Monday at 09:00".
    static std::string opening_words(double now, double next_start);
    // The line written once when the bot finds itself outside the schedule at
    // `now`: "Outside the active hours; polling starts again today at 09:00"
    // (or "tomorrow at", or "on Monday at").
    static std::string outside_line(double now, double next_start);
    // The line written when the schedule lets the bot poll again.
    static std::string resumed_line();

private:
    struct Window {
        unsigned days = 0;  // bit d set for tm_wday d (0 is Sunday)
        int from = 0;       // minutes after local midnight
        int to = 0;
    };

    std::vector<Window> m_windows;
};

}  // namespace tolvane::engine
