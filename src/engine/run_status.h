// What a bot run is doing, as the run itself tells it: the phase it is in and
// since when, why it failed or is logging in again, and how its polls go.
// The host turns this into the state the page shows; the run never waits for
// whoever listens.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::engine {

enum class RunPhase {
    Idle,        // nothing runs: a new or a stopped bot
    Launching,   // the browser is starting
    LoggingIn,   // the location check and the login
    Bidding,     // the hand-over to the HTTP client, then polling and bidding
    BrowseOnly,  // logged in, the browser left to the user, no polling
    Recovering,  // the marketplace ended the session: launching and logging in again
    Failed,      // the run ended by a failure; its cause is the detail
    Stopping,    // a stop is under way, or is waiting for the launch to return
    // The marketplace does not answer; the bot tries again. The detail: the
    // since when, and the cause ("since 10:31:20 (connection refused)").
    WaitingForMarketplace,
    // Outside the active hours, sending nothing ("polling starts again today at 09:00").
    OutsideHours,
    // Polling, but a bid cap is full ("bidding resumes at 11:00").
    AtBidLimit,
    // Polling and judging, sending no bid ("no bids are sent").
    WatchOnly,
    // The marketplace asked for a pause ("requests resume at 10:31:50").
    BackingOff,
    // Polling, but the marketplace's replies no longer have the shape the bot
    // reads; what cannot be read is not bid on ("3 of the last 3 orders had
    // no writer_price").
    MarketplaceChanged,
};

// The phase's name as the page receives it: "idle", "launching", "logging_in",
// "bidding", "browse_only", "recovering", "failed", "stopping",
// "waiting_for_marketplace", "outside_hours", "at_bid_limit", "watch_only",
// "backing_off", "marketplace_changed".
std::string_view phase_name(RunPhase phase);

// A copy of a run's status taken at one moment. Times are readings of the
// run's clock; a negative time means "never".
struct RunStatus {
    RunPhase phase = RunPhase::Idle;
    // The cause of a failure, of a recovery or of a refused start; empty otherwise.
    std::string detail{};
    double since = 0.0;
    // The last poll that brought an order list.
    double last_good_poll = -1.0;
    // The first of the failed polls since the last good one.
    double failing_since = -1.0;
    // Why the last failed poll failed.
    std::string last_failure{};
    long long orders_bid = 0;
    // The clock when the copy was taken, to tell ages by.
    double now = 0.0;
    // The calendar at that moment, in Unix seconds, to place the clock's times on it.
    double unix_now = 0.0;
};

}  // namespace tolvane::engine
