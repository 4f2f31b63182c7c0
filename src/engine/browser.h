// The bot session: one bot run for one marketplace account. It owns the run's
// browser and HTTP client and every field the engine works on, and carries the
// run from the settings record to continuous bidding. An idle session, built
// without a settings record, only holds the defaults. A session lives in a
// std::shared_ptr, shared by the host, its bot thread and its monitor thread.
//
// Browser is a facade: the session run (launch, login, hand-over, polling,
// recovery, stop), the order poller (list, seen orders, handling with the
// filter), the refresh governor (pause and monitor) and the bid placement are
// parts with headers of their own, and the contract's fields that hold their
// state are named here by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "engine/account_protection.h"
#include "engine/bid_placement.h"
#include "engine/criteria.h"
#include "engine/marketplace_watch.h"
#include "engine/order_feed.h"
#include "engine/order_list.h"
#include "engine/order_poller.h"
#include "engine/refresh_governor.h"
#include "engine/run_status.h"
#include "engine/seen_orders.h"
#include "engine/session_run.h"
#include "net/http_client.h"
#include "toolkit/browser_launcher.h"
#include "webdriver/driver_handle.h"

namespace tolvane::engine {

class Browser : public std::enable_shared_from_this<Browser> {
    // The parts come first, so that the fields below may name their state.
    // The protection comes before all, so that a record it refuses starts
    // nothing; the run comes before the others, whose flags they read; it
    // only keeps the parts made after it.
    const AccountProtection m_protection;
    WallTime m_wall_time;
    MarketplaceWatch m_watch;
    SessionRun m_run;
    RefreshGovernor m_governor;
    std::shared_ptr<const Criteria> m_criteria;
    BidPlacement m_bid;
    OrderPoller m_poller;

public:
    // With a record, computes the cover messages, the poll pause, the
    // criteria and the account protection; throws SettingsError when
    // `refresh_rate` is missing or not a number, or a protection key is
    // present with a value it cannot use. Starts no thread. The record must
    // not change.
    Browser(const core::Settings& settings, core::Clock& clock, std::shared_ptr<const core::Json> data = nullptr);

    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The cover messages: `bid_message` split at every "#", empty pieces dropped.
    std::vector<std::string> get_messages() const;

    // The academic level filter of the record's `levels`, for one order list request.
    net::FormValue get_levels() const;

    // The raw orders listed now: the first page and, when more than 20 are
    // listed, the second. No list at all in browse-only mode. Throws on a
    // failed request or a reply without `orders` or `all_orders_count`.
    std::optional<std::vector<ListedOrder>> get_available_order_ids();

    // Marks every order listed at the start as seen, so it is never bid on,
    // and writes how many are available.
    void blacklist_initial_orders();

    // The governor's step (RefreshGovernor::adjust_refresh_rate).
    void adjust_refresh_rate(std::string_view elevation);

    // Sends one bid (BidPlacement::place_bid).
    void place_bid(const core::Json& order_id, const OrderDetails& order_details);

    // The polling loop on the bot thread; returns once running is false. It
    // begins at the user's pause; a failed poll lengthens the pause or writes
    // the hint, a lost session is renewed, and the pause comes before every poll.
    void check_orders();
    // One poll's handling of the listed orders (OrderPoller::handle_listed_orders).
    void handle_listed_orders(const std::vector<ListedOrder>& orders);

    // Judges one order on the calling thread (OrderPoller::check_bid_order).
    bool check_bid_order(const OrderDetails& order_details);

    // The monitor's look and the monitor itself (RefreshGovernor).
    void refresh_decrease_monitor();
    void external_monitor();

    // The pause taken before the next poll.
    double current_refresh_rate();

    // The run's browser, by the toolkit launcher: the profile of the record's
    // `email` before its "@", the proxy named by `proxy_to_use` when
    // `use_proxy` is set, DevTools events always on. None after a failed start.
    std::unique_ptr<webdriver::DriverHandle> get_chromedriver();

    // Gives the HTTP client the run's proxy when the record asks for one;
    // never fails outwards (a failure leaves the client without a proxy).
    void check_and_set_session_proxy();

    // Stops the run from any thread: the filter refuses new orders, the flags
    // are cleared, the browser quits. Writes "Terminating" and "Bot terminated successfully";
    // never fails outwards.
    void terminate();
    // A stop asked for while the browser is still starting: remembered, and
    // carried out by the run itself as soon as the launch returns, before any
    // login. False when the browser has started meanwhile, so the caller
    // stops the bot the usual way.
    bool request_stop();
    // Renews a session the marketplace ended: writes `cause` and that the bot
    // logs in again, launches the browser again with the same record, logs in
    // by the same route and hands the login over again; the seen-order list
    // stays as it is. At most three times an hour. False, with the reason
    // written and the run failed, when the bound is reached or a step fails;
    // false without a word after a stop.
    bool recover_session(const std::string& cause);

