#include "engine/browser.h"

#include "core/console.h"
#include "core/text.h"
#include "engine/bot_settings.h"
#include "engine/marketplace.h"

namespace tolvane::engine {

namespace {

constexpr double kHintPause = 20.0;

// The user's poll pause from the record; throws SettingsError when it is missing or not a number.
std::optional<double> user_pause(const core::Json* record) {
    if (!record) {
        return std::nullopt;
    }
    return get_refresh_time(required_number(*record, "refresh_rate"));
}

// Whether failed polls lengthen the pause; an absent setting keeps the user's pause.
bool automatic_rate(const core::Json* record) {
    try {
        return record && required_flag(*record, "adjust_refresh_rate");
    } catch (const SettingsError&) {
        return false;
    }
}

}  // namespace

Browser::Browser(const core::Settings& settings, core::Clock& clock, std::shared_ptr<const core::Json> data)
    : m_governor(clock, running, user_pause(data.get()), automatic_rate(data.get())),
      m_criteria(data ? std::make_shared<const Criteria>(*data) : nullptr),
      m_bid(session, settings.domain_name, data ? cover_messages(*data) : std::vector<std::string>{}, m_criteria,
            [this] { notify_status(); }),
      m_poller(session, settings.domain_name, data, m_criteria, m_bid, m_terminated),
      session(std::make_unique<net::HttpClient>(net::ClientOptions::from(settings))),
      main_engine(std::make_unique<toolkit::GlobalEngineController>(settings, clock)),
      data_input(std::move(data)),
      domain_name(settings.domain_name),
      m_settings(settings),
      m_clock(clock) {
    m_phase_since = m_clock.now();
}

const core::Json& Browser::record() const {
    if (!data_input) {
        throw SettingsError("this bot has no settings");
    }
    return *data_input;
}

std::vector<std::string> Browser::get_messages() const {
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

void Browser::check_orders() {
    core::print("Bid process started");
    set_phase(RunPhase::Bidding);
    while (running) {
        m_clock.sleep(current_refresh_rate());
        // Why the session must be renewed before the next poll; empty while it holds.
        std::string renew;
        try {
            auto orders = get_available_order_ids();
            if (!orders) {
                throw SettingsError("the bot is in browse-only mode and does not poll");
            }
            note_poll_succeeded();
            handle_listed_orders(*orders);
        } catch (const SessionEnded&) {
            renew = "The marketplace ended the session";
        } catch (...) {
            // The error's own text says what failed: no connection, a time-out,
            // the status, a reply that is not JSON.
            const std::string cause = core::message_of(std::current_exception());
            if (note_poll_failed(cause)) {
                renew = "The order list has failed for a minute (" + cause + ")";
            } else {
                if (m_governor.automatic()) {
                    core::print("The poll failed: " + cause);
                    adjust_refresh_rate("increase");
                } else {
                    core::print(
                        "Hint: If the error persists, increase the 'Refresh rate' or turn on 'Auto refresh rate'");
                    core::print("The poll failed: " + cause);
                    m_clock.sleep_while(kHintPause, running);
                }
            }
        }
        if (!renew.empty() && running && !recover_session(renew)) {
            return;
        }
    }
}

}  // namespace tolvane::engine
