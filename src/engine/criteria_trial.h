// Trying criteria on orders already judged: the program's own order filter
// run over what the bid journal kept of each order, so the answer is what the
// bot would have done. It tells how many orders would have been bid on, why
// the others would have been rejected, and which orders the new criteria
// would gain and lose against the decisions the bot made then.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/criteria.h"
#include "engine/order_feed.h"
#include "toolkit/journal_store.h"

namespace tolvane::engine {

// One order of the journal as the filter reads it.
struct PastOrder {
    std::string order_id;
    std::string title;
    double writer_price = 0.0;
    OrderDetails details;  // the filter's eight inputs
    // The filter let it through then: a bid was sent, refused, failed or held.
    bool passed_then = false;
};

// The filter's inputs from what the journal kept: the texts as texts, the
// client's id in the kind the marketplace sent it where the row kept it (as
// text in rows from before), the description where the row kept it (empty
// before). None for a row the filter never judged (listed, unreadable).
std::optional<PastOrder> past_order(toolkit::JudgedOrder order);

// An order gained or lost, for the writer to recognise.
struct TrialOrder {
    std::string order_id;
    std::string title;
    double writer_price = 0.0;

    bool operator==(const TrialOrder&) const = default;
};

struct TrialReason {
    std::string code;  // the filter's check: "subject", "cpp", ...
    std::int64_t orders = 0;

    bool operator==(const TrialReason&) const = default;
};

struct TrialResult {
    std::int64_t orders = 0;       // the judged orders tried
    std::int64_t would_bid = 0;    // that the criteria let through
    std::int64_t passed_then = 0;  // that the filter let through then
    // The orders each check would reject, most first (an order rejected by
    // two checks counts for both).
    std::vector<TrialReason> rejections;
    // Let through now and rejected then, and the other way round, oldest first.
    std::vector<TrialOrder> gained;
    std::vector<TrialOrder> lost;
    double gained_price = 0.0;  // the writer prices of the gained orders
    double lost_price = 0.0;
};

// Runs the filter with `criteria` over `orders` on up to `threads` threads
// (the calling one among them); the result does not depend on how many.
TrialResult try_criteria(const std::shared_ptr<const Criteria>& criteria, std::span<const PastOrder> orders,
                         unsigned threads = 2);

// The trial of two runs of orders, `earlier` listed before `later`, as one.
TrialResult joined(TrialResult earlier, const TrialResult& later);

// {"orders", "would_bid", "passed_then", "rejections": [{"code", "orders"}],
//  "gained": [{"order_id", "title", "writer_price"}], "lost": [...],
//  "gained_price", "lost_price"}.
core::Json to_json(const TrialResult& result);

}  // namespace tolvane::engine
