// What the bot has to tell the writer while they look elsewhere: a bid placed
// or refused, the bot stopping by itself, the program ending with a bot
// running, the marketplace not answering for a while and answering again, its
// replies losing the shape the bot reads. An event is a plain value, stamped with the
// wall-clock time it was made at, so that whoever reports it needs nothing but its facts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace tolvane::host {

// The marketplace accepted a bid.
struct BidPlaced {
    std::string order;  // the order's id as the bid form sent it
    std::string title;
    std::int64_t pages = 0;  // normalised pages
    core::Json price;        // the bid price, integer or double as it was computed
};

// The marketplace answered a bid without accepting it.
struct BidRefused {
    std::string order;
    std::string title;
    std::int64_t pages = 0;
    core::Json price;
    std::string reason;  // what the marketplace said, empty when it said nothing
};

// Why a bot ended without being told to.
enum class StopCause {
    LoginFailed,
    LocationCheckFailed,
    SessionLost,  // the marketplace ended the session and logging in again failed
    CapReached,
    ScheduleEnded,
    Failure,  // any other failure that ended the run, such as a browser that did not start
};

struct BotStopped {
    StopCause cause = StopCause::LoginFailed;
    std::string detail;  // the failure's own message, empty when there is none
};

// The program is ending while a bot runs, which ends the bot too.
struct ProgramEnding {};

// The marketplace has answered nothing for two minutes; the bot keeps trying.
struct OutageBegan {
    std::string cause;  // "connection refused", "status 503 Service Unavailable"
    std::chrono::system_clock::time_point since;
};

// The marketplace answers again after an outage the writer was told of.
struct OutageEnded {
    std::string cause;     // what the outage's first failure was
    double seconds = 0.0;  // how long it lasted
};

// The marketplace's replies no longer have the shape the bot reads.
struct RepliesChanged {
    std::string detail;  // what was missing: "3 of the last 3 orders had no writer_price"
};

// The panel's "Send a test": no fact, only proof that the channel works.
struct TestNotice {};

struct Event {
    std::variant<BidPlaced, BidRefused, BotStopped, ProgramEnding, OutageBegan, OutageEnded, TestNotice, RepliesChanged>
        what;
    std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
};

// The event's name on the wire and in the notification settings:
// "bid_placed", "bid_refused", "bot_stopped", "program_ending",
// "outage_began", "outage_ended", "test" or "replies_changed".
inline std::string_view event_name(const Event& event) {
    static constexpr std::array<std::string_view, std::variant_size_v<decltype(Event::what)>> names{
        "bid_placed",   "bid_refused",  "bot_stopped", "program_ending",
        "outage_began", "outage_ended", "test",        "replies_changed"};
    return names[event.what.index()];
}

}  // namespace tolvane::host