    // The run's status now. Safe from any thread.
    RunStatus status() const;
    // Called after every change of the status (phase, polls, bids), on the
    // thread that made it and with no lock held. Set before run() starts.
    std::function<void()>& on_status_change = m_run.on_status_change;
    // The header capture, a DevTools listener for "Network.requestWillBeSent":
    // the first request of the order list page gives the HTTP client the
    // marketplace's header set, and the capture removes itself.
    void set_session_headers(const core::Json& message);
    // The whole run, on the bot thread; returns when it ends and lets nothing out.
    void run();
    // The run after the location check: login, hand-over to the HTTP client, polling.
    void proceed_on_assert();
    // The logged-in writer's marketplace id. Throws on a failed request or reply.
    core::Json get_user_id();

    // Picks the index of the cover message for a bid, given the number of
    // messages; uniform at random unless a test sets its own.
    std::function<std::size_t(std::size_t)>& choose_message = m_bid.choose_message;
    // Told of every order the bot judged, for the bid journal
    // (OrderPoller::on_judged). Set before run() starts.
    std::function<void(toolkit::JudgedOrder)>& on_order_judged = m_poller.on_judged;
    // The account protection the record asks for, as read when the session was made.
    const AccountProtection& protection() const { return m_protection; }
    // The bids the marketplace accepted for the account before this session,
    // in Unix seconds, for the bid caps to count (OrderPoller::count_earlier_bids).
    // Before run() starts.
    void count_earlier_bids(std::span<const double> accepted_at);
    // Told when the marketplace has not answered for two minutes and when it
    // answers again (SessionRun::on_outage). Set before run() starts.
    std::function<void(const OutageNotice&)>& on_outage = m_run.on_outage;
    // Told when the marketplace's replies have lost the shape the bot reads,
    // with what was missing (SessionRun::on_replies_changed). Set before run() starts.
    std::function<void(const std::string& detail)>& on_replies_changed = m_run.on_replies_changed;

    // The session run's own steps for whoever drives the polling loop
    // (SessionRun::begin_polling, end_polling): the run takes them after its
    // hand-over and at its stop; a caller with a session of its own takes them
    // around check_orders.
    void begin_polling(core::Json user_id);
    void end_polling();
    // The host's hold on a bot it hands to a thread (SessionRun::initiate, abandon_initiation).
    void initiate();
    void abandon_initiation();

    // The contract's fields that only the engine writes, read by name. The
    // flags are raised in the order software_started_running, driver_started,
    // running, and cleared by terminate in the reverse order.
    bool running() const { return m_run.running(); }
    bool driver_started() const { return m_run.driver_started(); }
    bool software_started_running() const { return m_run.software_started_running(); }
    // The ChromeDriver service's process id; kept after the stop, for the clean-up.
    long long driver_pid() const { return m_run.driver_pid(); }
    // The run's browser; none before the launch and after a failed one.
    std::shared_ptr<webdriver::DriverHandle> driver() const { return m_run.driver(); }

    // The contract's fields that are set once, by the constructor.
    std::unique_ptr<net::HttpClient> session;
    std::shared_ptr<const core::Json> data_input;
    SeenOrders& blacklisted_ids = m_poller.blacklisted_ids;
    // Bids the marketplace accepted; the host's tests stage a bot's count here.
    std::atomic<long long>& orders_bid = m_bid.orders_bid;
    double& adjustible_refresh_rate = m_governor.adjustible_refresh_rate;  // guarded by the governor
    std::atomic<bool>& bid_current_order = m_poller.bid_current_order;
    std::string domain_name;

    // Where get_chromedriver finds the profiles and how it starts the driver.
    toolkit::LauncherEnvironment& launcher = m_run.launcher;
    // The proxy record saved under a name (the proxy store's get_proxy_details).
    std::function<toolkit::ProxyRecord(std::string_view name)>& proxy_details = m_run.proxy_details;

    // Only a session built with a record has these.
    const std::vector<std::string>& messages = m_bid.messages;
    const double& refresh_rate = m_governor.refresh_rate;
    double& time_reset_refresh = m_governor.time_reset_refresh;  // guarded by the governor
};

}  // namespace tolvane::engine
