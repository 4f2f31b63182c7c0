#include "engine/order_poller.h"

#include <iterator>

#include "core/console.h"
#include "engine/bot_settings.h"
#include "engine/marketplace.h"
#include "engine/order_feed.h"

namespace tolvane::engine {

OrderPoller::OrderPoller(const std::unique_ptr<net::HttpClient>& session, std::string domain_name,
                         std::shared_ptr<const core::Json> record, std::shared_ptr<const Criteria> criteria,
                         BidPlacement& bid, const std::atomic<bool>& stopped)
    : m_session(session), m_domain_name(std::move(domain_name)), m_record(std::move(record)), m_bid(bid),
      m_stopped(stopped) {
    if (criteria) {
        m_filter.emplace(std::move(criteria));
    }
}

const core::Json& OrderPoller::record() const {
    if (!m_record) {
        throw SettingsError("this bot has no settings");
    }
    return *m_record;
}

net::FormValue OrderPoller::get_levels() const {
    return academic_level_filter(required(record(), "levels"));
}

std::optional<std::vector<ListedOrder>> OrderPoller::get_available_order_ids() {
    auto levels = get_levels();
    if (required_flag(record(), "lauch_browser")) {
        return std::nullopt;
    }

    auto fetch_page = [&](const std::string& limit_from, std::vector<ListedOrder>& into) {
        auto reply =
            m_session->post_form(order_list_url(m_domain_name), order_list_form(user_id, levels, limit_from));
        check_session(reply);
        const long status = reply.status;
        OrderPage page;
        try {
            page = read_order_page(std::move(reply));
        } catch (const net::Error&) {
            if (status >= 200 && status < 300) {
                throw;
            }
            // The status says more than the body a failing server sends.
            throw net::Error("the marketplace answered with status " + std::to_string(status));
        }
        std::move(page.orders.begin(), page.orders.end(), std::back_inserter(into));
        return page.all_orders_count;
    };

    std::vector<ListedOrder> result;
    double all_orders_count = fetch_page("0", result);
    if (all_orders_count > kOrdersPerPage) {
        // Only one more page per poll: orders past the fortieth wait for a later poll.
        fetch_page(std::to_string(kOrdersPerPage), result);
    }
    return result;
}

void OrderPoller::blacklist_initial_orders() {
    auto orders = get_available_order_ids().value_or(std::vector<ListedOrder>{});
    core::print(std::to_string(orders.size()) + " orders available");
    for (const auto& order : orders) {
        if (order.id()) {
            blacklisted_ids.append(*order.id());
        }
    }
}

bool OrderPoller::check_bid_order(const OrderDetails& order_details) {
    if (!m_filter) {
        throw SettingsError("this bot has no settings");
    }
    if (m_stopped) {
        throw BotStopped();
    }
    const Rejections rejections = m_filter->judge(order_details);
    for (const auto& line : rejections) {
        core::print(line);
    }
    bid_current_order = rejections.empty();
    return bid_current_order;
}

void OrderPoller::handle_listed_orders(const std::vector<ListedOrder>& orders) {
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
                    m_bid.place_bid(order_id, order_details);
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

}  // namespace tolvane::engine
