// The session run: the browser launch by the toolkit launcher with the
// arguments this account's settings record gives, the location check, login,
// the hand-over from the browser to the HTTP client (cookies, headers, proxy),
// the user id, seeding and the polling loop; the renewal of a session the
// marketplace ended, through the same steps; and the stop, which may come
// from the page at any step.
#include "engine/session_run.h"

#include <algorithm>
#include <thread>

#include "core/console.h"
#include "core/text.h"
#include "engine/bot_settings.h"
#include "engine/local_time.h"
#include "engine/marketplace.h"
#include "toolkit/error.h"
#include "toolkit/profile_guard.h"
#include "webdriver/error.h"

namespace tolvane::engine {

namespace {

constexpr const char* kOrderListPage = "/available_orders";
// The browser's own order list request: its URL holds this text.
constexpr const char* kOrderListMarker = "com/available_orders";
// What follows an outage, for the line that says it ended.
constexpr const char* kLoginGoesOn = "the login goes on";
constexpr const char* kBiddingBegins = "bidding begins";
// The longest pause after an odd order list reply, so that three in a row
// are told within 30 s whatever the user's pause.
constexpr double kConfirmPauseSeconds = 10.0;

// A request header by name, whatever its letter case; none when absent or not text.
const core::Json* header_named(const core::Json& headers, std::string_view name) {
    if (!headers.is_object()) {
        return nullptr;
    }
    for (const auto& [key, value] : headers.items()) {
        if (value.is_string() && core::ascii_iequals(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

}  // namespace

SessionRun::SessionRun(const core::Settings& settings, core::Clock& clock, std::shared_ptr<const core::Json> record,
                       const std::unique_ptr<net::HttpClient>& session, RefreshGovernor& governor, OrderPoller& poller,
                       const BidPlacement& bid, Owner owner, const AccountProtection& protection,
                       const WallTime& wall_time, MarketplaceWatch& watch)
    : m_settings(settings),
      m_clock(clock),
      m_record(std::move(record)),
      m_domain_name(settings.domain_name),
      m_session(session),
      m_governor(governor),
      m_poller(poller),
      m_bid(bid),
      m_owner(std::move(owner)),
      m_main_engine(std::make_unique<toolkit::GlobalEngineController>(settings, clock)),
      m_active_hours(protection.active_hours),
      m_wall_time(wall_time),
      m_watch(watch),
      m_phase_since(clock.now()) {}

const core::Json& SessionRun::record() const {
    if (!m_record) {
        throw SettingsError("this bot has no settings");
    }
    return *m_record;
}

RunStatus SessionRun::status() const {
    RunStatus copy;
    {
        std::lock_guard lock(m_status_mutex);
        copy.phase = m_phase;
        copy.detail = m_detail;
        copy.since = m_phase_since;
        copy.last_good_poll = m_health.last_good_poll();
        copy.failing_since = m_health.failing_since();
        copy.last_failure = m_health.last_failure();
    }
    copy.orders_bid = m_bid.orders_bid;
    copy.now = m_clock.now();
    copy.unix_now = m_wall_time.now();
    return copy;
}

void SessionRun::notify_status() {
    if (on_status_change) {
        on_status_change();
    }
}

void SessionRun::set_phase(RunPhase phase, std::string detail) {
    {
        std::lock_guard lock(m_status_mutex);
        // Whatever a stopped run still does lands on a bot nobody shows.
        if (m_terminated && phase != RunPhase::Stopping && phase != RunPhase::Idle) {
            return;
        }
        // A stop that was waiting for the launch keeps saying why it waited.
        if ((m_phase == phase && m_detail == detail) ||
            (m_phase == RunPhase::Stopping && phase == RunPhase::Stopping)) {
            return;
        }
        m_phase = phase;
        m_detail = std::move(detail);
        m_phase_since = m_clock.now();
    }
    notify_status();
}

SessionRun::Shown SessionRun::shown() const {
    std::lock_guard lock(m_status_mutex);
    return {m_phase, m_detail};
}

void SessionRun::fail(std::string cause) {
    end_polling();
    set_phase(RunPhase::Failed, std::move(cause));
}

void SessionRun::note_poll_succeeded() {
    {
        std::lock_guard lock(m_status_mutex);
        m_health.poll_succeeded(m_clock.now());
    }
    notify_status();
}

bool SessionRun::note_poll_failed(const std::string& cause) {
    bool lost = false;
    {
        std::lock_guard lock(m_status_mutex);
        lost = m_health.poll_failed(m_clock.now(), cause);
    }
    notify_status();
    return lost;
}

std::shared_ptr<webdriver::DriverHandle> SessionRun::driver() const {
    std::lock_guard lock(m_driver_mutex);
    return m_driver;
}

void SessionRun::initiate() {
    m_software_started_running = true;
}

void SessionRun::abandon_initiation() {
    m_software_started_running = false;
}

std::shared_ptr<webdriver::DriverHandle> SessionRun::current_driver() {
    auto handle = driver();
    if (!handle) {
        throw webdriver::Error("invalid session id", "the bot has no browser");
    }
    return handle;
}

std::unique_ptr<webdriver::DriverHandle> SessionRun::get_chromedriver() {
    const core::Json& settings = record();
    const std::string suffix = profile_folder_name(required(settings, "email").get<std::string>());
    // DevTools events are always on: the header capture needs them.
    if (required_flag(settings, "use_proxy")) {
        if (!proxy_details) {
            throw SettingsError("no proxy store to look the proxy up in");
        }
        const toolkit::ProxyRecord proxy = proxy_details(required(settings, "proxy_to_use").get<std::string>());
        return toolkit::get_chromedriver(launcher, suffix, true, true, proxy);
    }
    return toolkit::get_chromedriver(launcher, suffix, false, true);
}

void SessionRun::check_and_set_session_proxy() {
    try {
        if (!required_flag(record(), "use_proxy") || !proxy_details) {
            return;
        }
        const toolkit::ProxyRecord found = proxy_details(required(record(), "proxy_to_use").get<std::string>());
        // The credentials travel apart from the address, so a user name or
        // password holding "@" or ":" works. Both schemes reach the proxy as a
        // plain HTTP proxy, as the browser does.
        const net::Proxy proxy{"http://" + found.proxy + ":" + found.http_port, found.usename, found.password};
        m_session->set_proxies({{"http", proxy}, {"https", proxy}});
    } catch (...) {
        // The run goes on without a proxy in the HTTP client; the browser's
        // location check has already vouched for the browser's route.
    }
}

void SessionRun::terminate() {
    set_phase(RunPhase::Stopping);
    try {
        core::print("Terminating");
        std::shared_ptr<webdriver::DriverHandle> handle;
        {
            std::lock_guard lock(m_driver_mutex);
            m_terminated = true;
            m_not_stopped = false;
            handle = m_driver;
        }
        end_polling();
        m_driver_started = false;
        m_software_started_running = false;
        if (handle) {
            handle->quit();
        }
        core::print("Bot terminated successfully");
    } catch (...) {
        // A stop never fails outwards; what it did so far stays done.
    }
    // Only now, with the browser gone, may another run take the account.
    release_account();
    set_phase(RunPhase::Idle);
}

bool SessionRun::request_stop() {
    {
        std::lock_guard lock(m_driver_mutex);
        if (m_driver_started || m_terminated) {
            return false;
        }
        m_stop_requested = true;
    }
    set_phase(RunPhase::Stopping, "The bot stops as soon as its browser has started");
    return true;
}

void SessionRun::set_session_headers(const core::Json& message) {
    try {
        const auto& request = message.at("params").at("request");
        const std::string url = request.at("url").get<std::string>();
        if (url.find(kOrderListMarker) == std::string::npos) {
            return;
        }
        const auto& headers = request.at("headers");
        const core::Json* sec_ch_ua = header_named(headers, "sec-ch-ua");
        const core::Json* user_agent = header_named(headers, "User-Agent");
        if (!sec_ch_ua || !user_agent) {
            return;  // a later request of the page may carry both
        }
        m_session->set_headers(
            marketplace_headers(m_domain_name, sec_ch_ua->get<std::string>(), user_agent->get<std::string>()));
        core::print("'" + url + "'");
        current_driver()->remove_listeners();
    } catch (...) {
        // An event of another shape, or a browser already closed: the capture
        // stays or has nothing left to remove.
    }
}

core::Json SessionRun::get_user_id() {
    const auto reply = post_to_marketplace(*m_session, user_id_url(m_domain_name), user_id_form());
    return reply.json().at("variables").at("current_user").at("id");
}

void SessionRun::run() {
    {
        std::lock_guard lock(m_driver_mutex);
        if (m_terminated) {
            return;  // stopped before the bot thread got here
        }
        m_software_started_running = true;
    }
    set_phase(RunPhase::Launching);
    if (!take_account()) {
        m_software_started_running = false;
        return;
    }
    if (!launch_browser()) {
        // A failed launch leaves the bot idle, so the user can fix the browser
        // and start again without restarting the program.
        m_software_started_running = false;
        release_account();
        return;
    }
    try {
        launched_run();
    } catch (...) {
        // The run ends quietly at the failing step; the flags say where it
        // stopped, and the status keeps the cause.
        set_phase(RunPhase::Failed, core::message_of(std::current_exception()));
    }
}

bool SessionRun::take_account() {
    std::optional<platform::FileLock> lock;
    try {
        const auto profile =
            toolkit::profile_folder(launcher, profile_folder_name(required(record(), "email").get<std::string>()));
        if (!profile) {
            throw toolkit::Error("the profile folder cannot be made");
        }
        lock = toolkit::lock_account(*profile);
    } catch (...) {
        const std::string cause =
            "The account's profile folder cannot be used: " + core::message_of(std::current_exception());
        core::print(cause);
        set_phase(RunPhase::Failed, cause);
        return false;
    }
    if (!lock) {
        const std::string cause = "Another copy of the program is already bidding for this account";
        core::print(cause);
        set_phase(RunPhase::Idle, cause);
        return false;
    }
    std::lock_guard guard(m_driver_mutex);
    m_account_lock = std::move(lock);
    return true;
}

void SessionRun::release_account() {
    std::lock_guard lock(m_driver_mutex);
    m_account_lock.reset();
}

bool SessionRun::launch_browser() {
    std::shared_ptr<webdriver::DriverHandle> handle;
    std::string failure = "The browser did not start";
    try {
        handle = get_chromedriver();
    } catch (...) {
        // The launcher wrote what it knew; the status keeps what was thrown.
        failure += ": " + core::message_of(std::current_exception());
    }
    bool stop_now = false;
    {
        std::unique_lock lock(m_driver_mutex);
        if (m_terminated) {
            // Stopped while the browser was starting: it must not outlive the stop.
            lock.unlock();
            if (handle) {
                handle->quit();
            }
            return false;
        }
        if (handle) {
            m_driver = handle;
            m_driver_pid = handle->service_pid();
            m_driver_started = true;
        }
        stop_now = m_stop_requested;
    }
    if (stop_now) {
        // The stop the page asked for while the browser was starting.
        terminate();
        return false;
    }
    if (!handle) {
        set_phase(RunPhase::Failed, failure);
        return false;
    }
    return true;
}

bool SessionRun::location_confirmed() {
    m_main_engine = std::make_unique<toolkit::GlobalEngineController>(m_settings, m_clock, current_driver(),
                                                                      m_session.get(), m_record, get_default_vals());
    m_main_engine->stop_requested = [this] { return m_terminated.load(); };

    const bool check_location = required_flag(record(), "use_proxy") || required_flag(record(), "always_assert");
    if (!check_location) {
        return true;
    }
    const auto location = required(record(), "proxy_location").get<std::string>();
    if (m_main_engine->assert_browser_location(location) == true) {
        return true;
    }
    if (!m_terminated) {
        core::print("Bot not in your specified location...");
        set_phase(RunPhase::Failed, "Bot not in your specified location");
    }
    return false;
}

void SessionRun::launched_run() {
    set_phase(RunPhase::LoggingIn);
    if (location_confirmed()) {
        proceed_on_assert();
    }
}

bool SessionRun::open_order_list_page() {
    return until_answered([this] { current_driver()->navigate(m_domain_name + kOrderListPage); }, kLoginGoesOn);
}

bool SessionRun::log_in() {
    for (;;) {
        if (!open_order_list_page()) {
            return false;
        }
        check_and_set_session_proxy();
        m_clock.sleep(m_settings.login_pause_seconds);
        if (m_main_engine->carryout_login_process(m_domain_name)) {
            return true;
        }
        // A login that failed because the marketplace went away while it ran
        // is made again once it answers; any other failure stands, and a
        // refused password is never sent again.
        if (m_terminated || m_main_engine->credentials_refused() || !marketplace_went_away()) {
            return false;
        }
    }
}

bool SessionRun::marketplace_went_away() {
    try {
        current_driver()->navigate(m_domain_name + kOrderListPage);
        return false;
    } catch (const std::exception& failure) {
        return page_load_down(failure).has_value();
    }
}

std::string SessionRun::login_failure(const std::string& otherwise) {
    // A refused password is the writer's to mend, and says so.
    if (m_main_engine && m_main_engine->credentials_refused()) {
        return std::string(toolkit::k_credentials_refused);
    }
    // A login page without the form's inputs is the marketplace's change, and
    // no try of the bot's will mend it.
    const std::string missing = m_main_engine ? m_main_engine->login_form_missing() : std::string();
    if (missing.empty()) {
        return otherwise;
    }
    const std::string detail = "the login page had no " + missing + " input in 3 tries in a row";
    core::print("The marketplace's replies changed: " + detail +
                ", so the bot cannot log in. Check the login page in a browser, or look for an update of the "
                "program; then press START again.");
    if (on_replies_changed) {
        try {
            on_replies_changed(detail);
        } catch (...) {
            // Telling the writer is not the bot's business.
        }
    }
    return "The marketplace's replies changed: " + detail;
}

void SessionRun::proceed_on_assert() {
    const bool logged_in = log_in();
    {
        std::lock_guard lock(m_driver_mutex);
        if (m_terminated) {
            return;  // stopped during the login: nothing more to say or do
        }
        m_running = logged_in;
    }
    if (!logged_in) {
        core::print("Unable to login");
        set_phase(RunPhase::Failed, login_failure("Unable to login"));
        return;
    }
    if (required_flag(record(), "lauch_browser")) {
        core::print("Chrome open for normal browsing");
        set_phase(RunPhase::BrowseOnly);
        return;
    }
    try {
        bidding_run();
    } catch (...) {
        // A run that cannot go on must not look like one that bids.
        end_polling();
        throw;
    }
}

void SessionRun::take_login_over() {
    const auto handle = current_driver();
    // The listener holds the session weakly: the driver that keeps it belongs
    // to the session, and a strong hold would keep both alive for good.
    // The run lives inside the session, so it lives as long as that hold.
    handle->add_listener("Network.requestWillBeSent", [this, owner = m_owner()](const core::Json& message) {
        auto session_of_run = owner.lock();
        if (!session_of_run) {
            return;
        }
        set_session_headers(message);
        if (session_of_run.use_count() == 1) {
            // Everyone else let go meanwhile: the session, and with it the
            // driver that runs this event thread, must end on another thread.
            std::thread([last = std::move(session_of_run)] {}).detach();
        }
    });
    m_main_engine->transfer_driver_cookies_to_session();
}

void SessionRun::finish_hand_over() {
    core::Json user_id;
    if (!open_order_list_page() || !until_answered([&] { user_id = get_user_id(); }, kLoginGoesOn)) {
        throw BotStopped();
    }
    begin_polling(std::move(user_id));
    if (!required_flag(record(), "maintain_browser")) {
        current_driver()->quit();
    }
}

void SessionRun::quit_browser() {
    if (const auto handle = driver()) {
        try {
            handle->quit();
        } catch (...) {
            // A browser that is gone already needs no more quitting.
        }
    }
}

void SessionRun::bidding_run() {
    take_login_over();
    if (m_terminated) {
        throw BotStopped();
    }
    // The monitor's thread holds the session until it sees the stop, within
    // its minute's pause; a session nobody owns any more has no monitor to start.
    std::thread([this, held = std::shared_ptr<void>(m_owner())] { m_governor.external_monitor(); }).detach();
    finish_hand_over();
    // The seeding is a poll like any other: it waits for the active hours
    // and for the marketplace too.
    if (!wait_for_active_hours() || !until_answered([this] { m_poller.blacklist_initial_orders(); }, kBiddingBegins)) {
        return;
    }
    check_orders();
}

void SessionRun::begin_polling(core::Json user_id) {
    m_poller.user_id = std::move(user_id);
    std::lock_guard lock(m_driver_mutex);
    if (!m_terminated) {
        m_running = true;
    }
}

void SessionRun::end_polling() {
    m_running = false;
}

void SessionRun::check_orders() {
    core::print("Bid process started");
    show_polling_state();
    m_governor.start_polling();
    while (m_running) {
        if (m_outage) {
            // A marketplace that is down is tried on a back-off of its own,
            // which a stop cuts short; the user's pause is never cut short.
            if (!m_clock.sleep_while(m_outage->next_pause(), m_running)) {
                return;
            }
        } else {
            m_clock.sleep(next_poll_pause());
        }
        if (!wait_for_active_hours()) {
            return;
        }
        // Why the session must be renewed before the next poll; empty while it holds.
        std::string renew;
        try {
            auto orders = m_poller.get_available_order_ids();
            if (!orders) {
                throw SettingsError("the bot is in browse-only mode and does not poll");
            }
            marketplace_answers(m_poller.watch_only() ? "watching goes on" : "bidding goes on");
            note_poll_succeeded();
            m_watch.reply_whole();
            m_poller.handle_listed_orders(*orders);
            show_watch();
            show_polling_state();
        } catch (const ReplyChanged& changed) {
            // The marketplace answered, in a shape this program does not
            // read: neither a failed request for the governor nor a lost
            // session, and no pause of the user's would mend it.
            marketplace_answers({});
            m_watch.reply_changed(changed.missing);
            show_watch();
        } catch (const MarketplaceDown& down) {
            // Not a failed poll: neither the governor nor the lost-session
            // count is for a marketplace that does not answer at all.
            marketplace_down(down);
        } catch (const SessionEnded&) {
            marketplace_answers({});
            renew = "The marketplace ended the session";
        } catch (const RateLimited& limited) {
            // Not a failed poll: the governor's increase and the lost-session
            // count are for faults, and this is the marketplace's own word.
            marketplace_answers({});
            back_off(limited, m_running);
            show_polling_state();
        } catch (...) {
            // The error's own text says what failed: the status, a reply that
            // is not JSON.
            marketplace_answers({});
            const std::string cause = core::message_of(std::current_exception());
            if (note_poll_failed(cause)) {
                renew = "The order list has failed for a minute (" + cause + ")";
            } else {
                if (m_governor.automatic()) {
                    core::print("The poll failed: " + cause);
                    m_governor.adjust_refresh_rate("increase");
                } else {
                    core::print(
                        "Hint: If the error persists, increase the 'Refresh rate' or turn on 'Auto refresh rate'");
                    core::print("The poll failed: " + cause);
                    m_clock.sleep_while(m_settings.poll_hint_pause_seconds, m_running);
                }
            }
        }
        if (!renew.empty() && m_running && !recover_session(renew)) {
            return;
        }
    }
}

double SessionRun::next_poll_pause() {
    const double pause = m_governor.current_refresh_rate();
    return m_watch.suspects() ? std::min(pause, kConfirmPauseSeconds) : pause;
}

void SessionRun::show_watch() {
    const auto change = m_watch.take_change();
    if (!change) {
        return;
    }
    switch (*change) {
        case WatchChange::Raised:
            // The state first, as for an outage: whoever reads the line finds it shown.
            set_phase(RunPhase::MarketplaceChanged, m_watch.detail());
            core::print("The marketplace's replies changed: " + m_watch.detail() +
                        ". Nothing the bot cannot read is bid on. Wait a while, check the marketplace in a "
                        "browser, or look for an update of the program.");
            if (on_replies_changed) {
                try {
                    on_replies_changed(m_watch.detail());
                } catch (...) {
                    // Telling the writer is not the bot's business; it goes on.
                }
            }
            break;
        case WatchChange::Updated:
            set_phase(RunPhase::MarketplaceChanged, m_watch.detail());
            break;
        case WatchChange::Cleared:
            core::print(std::string("The marketplace's replies have their usual shape again; ") +
                        (m_poller.watch_only() ? "watching goes on" : "bidding goes on"));
            show_polling_state();
            break;
    }
}

void SessionRun::show_polling_state() {
    if (m_watch.raised()) {
        set_phase(RunPhase::MarketplaceChanged, m_watch.detail());
    } else if (m_poller.watch_only()) {
        set_phase(RunPhase::WatchOnly, "no bids are sent");
    } else if (const auto resumes = m_poller.bids_resume_at(m_wall_time.now())) {
        set_phase(RunPhase::AtBidLimit, "bidding resumes at " + local_hh_mm(*resumes));
    } else {
        set_phase(RunPhase::Bidding);
    }
}

void SessionRun::marketplace_down(const MarketplaceDown& down) {
    const double now = m_clock.now();
    const bool began = !m_outage;
    if (began) {
        m_outage.emplace(down, now, m_wall_time.now(), m_governor.refresh_rate);
    } else {
        m_outage->failed_again(down);
    }
    // The state first: whoever reads the line finds the bot already waiting.
    set_phase(RunPhase::WaitingForMarketplace, m_outage->detail());
    if (began) {
        core::print(m_outage->began_line());
    }
    if (m_outage->notice_due(now)) {
        tell_outage(m_outage->notice(now, false));
    }
}

void SessionRun::marketplace_answers(std::string_view next) {
    if (!m_outage) {
        return;
    }
    const double now = m_clock.now();
    core::print(m_outage->ended_line(now, next));
    if (m_outage->noticed()) {
        tell_outage(m_outage->notice(now, true));
    }
    m_outage.reset();
}

void SessionRun::tell_outage(const OutageNotice& notice) {
    if (!on_outage) {
        return;
    }
    try {
        on_outage(notice);
    } catch (...) {
        // Telling the writer is not the bot's business; it goes on.
    }
}

bool SessionRun::until_answered(const std::function<void()>& step, std::string_view next) {
    const Shown before = shown();
    for (;;) {
        try {
            step();
            if (m_outage) {
                marketplace_answers(next);
                set_phase(before.phase, before.detail);
            }
            show_watch();
            return true;
        } catch (const ReplyChanged& changed) {
            // The seeding's list reply lacked its shape: told and tried again
            // as the polling loop does.
            marketplace_answers(next);
            m_watch.reply_changed(changed.missing);
            show_watch();
            if (!m_clock.sleep_while(next_poll_pause(), m_not_stopped)) {
                return false;
            }
            continue;
        } catch (const MarketplaceDown& down) {
            marketplace_down(down);
        } catch (const RateLimited& limited) {
            back_off(limited, m_not_stopped);
            if (!m_not_stopped) {
                return false;
            }
            continue;
        } catch (const webdriver::Error& failure) {
            const auto down = page_load_down(failure);
            if (!down) {
                throw;
            }
            marketplace_down(*down);
        }
        if (!m_clock.sleep_while(m_outage->next_pause(), m_not_stopped)) {
            return false;
        }
    }
}

bool SessionRun::wait_for_active_hours() {
    const double now = m_wall_time.now();
    if (!m_active_hours.enabled() || m_active_hours.is_active(now)) {
        return true;
    }
    core::print(ActiveHours::outside_line(now, m_active_hours.next_start(now)));
    const Shown before = shown();
    // Asked again after each wait: the user's time zone may have changed
    // meanwhile. The wait ends at midnight too, when "tomorrow" becomes "today".
    for (double at = now; m_running && !m_active_hours.is_active(at); at = m_wall_time.now()) {
        const double opening = m_active_hours.next_start(at);
        set_phase(RunPhase::OutsideHours, "polling starts again " + ActiveHours::opening_words(at, opening));
        m_wall_time.sleep_until(std::min(opening, next_local_midnight(at)), m_running);
    }
    if (!m_running) {
        return false;
    }
    core::print(ActiveHours::resumed_line());
    set_phase(before.phase, before.detail);
    return true;
}

void SessionRun::back_off(const RateLimited& limited, const std::atomic<bool>& keep_going) {
    const std::optional<std::string_view> retry_after =
        limited.retry_after ? std::optional<std::string_view>(*limited.retry_after) : std::nullopt;
    const auto pause = m_back_off.on_reply(limited.status, retry_after, m_wall_time.now());
    if (!pause) {
        return;  // the rule that threw it always asks for one
    }
    core::print(pause->line());
    const Shown before = shown();
    set_phase(RunPhase::BackingOff, "requests resume at " + local_hh_mm_ss(pause->until));
    m_wall_time.sleep_until(pause->until, keep_going);
    set_phase(before.phase, before.detail);
}

bool SessionRun::recover_session(const std::string& cause) {
    if (m_terminated) {
        return false;
    }
    core::print(cause + "; logging in again");
    bool allowed = false;
    {
        std::lock_guard lock(m_status_mutex);
        allowed = m_health.take_recovery(m_clock.now());
    }
    if (!allowed) {
        const std::string bound = "The session with the marketplace was lost " +
                                  std::to_string(SessionHealth::kRecoveriesPerHour + 1) + " times within an hour";
        core::print(bound + "; the bot has stopped bidding. Check the account in a browser, then press START again.");
        fail(bound);
        return false;
    }
    set_phase(RunPhase::Recovering, cause);
    try {
        // The browser kept open after the last login still holds the profile.
        quit_browser();
        if (!launch_browser() || !location_confirmed()) {
            end_polling();
            return false;
        }
        if (!log_in()) {
            if (!m_terminated) {
                core::print("Unable to login");
                fail(login_failure("Unable to login again: " + cause));
            }
            return false;
        }
        take_login_over();
        finish_hand_over();
    } catch (...) {
        if (m_terminated) {
            return false;
        }
        const std::string failure = core::message_of(std::current_exception());
        core::print("Logging in again failed: " + failure + ". Press START to try again.");
        fail("Logging in again failed: " + failure);
        return false;
    }
    if (m_terminated) {
        return false;
    }
    core::print("Logged in again; the bot goes on bidding");
    show_polling_state();
    return true;
}

}  // namespace tolvane::engine
