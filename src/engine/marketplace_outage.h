// The marketplace not answering, from the first request that got no answer to
// the first that got one. The bot keeps its session and its seen orders
// through it and tries again on a back-off of its own: the refresh pause at
// first, doubled with each try up to 10 s, since a try costs the marketplace
// nothing while it is down and the first poll once it is back wins the next
// order. This says what the console writes when it begins and ends, what the
// bot's state shows meanwhile, and when the writer is told.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "engine/marketplace.h"

namespace tolvane::engine {

// The browser's word that a marketplace page did not load for a reason of the
// network ("net::ERR_CONNECTION_REFUSED" and the like) or because a gateway
// said the marketplace is down ("HTTP ERROR 503"), as MarketplaceDown; none
// for any other failure.
std::optional<MarketplaceDown> page_load_down(const std::exception& failure);

// What the writer is told of an outage: once it has lasted two minutes, that
// it began; then, once it ends, that it did.
struct OutageNotice {
    bool ended = false;
    std::string cause;
    double since_unix = 0.0;  // when it began, on the calendar
    double seconds = 0.0;     // how long it has lasted
};

class MarketplaceOutage {
public:
    static constexpr double kLongestPause = 10.0;
    static constexpr double kNoticeAfterSeconds = 120.0;

    // An outage that `first` began at `since` on the engine's clock and
    // `since_unix` on the calendar, for a bot whose pause between polls is
    // `refresh_pause`.
    MarketplaceOutage(const MarketplaceDown& first, double since, double since_unix, double refresh_pause);

    // Another try that got no answer.
    void failed_again(const MarketplaceDown& down);
    // The pause before the next try: none after a time-out, which waited
    // already; else the refresh pause, doubled with each try to at most 10 s,
    // and never shorter than the refresh pause.
    double next_pause();

    // "The marketplace does not answer (connection refused); trying again every 1 s".
    std::string began_line() const;
    // "The marketplace answers again after 2 min 30 s; bidding goes on", with
    // `next` saying what follows; nothing after the length when it is empty.
    std::string ended_line(double now, std::string_view next) const;
    // What the state shows: "since 10:31:20 (connection refused)", the time local.
    std::string detail() const;

    // True once: the first time it is asked when the outage has lasted two minutes.
    bool notice_due(double now);
    // Whether the writer was told that it began, and so is to be told that it ended.
    bool noticed() const { return m_noticed; }
    OutageNotice notice(double now, bool ended) const;

private:
    std::string m_cause;
    double m_since;
    double m_since_unix;
    double m_refresh_pause;
    bool m_last_timed_out;
    int m_doublings = 0;
    bool m_noticed = false;
};

}  // namespace tolvane::engine
