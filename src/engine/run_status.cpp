/*
 * Maps each run phase to a fixed lower-case word; the views point at string literals, so they
 * never dangle.
 */
#include "engine/run_status.h"

namespace tolvane::engine {

std::string_view phase_name(RunPhase phase) {
    // Without a default label, a compiler that checks enum switches can warn of a phase left
    // without a name.
    switch (phase) {
        case RunPhase::Idle:
            return "idle";
        case RunPhase::Launching:
            return "launching";
        case RunPhase::LoggingIn:
            return "logging_in";
        case RunPhase::Bidding:
            return "bidding";
        case RunPhase::BrowseOnly:
            return "browse_only";
        case RunPhase::Recovering:
            return "recovering";
        case RunPhase::Failed:
            return "failed";
        case RunPhase::Stopping:
            return "stopping";
        case RunPhase::WaitingForMarketplace:
            return "waiting_for_marketplace";
        case RunPhase::OutsideHours:
            return "outside_hours";
        case RunPhase::AtBidLimit:
            return "at_bid_limit";
        case RunPhase::WatchOnly:
            return "watch_only";
        case RunPhase::BackingOff:
            return "backing_off";
        case RunPhase::MarketplaceChanged:
            return "marketplace_changed";
    }
    // Reached only by a value that names no phase, such as one cast from an integer.
    return "idle";
}

}  // namespace tolvane::engine
