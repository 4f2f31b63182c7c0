// Bid placement: the price from the writer's pricing rule, in the kind of
// number it was computed in, a cover message picked at random, the bid request,
// and the count of the bids the marketplace accepted. Bids go out one at a
// time, on the bot thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/criteria.h"
#include "engine/order_feed.h"
#include "net/http_client.h"

namespace tolvane::engine {

// Per page: `value` per normalised page, never below the writer price;
// otherwise `value` percent of the writer price, as a double. Throws
// SettingsError for a writer price that is not a number and for a price past
// the range of its kind of number.
core::Json compute_bid_price(const Pricing& pricing, const core::Json& writer_price, std::int64_t pages);

// The message without line feeds at either end; everything else stays.
std::string strip_line_feeds(const std::string& message);

// The cover messages of a settings record: `bid_message` split at every "#",
// empty pieces dropped, the others kept untrimmed; none when it is not text.
std::vector<std::string> cover_messages(const core::Json& record);

// What one bid sent and what came back, filled in as the bid goes: a bid that
// fails part way keeps what it had sent by then.
struct BidOutcome {
    core::Json price;  // none until the price is computed
    std::optional<std::string> message;
    std::optional<std::string> reply;
    bool applied = false;
    // When the request left; none when it never did.
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    // Why no bid was sent for an order that passed (watch-only, a bid cap).
    std::optional<std::string> held;
};

class BidPlacement {
public:
    // `criteria` is absent for an idle session, whose every bid fails.
    // `on_accepted` runs after each accepted bid has been counted.
    BidPlacement(const std::unique_ptr<net::HttpClient>& session, std::string domain_name,
                 std::vector<std::string> messages, std::shared_ptr<const Criteria> criteria,
                 std::function<void()> on_accepted);

    // Sends one bid with the computed price and a random cover message, and
    // tells `outcome`, when given, what it sent and got. Throws when no
    // message, no usable pricing or no usable reply is there.
    void place_bid(const core::Json& order_id, const OrderDetails& order_details, BidOutcome* outcome = nullptr);
    // The price a bid on the order would carry. Throws SettingsError when no
    // usable pricing is there.
    core::Json price_for(const OrderDetails& order_details) const;

    std::vector<std::string> messages;
    // Picks the index of the cover message for a bid, given the number of
    // messages; uniform at random unless a test sets its own.
    std::function<std::size_t(std::size_t)> choose_message;
    std::atomic<long long> orders_bid{0};

private:
    const std::unique_ptr<net::HttpClient>& m_session;
    std::string m_domain_name;
    std::shared_ptr<const Criteria> m_criteria;
    std::function<void()> m_on_accepted;
};

}  // namespace tolvane::engine
