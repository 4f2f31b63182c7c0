// The bot session: one bot run for one marketplace account. It owns the run's
// browser and HTTP client and every field the engine works on, and carries the
// run from the settings record to continuous bidding. An idle session, built
// without a settings record, only holds the defaults. A session lives in a
// std::shared_ptr, shared by the host, its bot thread and its monitor thread.
//
// Browser is a facade: the order poller (list, seen orders, handling with the
// filter), the refresh governor (pause and monitor) and the bid placement are
// parts with headers of their own, and the contract's fields that hold their
// state are named here by reference. The run itself (launch, login,
// hand-over, recovery, stop) is Browser's own, in browser_run.cpp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "engine/bid_placement.h"
#include "engine/criteria.h"
#include "engine/order_feed.h"
#include "engine/order_list.h"
#include "engine/order_poller.h"
#include "engine/refresh_governor.h"
#include "engine/run_status.h"
#include "engine/seen_orders.h"
#include "engine/session_health.h"
#include "net/http_client.h"
#include "platform/file_lock.h"
#include "toolkit/browser_launcher.h"
#include "toolkit/global_engine_controller.h"
#include "webdriver/driver_handle.h"

namespace tolvane::engine {

class Browser : public std::enable_shared_from_this<Browser> {
    // The parts come first, so that the fields below may name their state.
    // Set first by terminate: the run gives up at its next step, the poller refuses orders.
    std::atomic<bool> m_terminated{false};
    RefreshGovernor m_governor;
    std::shared_ptr<const Criteria> m_criteria;
    BidPlacement m_bid;
    OrderPoller m_poller;

public:
    // With a record, computes the cover messages, the poll pause and the
    // criteria; throws SettingsError when `refresh_rate` is missing or not a
    // number. Starts no thread. The record must not change.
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

    // The polling loop on the bot thread; returns once running is false. A
    // failed poll lengthens the pause or writes the hint, a lost session is
    // renewed, and the poll pause comes before every poll.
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
    std::function<void()> on_status_change;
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

    // The contract's fields. `driver` is swapped under driver_mutex: the run
    // sets it while terminate may quit it.
    std::shared_ptr<webdriver::DriverHandle> driver;
    std::unique_ptr<net::HttpClient> session;
    std::unique_ptr<toolkit::GlobalEngineController> main_engine;
    std::shared_ptr<const core::Json> data_input;
    std::atomic<bool> running{false};
    SeenOrders& blacklisted_ids = m_poller.blacklisted_ids;
    core::Json& user_id = m_poller.user_id;
    double& adjustible_refresh_rate = m_governor.adjustible_refresh_rate;  // guarded by the governor
    std::atomic<bool>& bid_current_order = m_poller.bid_current_order;
    std::atomic<bool> driver_started{false};
    std::atomic<bool> software_started_running{false};
    std::atomic<long long>& orders_bid = m_bid.orders_bid;
    std::string domain_name;
    std::atomic<long long> driver_pid{0};

    // Where get_chromedriver finds the profiles and how it starts the driver.
    toolkit::LauncherEnvironment launcher;
    // The proxy record saved under a name (the proxy store's get_proxy_details).
    std::function<toolkit::ProxyRecord(std::string_view name)> proxy_details;

    // Only a session built with a record has these.
    const std::vector<std::string>& messages = m_bid.messages;
    const double& refresh_rate = m_governor.refresh_rate;
    double& time_reset_refresh = m_governor.time_reset_refresh;  // guarded by the governor

    // Guards driver, and the launch's hand-over against a stop.
    std::mutex driver_mutex;

private:
    const core::Json& record() const;
    // The run's steps after the launch; the failures they let out end the run.
    void launched_run();
    void bidding_run();
    std::shared_ptr<webdriver::DriverHandle> current_driver();
    // Takes the account's lock for the run; false, with the line written,
    // when another copy of the program holds it or it cannot be taken.
    bool take_account();
    void release_account();
    // The steps a recovery repeats. Each says false after a stop; the launch
    // and the location check also when they fail, with the phase then Failed.
    bool launch_browser();
    bool location_confirmed();
    // Opens the order list page, gives the HTTP client its proxy and logs in.
    bool log_in();
    // The header capture's listener and the cookie copy.
    void take_login_over();
    // The order list page once more (the capture sees its requests), the user
    // id, and the browser closed unless the record keeps it.
    void finish_hand_over();
    void quit_browser();

    // A new phase; ignored once the bot is stopped, but for the stop's own.
    void set_phase(RunPhase phase, std::string detail = {});
    // Ends the bidding for a cause the status keeps.
    void fail(std::string cause);
    void note_poll_succeeded();
    // True once the polls have failed for a whole minute.
    bool note_poll_failed(const std::string& cause);
    void notify_status();

    // A stop that waits for the launch to return; guarded by driver_mutex.
    bool m_stop_requested = false;
    // One bot per account: held from the run's start to its stop; guarded by driver_mutex.
    std::optional<platform::FileLock> m_account_lock;

    // Guards the phase with its detail and time, and the session's health.
    mutable std::mutex m_status_mutex;
    RunPhase m_phase = RunPhase::Idle;
    std::string m_detail;
    double m_phase_since = 0.0;
    SessionHealth m_health;
    const core::Settings& m_settings;


    core::Clock& m_clock;
};

}  // namespace tolvane::engine
