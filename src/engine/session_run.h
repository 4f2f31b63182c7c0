// The session run: one bot run from the browser launch to the end of polling.
// It launches the browser, checks its location, logs in, hands the login over
// to the HTTP client (cookies, header capture, proxy), learns the user id,
// seeds the seen-order list and polls; it renews a session the marketplace
// ended, keeps the run's phase and health, holds the account's lock, and
// stops from any thread. The three state flags are raised and cleared here.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "engine/account_protection.h"
#include "engine/back_off.h"
#include "engine/bid_placement.h"
#include "engine/marketplace.h"
#include "engine/marketplace_outage.h"
#include "engine/marketplace_watch.h"
#include "engine/order_poller.h"
#include "engine/refresh_governor.h"
#include "engine/run_status.h"
#include "engine/session_health.h"
#include "net/http_client.h"
#include "platform/file_lock.h"
#include "toolkit/browser_launcher.h"
#include "toolkit/global_engine_controller.h"
#include "webdriver/driver_handle.h"

namespace tolvane::engine {

class SessionRun {
public:
    // Who owns the session: the header capture holds it weakly, the monitor's
    // thread strongly, so the session outlives neither and both outlive it.
    using Owner = std::function<std::weak_ptr<void>()>;

    // `record` is absent for an idle session, which is never run. The client,
    // the governor, the poller and the bid belong to the session and may be
    // made after the run; the constructor only keeps them, as it keeps the
    // protection, whose active hours it polls in, and the wall-clock time that
    // the schedule and the back-off keep to, and the watch of the
    // marketplace's replies, which it shows. Starts no thread.
    SessionRun(const core::Settings& settings, core::Clock& clock, std::shared_ptr<const core::Json> record,
               const std::unique_ptr<net::HttpClient>& session, RefreshGovernor& governor, OrderPoller& poller,
               const BidPlacement& bid, Owner owner, const AccountProtection& protection, const WallTime& wall_time,
               MarketplaceWatch& watch);

    SessionRun(const SessionRun&) = delete;
    SessionRun& operator=(const SessionRun&) = delete;

    // The whole run, on the bot thread; returns when it ends and lets nothing out.
    void run();
    // The run after the location check: login, hand-over to the HTTP client, polling.
    void proceed_on_assert();
    // The polling loop on the bot thread; returns once running is false. It
    // begins at the user's pause; a failed poll lengthens the pause or writes
    // the hint, a lost session is renewed, and the pause comes before every poll.
    // No request goes out outside the active hours, nor while a back-off holds.
    void check_orders();

    // The run's browser, by the toolkit launcher: the profile of the record's
    // `email` before its "@", the proxy named by `proxy_to_use` when
    // `use_proxy` is set, DevTools events always on. None after a failed start.
    std::unique_ptr<webdriver::DriverHandle> get_chromedriver();
    // Gives the HTTP client the run's proxy when the record asks for one;
    // never fails outwards (a failure leaves the client without a proxy).
    void check_and_set_session_proxy();
    // The header capture, a DevTools listener for "Network.requestWillBeSent":
    // the first request of the order list page gives the HTTP client the
    // marketplace's header set, and the capture removes itself.
    void set_session_headers(const core::Json& message);
    // The logged-in writer's marketplace id. Throws on a failed request or reply.
    core::Json get_user_id();

    // Stops the run from any thread: the poller refuses new orders, the flags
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

    // The host's hold on a bot it hands to a thread of its own: raises
    // software_started_running ahead of run(), which raises it again as its
    // first step, so the bot reads as initiating from the moment it is held.
    void initiate();
    // Lowers software_started_running again for a bot no thread will run.
    void abandon_initiation();
    // The hand-over's last step: the order list requests carry `user_id` from
    // here on, and running is raised unless the bot has been stopped (a run
    // raised it at the login already; a caller that polls with a session of
    // its own raises it here). check_orders then polls.
    void begin_polling(core::Json user_id);
    // Ends the polling loop after its current cycle, and the monitor at its
    // next look; the orders of that cycle are still handled. The stop does
    // this once it has made the poller refuse orders.
    void end_polling();

    // The run's status now. Safe from any thread.
    RunStatus status() const;
    // Calls on_status_change when it is set.
    void notify_status();

    // Called after every change of the status (phase, polls, bids), on the
    // thread that made it and with no lock held. Set before run() starts.
    std::function<void()> on_status_change;
    // Told, on the bot thread, when the marketplace has not answered for two
    // minutes, and then when it answers again; it must not wait. Set before run() starts.
    std::function<void(const OutageNotice&)> on_outage;
    // Told, on the bot thread, when the marketplace's replies have lost the
    // shape the bot reads, with what was missing; it must not wait. Set before run() starts.
    std::function<void(const std::string& detail)> on_replies_changed;
    // Where get_chromedriver finds the profiles and how it starts the driver.
    toolkit::LauncherEnvironment launcher;
    // The proxy record saved under a name (the proxy store's get_proxy_details).
    std::function<toolkit::ProxyRecord(std::string_view name)> proxy_details;

