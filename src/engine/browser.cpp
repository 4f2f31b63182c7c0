/*
 * Builds a bot session and passes each later call on to the part that does the work: the run, the
 * order poller, the refresh governor or the bid placement. The constructor holds most of the
 * logic: it turns the settings record into protection, pause, criteria and cover messages and
 * wires the parts together. They then share one HTTP client and the run's flags, which the
 * governor and the poller are given. Without a record the same parts are built from empty
 * defaults.
 */
#include "engine/browser.h"

#include <algorithm>

#include "engine/bot_settings.h"

namespace tolvane::engine {

namespace {

// The user's poll pause from the record; throws SettingsError when it is missing or not a number.
std::optional<double> user_pause(const core::Json* record) {
    if (!record) {
        // An idle session has no record, so the governor is told of no user pause instead of
        // failing.
        return std::nullopt;
    }
    // A `refresh_rate` of 2.0 stays 2.0, while 0.4 or less becomes 0.5.
    return get_refresh_time(required_number(*record, "refresh_rate"));
}

// The HTTP client of the marketplace's JSON calls: an order list, user id or
// bid request that has not answered within its own time-out is given up, so
// that the next poll follows and a hung reply never holds the bot for long.
net::ClientOptions marketplace_client(const core::Settings& settings) {
    auto options = net::ClientOptions::from(settings);
    options.total_timeout_seconds = settings.marketplace_request_timeout_seconds;
    // Connecting is part of the total, so its limit is cut to fit: with a total of 10 s, a connect
    // limit of 30 s becomes 10 s and one of 5 s stays.
    options.connect_timeout_seconds =
        std::min(options.connect_timeout_seconds, settings.marketplace_request_timeout_seconds);
    return options;
}

// Whether failed polls lengthen the pause; an absent setting keeps the user's pause.
bool automatic_rate(const core::Json* record) {
    try {
        return record && required_flag(*record, "adjust_refresh_rate");
    } catch (const SettingsError&) {
        // A missing key is absorbed here, whereas a missing `refresh_rate` makes the constructor
        // throw.
        return false;
    }
}

}  // namespace

// Members are built in the order the header declares them. The run is handed `session`, the
// governor, the poller and the bid placement before they exist, so its constructor may keep the
// references but not use them. `data` is moved last because the initialisers before it still test
// and read it; moved sooner, it would look like an idle session. The weak pointer is fetched
// through a lambda because no shared_ptr owns the object yet during construction, and one taken
// now would be empty.
Browser::Browser(const core::Settings& settings, core::Clock& clock, std::shared_ptr<const core::Json> data)
    : m_protection(data ? AccountProtection::from_record(*data) : AccountProtection{}),
      m_wall_time(clock),
      m_run(
          settings, clock, data, session, m_governor, m_poller, m_bid, [this] { return weak_from_this(); },
          m_protection, m_wall_time, m_watch),
      m_governor(clock, m_run.running_flag(), user_pause(data.get()), automatic_rate(data.get())),
      m_criteria(data ? std::make_shared<const Criteria>(*data) : nullptr),
      m_bid(session, settings.domain_name, data ? cover_messages(*data) : std::vector<std::string>{}, m_criteria,
            [this] { m_run.notify_status(); }),
      m_poller(session, settings.domain_name, data, m_criteria, m_bid, m_run.stopped_flag(), m_protection, m_wall_time,
               m_watch),
      session(std::make_unique<net::HttpClient>(marketplace_client(settings))),
      data_input(std::move(data)),
      domain_name(settings.domain_name) {}

std::vector<std::string> Browser::get_messages() const {
    // Split afresh at each call; it matches the list given to the bid placement only because the
    // record never changes.
    return data_input ? cover_messages(*data_input) : std::vector<std::string>{};
}

net::FormValue Browser::get_levels() const {
    return m_poller.get_levels();
}

std::optional<std::vector<ListedOrder>> Browser::get_available_order_ids() {
    return m_poller.get_available_order_ids();
}

void Browser::blacklist_initial_orders() {
    m_poller.blacklist_initial_orders();
}

bool Browser::check_bid_order(const OrderDetails& order_details) {
    return m_poller.check_bid_order(order_details);
}

void Browser::count_earlier_bids(std::span<const double> accepted_at) {
    m_poller.count_earlier_bids(accepted_at);
}

void Browser::handle_listed_orders(const std::vector<ListedOrder>& orders) {
    m_poller.handle_listed_orders(orders);
}

void Browser::place_bid(const core::Json& order_id, const OrderDetails& order_details) {
    m_bid.place_bid(order_id, order_details);
}

void Browser::adjust_refresh_rate(std::string_view elevation) {
    m_governor.adjust_refresh_rate(elevation);
}

void Browser::refresh_decrease_monitor() {
    m_governor.refresh_decrease_monitor();
}

void Browser::external_monitor() {
    m_governor.external_monitor();
}

double Browser::current_refresh_rate() {
    return m_governor.current_refresh_rate();
}

void Browser::begin_polling(core::Json user_id) {
    m_run.begin_polling(std::move(user_id));
}

void Browser::end_polling() {
    m_run.end_polling();
}

void Browser::initiate() {
    m_run.initiate();
}

void Browser::abandon_initiation() {
    m_run.abandon_initiation();
}

void Browser::check_orders() {
    m_run.check_orders();
}

std::unique_ptr<webdriver::DriverHandle> Browser::get_chromedriver() {
    return m_run.get_chromedriver();
}

void Browser::check_and_set_session_proxy() {
    m_run.check_and_set_session_proxy();
}

void Browser::terminate() {
    m_run.terminate();
}

bool Browser::request_stop() {
    return m_run.request_stop();
}

bool Browser::recover_session(const std::string& cause) {
    return m_run.recover_session(cause);
}

RunStatus Browser::status() const {
    return m_run.status();
}

void Browser::set_session_headers(const core::Json& message) {
    m_run.set_session_headers(message);
}

void Browser::run() {
    m_run.run();
}

void Browser::proceed_on_assert() {
    m_run.proceed_on_assert();
}

core::Json Browser::get_user_id() {
    return m_run.get_user_id();
}

}  // namespace tolvane::engine
