#include "engine/browser.h"

#include <iterator>
#include <random>

#include "core/console.h"
#include "engine/bot_settings.h"
#include "engine/marketplace.h"

namespace tolvane::engine {

Browser::Browser(const core::Settings& settings, core::Clock& clock, std::shared_ptr<const core::Json> data)
    : session(std::make_unique<net::HttpClient>(net::ClientOptions::from(settings))),
      main_engine(std::make_unique<toolkit::GlobalEngineController>(settings, clock)),
      data_input(std::move(data)),
      domain_name(settings.domain_name),
      m_settings(settings),
      m_clock(clock) {
    m_phase_since = m_clock.now();
    choose_message = [random = std::make_shared<std::mt19937_64>(std::random_device{}())](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(*random);
    };
    if (!data_input) {
        return;
    }
    messages = get_messages();
    refresh_rate = get_refresh_time(required_number(*data_input, "refresh_rate"));
    time_reset_refresh = m_clock.now() + kRefreshResetSeconds;
    m_criteria = std::make_shared<const Criteria>(*data_input);
    m_filter.emplace(m_criteria);
}

const core::Json& Browser::record() const {
    if (!data_input) {
        throw SettingsError("this bot has no settings");
    }
    return *data_input;
}

const Criteria& Browser::criteria() const {
    if (!m_criteria) {
        throw SettingsError("this bot has no settings");
    }
    return *m_criteria;
}

bool Browser::check_bid_order(const OrderDetails& order_details) {
    if (!m_filter) {
        throw SettingsError("this bot has no settings");
    }
    if (m_terminated) {
        throw BotStopped();
    }
    const Rejections rejections = m_filter->judge(order_details);
    for (const auto& line : rejections) {
        core::print(line);
    }
    bid_current_order = rejections.empty();
    return bid_current_order;
}

std::vector<std::string> Browser::get_messages() const {
    std::vector<std::string> pieces;
    if (!data_input || !data_input->is_object()) {
        return pieces;
    }
    auto it = data_input->find("bid_message");
    if (it == data_input->end() || !it->is_string()) {
        return pieces;
    }
    const auto& text = it->get_ref<const std::string&>();
    std::size_t start = 0;
    while (start <= text.size()) {
        auto hash = text.find('#', start);
        auto end = hash == std::string::npos ? text.size() : hash;
        if (end > start) {
            pieces.push_back(text.substr(start, end - start));
        }
        if (hash == std::string::npos) {
            break;
        }
        start = hash + 1;
    }
    return pieces;
}

net::FormValue Browser::get_levels() const {
    return academic_level_filter(required(record(), "levels"));
}

std::optional<std::vector<ListedOrder>> Browser::get_available_order_ids() {
    auto levels = get_levels();
    if (required_flag(record(), "lauch_browser")) {
        return std::nullopt;
    }

    auto fetch_page = [&](const std::string& limit_from, std::vector<ListedOrder>& into) {
        auto reply = session->post_form(order_list_url(domain_name), order_list_form(user_id, levels, limit_from));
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

void Browser::blacklist_initial_orders() {
    auto orders = get_available_order_ids().value_or(std::vector<ListedOrder>{});
    core::print(std::to_string(orders.size()) + " orders available");
    for (const auto& order : orders) {
        if (order.id()) {
            blacklisted_ids.append(*order.id());
        }
    }
}

}  // namespace tolvane::engine