    // The run's state, read from any thread. The flags are raised in the
    // order software_started_running, driver_started, running and cleared by
    // terminate in the reverse order.
    bool running() const { return m_running; }
    bool driver_started() const { return m_driver_started; }
    bool software_started_running() const { return m_software_started_running; }
    // The ChromeDriver service's process id; kept after the stop, for the clean-up.
    long long driver_pid() const { return m_driver_pid; }
    // The run's browser; none before the launch and after a failed one.
    std::shared_ptr<webdriver::DriverHandle> driver() const;
    // What the governor's holds and the monitor wait on.
    const std::atomic<bool>& running_flag() const { return m_running; }
    // Raised by the stop; the poller refuses orders from then on.
    const std::atomic<bool>& stopped_flag() const { return m_terminated; }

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
    // Opens the order list page, gives the HTTP client its proxy and logs in;
    // a login that the marketplace's going away broke is made again once it
    // answers. False when the login fails or the bot is stopped meanwhile.
    bool log_in();
    // The order list page in the browser, once the marketplace answers; false after a stop.
    bool open_order_list_page();
    // Whether the browser now finds the marketplace gone.
    bool marketplace_went_away();
    // The cause of a failed login: the page's refusal of the credentials
    // when it gave one; a login page without the form's inputs, written and
    // told as a change of the marketplace's; else `otherwise`.
    std::string login_failure(const std::string& otherwise);
    // The header capture's listener and the cookie copy.
    void take_login_over();
    // The order list page once more (the capture sees its requests), the user
    // id, and the browser closed unless the record keeps it.
    void finish_hand_over();
    void quit_browser();

    struct Shown {
        RunPhase phase;
        std::string detail;
    };
    // The phase and its detail now.
    Shown shown() const;
    // A new phase; ignored once the bot is stopped, but for the stop's own.
    void set_phase(RunPhase phase, std::string detail = {});
    // The phase of a bot that polls: bidding, at a bid cap, or watching only.
    void show_polling_state();
    // Ends the bidding for a cause the status keeps.
    void fail(std::string cause);
    void note_poll_succeeded();
    // True once the polls have failed for a whole minute.
    bool note_poll_failed(const std::string& cause);
    // Outside the active hours: writes when polling starts again and waits for
    // it, then writes that it has. False when the bot was stopped meanwhile.
    bool wait_for_active_hours();
    // The marketplace asked for a pause: writes the back-off's line and holds
    // every request until it ends or `keep_going` falls.
    void back_off(const RateLimited& limited, const std::atomic<bool>& keep_going);
    // A request that got no answer: the outage begins (its line, its state)
    // or goes on, and the writer is told once it has lasted two minutes.
    void marketplace_down(const MarketplaceDown& down);
    // A request that got an answer ends the outage, if one was under way:
    // its line, with `next` saying what follows, and the writer told.
    void marketplace_answers(std::string_view next);
    void tell_outage(const OutageNotice& notice);
    // Shows what the watch of the replies has to say since it was last asked:
    // the state, the line and the notice when they changed, the line and the
    // polling state again once they are whole.
    void show_watch();
    // The pause before the next poll: the user's, or at most 10 s while an
    // odd reply waits to be told from a change.
    double next_poll_pause();
    // Runs `step` until the marketplace answers it: while it gets no answer,
    // or a browser page does not load for a reason of the network, the bot
    // waits for the marketplace as the polling loop does; while it asks for a
    // pause, the bot backs off. Other failures reach the caller. False when
    // the bot is stopped meanwhile.
    bool until_answered(const std::function<void()>& step, std::string_view next);

    const core::Settings& m_settings;
    core::Clock& m_clock;
    const std::shared_ptr<const core::Json> m_record;
    const std::string m_domain_name;
    const std::unique_ptr<net::HttpClient>& m_session;
    RefreshGovernor& m_governor;
    OrderPoller& m_poller;
    const BidPlacement& m_bid;
    const Owner m_owner;
    std::unique_ptr<toolkit::GlobalEngineController> m_main_engine;
    const ActiveHours& m_active_hours;
    const WallTime& m_wall_time;
    // Touched by the bot thread alone.
    BackOff m_back_off;
    std::optional<MarketplaceOutage> m_outage;
    MarketplaceWatch& m_watch;

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_driver_started{false};
    std::atomic<bool> m_software_started_running{false};
    std::atomic<long long> m_driver_pid{0};
    // Raised first by terminate: the run gives up at its next step, the poller refuses orders.
    std::atomic<bool> m_terminated{false};
    // Its opposite, lowered with it, for the waits that a stop ends.
    std::atomic<bool> m_not_stopped{true};

    // Guards m_driver, and the launch's hand-over against a stop.
    mutable std::mutex m_driver_mutex;
    // Swapped under m_driver_mutex, as terminate may quit it.
    std::shared_ptr<webdriver::DriverHandle> m_driver;
    // A stop that waits for the launch to return; guarded by m_driver_mutex.
    bool m_stop_requested = false;
    // One bot per account: held from the run's start to its stop; guarded by m_driver_mutex.
    std::optional<platform::FileLock> m_account_lock;

    // Guards the phase with its detail and time, and the session's health.
    mutable std::mutex m_status_mutex;
    RunPhase m_phase = RunPhase::Idle;
    std::string m_detail;
    double m_phase_since = 0.0;
    SessionHealth m_health;
};

}  // namespace tolvane::engine
