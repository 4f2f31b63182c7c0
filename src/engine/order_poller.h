// The order poller: fetches the marketplace's order list, keeps the seen-order
// list, and takes each unseen order through conversion, filter and bid. It
// runs on the bot thread only, one poll at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "engine/account_protection.h"
#include "engine/bid_placement.h"
#include "engine/criteria.h"
#include "engine/marketplace_watch.h"
#include "engine/order_filter.h"
#include "engine/order_list.h"
#include "engine/seen_orders.h"
#include "net/http_client.h"
#include "toolkit/journal_store.h"

namespace tolvane::engine {

// The filter refuses an order once the bot has been stopped, so nothing is bid after the stop.
struct BotStopped : std::runtime_error {
    BotStopped() : std::runtime_error("the bot has been stopped") {}
};

class OrderPoller {
public:
    // `record` and `criteria` are absent for an idle session, which neither
    // polls nor filters. `stopped` is raised by the bot's stop. The caps of
    // `protection` count from here; `wall_time` tells their windows. `watch`
    // is told of every listed order that can or cannot be read.
    OrderPoller(const std::unique_ptr<net::HttpClient>& session, std::string domain_name,
                std::shared_ptr<const core::Json> record, std::shared_ptr<const Criteria> criteria, BidPlacement& bid,
                const std::atomic<bool>& stopped, const AccountProtection& protection, const WallTime& wall_time,
                MarketplaceWatch& watch);

    // The academic level filter of the record's `levels`, for one order list request.
    net::FormValue get_levels() const;
    // The raw orders listed now: the first page and, when more than 20 are
    // listed, the second. No list at all in browse-only mode. Throws on a
    // failed request or a reply without `orders` or `all_orders_count`.
    std::optional<std::vector<ListedOrder>> get_available_order_ids();
    // Marks every order listed at the start as seen, so it is never bid on,
    // tells on_judged of each as listed, not judged, and writes how many are
    // available. With "judge_listed_orders" it marks none, and the first
    // poll judges them like new ones.
    void blacklist_initial_orders();
    // Judges one order: writes its rejection lines and sets bid_current_order
    // from the verdict; true when the bot may bid. Throws BotStopped after the stop.
    bool check_bid_order(const OrderDetails& order_details);
    // Counts the bids the marketplace accepted for the account before this
    // session (Unix seconds), so that the caps hold them too (BidCaps::count_earlier).
    // Before the polling starts.
    void count_earlier_bids(std::span<const double> accepted_at);
    // One poll's handling of the listed orders: each unseen one is converted,
    // marked seen, filtered and, when it passes, bid on; or, in watch-only
    // mode, while a bid cap is full or once the active hours have closed,
    // journaled as held with no bid sent.
    // An order that cannot be read (order_shape_faults, bytes that are not
    // UTF-8) is set aside alone: never judged nor bid on, tried again at the
    // next poll, told to the watch and, the first time, journaled as
    // unreadable with the fields it had.
    // Errors drop that order only, but for SessionEnded and RateLimited,
    // which end the poll's handling and leave the order unseen, and
    // MarketplaceDown, which ends it too and leaves the order unseen only
    // when its bid surely never reached the marketplace.
    void handle_listed_orders(const std::vector<ListedOrder>& orders);

    // Whether the bot only watches, sending no bid.
    bool watch_only() const { return m_watch_only; }
    // While a bid cap is full at `now`, when bidding resumes; none while bids are allowed.
    std::optional<double> bids_resume_at(double now) const;

    SeenOrders blacklisted_ids;
    core::Json user_id = "";
    std::atomic<bool> bid_current_order{true};
    // Told of every order judged, on the bot thread, with its verdict and the
    // bid's outcome, and of every order listed at the start that is not
    // judged (Decision::Listed); it must not wait. The account and the run are the
    // caller's to fill in. Orders that cannot be converted, or whose bid the
    // marketplace never judged because the session had ended, are not told:
    // they are judged again later.
    std::function<void(toolkit::JudgedOrder)> on_judged;

private:
    using Instant = std::chrono::steady_clock::time_point;
    const core::Json& record() const;
    // When the reply that listed the order at `index` of the last poll arrived.
    std::optional<Instant> listed_time(std::size_t index) const;
    // Tells on_judged, when set, of the order at `index` just judged: its
    // verdict, and the bid's outcome, or the error that ended the bid.
    void report(const core::Json& order_id, const OrderDetails& order_details, const BidOutcome& outcome,
                std::size_t index, std::optional<std::string> error) const;
    // Tells on_judged, when set, of an order listed at the start and not judged.
    void report_listed(const core::Json& order_id, const ListedOrder& listed) const;
    // The faults that keep `listed` from being read, in words; empty when it
    // can be read. `raw` receives the order when it parses.
    static std::vector<std::string> unreadable(const ListedOrder& listed, core::Json& raw);
    // Tells the watch of an order that cannot be read and, the first time,
    // on_judged too.
    void set_aside(const ListedOrder& listed, const core::Json& raw, const std::vector<std::string>& faults);
    // Hands on_judged its row; whatever it throws stays here.
    void tell(toolkit::JudgedOrder row) const;
    // What becomes of an order that passed: a bid, a watch-only line or a
    // hold by a cap, told in `outcome`.
    void act_on_passed(const core::Json& order_id, const OrderDetails& order_details, BidOutcome& outcome);

    const std::unique_ptr<net::HttpClient>& m_session;
    std::string m_domain_name;
    std::shared_ptr<const core::Json> m_record;
    std::optional<OrderFilter> m_filter;
    BidPlacement& m_bid;
    const std::atomic<bool>& m_stopped;
    BidCaps m_caps;
    const ActiveHours& m_active_hours;
    const bool m_watch_only;
    const bool m_judge_listed_orders;
    const WallTime& m_wall_time;
    // When the last poll's replies arrived: the first page's, and the second's
    // with the index of its first order in the list handed on.
    Instant m_first_page_at{};
    std::optional<std::pair<std::size_t, Instant>> m_second_page;
    Rejections m_last_rejections;
    MarketplaceWatch& m_watch;
    // Orders listed at the start that could not be read: seen, so never bid
    // on, but while they stay listed the marketplace's replies are not whole.
    std::vector<core::Json> m_unreadable_at_start;
};

}  // namespace tolvane::engine
