// The polling loop and the refresh-rate governor: poll at the current pause,
// take every unseen order through conversion, filter and bid, and stretch the
// pause after failed polls until 500 s without errors let the monitor shrink it.

#include <cmath>

#include "core/console.h"
#include "core/text.h"
#include "engine/bot_settings.h"
#include "engine/browser.h"
#include "engine/marketplace.h"

namespace tolvane::engine {

namespace {

constexpr double kRefreshStep = 0.1;
constexpr double kFailedPollPause = 20.0;
constexpr double kMonitorPause = 60.0;
// Tenths added and taken away in binary floating point drift (1.0 + 3 x 0.1 - 3 x 0.1
// is 1.0000000000000002); a pause this close to the user's counts as the user's.
constexpr double kRefreshTolerance = 1e-9;

}  // namespace

double Browser::current_refresh_rate() {
    std::lock_guard lock(refresh_mutex);
    return adjustible_refresh_rate;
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
                bool automatic = false;
                try {
                    automatic = required_flag(record(), "adjust_refresh_rate");
                } catch (const SettingsError&) {
                    // Without the setting the pause stays the user's.
                }
                if (automatic) {
                    core::print("The poll failed: " + cause);
                    adjust_refresh_rate("increase");
                } else {
                    core::print(
                        "Hint: If the error persists, increase the 'Refresh rate' or turn on 'Auto refresh rate'");
                    core::print("The poll failed: " + cause);
                    m_clock.sleep_while(kFailedPollPause, running);
                }
            }
        }
        if (!renew.empty() && running && !recover_session(renew)) {
            return;
        }
    }
}

void Browser::handle_listed_orders(const std::vector<ListedOrder>& orders) {
    for (const auto& listed : orders) {
        try {
            if (!listed.id()) {
                throw OrderError("the order has no id");
            }
            const auto& order_id = *listed.id();
            if (blacklisted_ids.contains(order_id)) {
                continue;
            }
            auto order_details = collect_order_details(listed.parse());
            // Marked seen only once converted: an order that cannot be
            // converted is tried again at the next poll.
            blacklisted_ids.append(order_id);
            if (check_bid_order(order_details)) {
                try {
                    place_bid(order_id, order_details);
                } catch (const SessionEnded&) {
                    // The marketplace never judged this bid: once logged in
                    // again, the order is judged afresh if it is still listed.
                    blacklisted_ids.remove(order_id);
                    throw;
                }
            }
        } catch (const SessionEnded&) {
            // Every later bid of this poll would meet the same end.
            bid_current_order = true;
            throw;
        } catch (...) {
            // The order is dropped without a message; the next one follows.
        }
        bid_current_order = true;
    }
}

void Browser::adjust_refresh_rate(std::string_view elevation) {
    try {
        if (elevation == "increase") {
            core::print("Adjusting refresh rate _in_...");
            {
                std::lock_guard lock(refresh_mutex);
                adjustible_refresh_rate += kRefreshStep;
                time_reset_refresh = m_clock.now() + kRefreshResetSeconds;
            }
            // A stop ends the hold, as it ends the hint's.
            m_clock.sleep_while(kFailedPollPause, running);
        } else if (elevation == "decrease") {
            std::lock_guard lock(refresh_mutex);
            decrease_refresh_rate_locked();
        }
    } catch (...) {
        // The governor never fails its caller.
    }
}

void Browser::decrease_refresh_rate_locked() {
    if (adjustible_refresh_rate - refresh_rate > kRefreshTolerance && refresh_rate > 0.3) {
        core::print("Adjusting refresh rate _de_...");
        adjustible_refresh_rate -= kRefreshStep;
        if (std::abs(adjustible_refresh_rate - refresh_rate) <= kRefreshTolerance) {
            adjustible_refresh_rate = refresh_rate;
        }
    }
}

void Browser::refresh_decrease_monitor() {
    try {
        if (!required_flag(record(), "adjust_refresh_rate")) {
            return;
        }
        std::lock_guard lock(refresh_mutex);
        if (m_clock.now() > time_reset_refresh) {
            decrease_refresh_rate_locked();
        }
    } catch (...) {
        // A missing setting or any other error is dropped; the monitor goes on.
    }
}

void Browser::external_monitor() {
    while (running) {
        refresh_decrease_monitor();
        m_clock.sleep_while(kMonitorPause, running);
    }
}

}  // namespace tolvane::engine
