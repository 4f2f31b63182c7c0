// Caps on the bids of an account, from the optional keys "max_bids_per_hour"
// and "max_bids_per_day" of the bot settings record: rolling windows over the
// bids the marketplace accepted, those of earlier runs included when the
// session is told of them. At a cap the bot keeps polling and judging, but
// places no bid until the window has room again. Times are Unix seconds.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

#include "core/json.h"

namespace tolvane::engine {

// Which cap holds the bids back.
enum class BidCap { Hourly, Daily };

// "max_bids_per_hour": at most this many accepted bids in any 3600 s.
// "max_bids_per_day": at most this many accepted bids in any 86400 s.
// Each a whole number of at least 1; absent or null sets no such cap. A bid
// counts from the moment it was accepted until exactly one window later.
//
// Before the run, the host hands over the bids accepted earlier for the
// account: count_earlier(times, now). Then the polling loop, on the bot thread
// (the caps are not shared):
//   - before each bid: allows(now); false means the order is held by the cap;
//   - after a bid the marketplace accepted: note_accepted(now), and write the
//     line it returns: it says the cap is reached and when bidding resumes;
//   - once a poll: resumed_line(now) and reached_line(now), and write the
//     lines they return.
class BidCaps {
public:
    // No caps: every bid is allowed.
    BidCaps() = default;

    // The caps of `record`. Throws SettingsError, naming the key, when a key is
    // present with anything but a whole number of at least 1.
    static BidCaps from_record(const core::Json& record);

    // False when the record set no cap.
    bool enabled() const { return m_per_hour || m_per_day; }
    // How far back a bid can still count: a day with a daily cap, else an
    // hour; none without caps.
    std::optional<double> longest_window() const;
    std::optional<std::int64_t> per_hour() const { return m_per_hour; }
    std::optional<std::int64_t> per_day() const { return m_per_day; }

    // Whether a bid may be placed at `now`: no cap is full.
    bool allows(double now) const;

    // While a cap is full at `now`, the moment every cap has room again, and
    // the cap that holds out longest; nullopt while bids are allowed.
    std::optional<double> resumes_at(double now) const;
    std::optional<BidCap> holding_cap(double now) const;

    // Counts one bid the marketplace accepted at `now`. When that bid filled a
    // cap, returns the line to write, in local time:
    // "Hourly bid limit reached (N); bidding resumes at HH:MM" or
    // "Daily bid limit reached (M); bidding resumes at HH:MM".
    std::optional<std::string> note_accepted(double now);

    // Counts bids accepted before this session, at `accepted_at` (any order;
    // times that no window holds at `now` are left out, times after `now`
    // count as `now`), without a line: those of earlier runs and starts of
    // the program, so that a new START never empties a window.
    void count_earlier(std::span<const double> accepted_at, double now);

    // While a cap is full at `now` and no reached line has been written for
    // it (it was filled by bids counted with count_earlier): the line
    // note_accepted would have written. Empty otherwise.
    std::optional<std::string> reached_line(double now);

    // Once after each reached line, the first time it is called when bids are
    // allowed again: "Bidding resumes: the hourly bid limit allows bids again"
    // (or "daily"). Empty otherwise.
    std::optional<std::string> resumed_line(double now);

private:
    std::int64_t count_in_window(double now, double window) const;
    // Forgets the times that no window holds at `now` any more.
    void forget_before(double now);
    // The reached line of `cap`, which is then due for its resumed line.
    std::string report_reached(BidCap cap, double now);
    // When the cap of `limit` bids per `window` has room again; nullopt while it has.
    std::optional<double> cap_frees_at(double now, double window, std::optional<std::int64_t> limit) const;

    std::optional<std::int64_t> m_per_hour;
    std::optional<std::int64_t> m_per_day;
    // Acceptance times of the bids within the longest window, oldest first.
    std::deque<double> m_accepted;
    // The cap whose reached line was written and whose resumed line is due.
    std::optional<BidCap> m_reported;
};

}  // namespace tolvane::engine
