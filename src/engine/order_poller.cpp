#include "engine/order_poller.h"

#include <algorithm>
#include <iterator>

#include "core/console.h"
#include "core/number_format.h"
#include "core/text.h"
#include "engine/bot_settings.h"
#include "engine/marketplace.h"
#include "engine/order_feed.h"

namespace tolvane::engine {

OrderPoller::OrderPoller(const std::unique_ptr<net::HttpClient>& session, std::string domain_name,
                         std::shared_ptr<const core::Json> record, std::shared_ptr<const Criteria> criteria,
                         BidPlacement& bid, const std::atomic<bool>& stopped, const AccountProtection& protection,
                         const WallTime& wall_time, MarketplaceWatch& watch)
    : m_session(session),
      m_domain_name(std::move(domain_name)),
      m_record(std::move(record)),
      m_bid(bid),
      m_stopped(stopped),
      m_caps(protection.caps),
      m_active_hours(protection.active_hours),
      m_watch_only(protection.watch_only),
      m_judge_listed_orders(protection.judge_listed_orders),
      m_wall_time(wall_time),
      m_watch(watch) {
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

    auto fetch_page = [&](const std::string& limit_from, std::vector<ListedOrder>& into, Instant& arrived) {
        auto reply = post_to_marketplace(*m_session, order_list_url(m_domain_name),
                                         order_list_form(user_id, levels, limit_from));
        arrived = std::chrono::steady_clock::now();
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
    m_second_page.reset();
    double all_orders_count = fetch_page("0", result, m_first_page_at);
    if (all_orders_count > kOrdersPerPage) {
        // Only one more page per poll: orders past the fortieth wait for a later poll.
        const std::size_t first = result.size();
        Instant arrived{};
        fetch_page(std::to_string(kOrdersPerPage), result, arrived);
        m_second_page.emplace(first, arrived);
    }
    return result;
}

void OrderPoller::blacklist_initial_orders() {
    auto orders = get_available_order_ids().value_or(std::vector<ListedOrder>{});
    m_watch.reply_whole();
    core::print(std::to_string(orders.size()) + " orders available");
    if (m_judge_listed_orders) {
        return;
    }
    bool unreadable_listed = false;
    for (const auto& order : orders) {
        core::Json raw;
        const auto faults = unreadable(order, raw);
        if (faults.empty()) {
            m_watch.order_read();
        } else {
            unreadable_listed = true;
            m_watch.order_unreadable(order.id() ? order.id()->dump() : std::string(order.text()), faults);
            if (order.id()) {
                m_unreadable_at_start.push_back(*order.id());
            }
        }
        if (order.id()) {
            blacklisted_ids.append(*order.id());
            report_listed(*order.id(), order);
        }
    }
    m_watch.poll_handled(unreadable_listed);
}

bool OrderPoller::check_bid_order(const OrderDetails& order_details) {
    if (!m_filter) {
        throw SettingsError("this bot has no settings");
    }
    if (m_stopped) {
        throw BotStopped();
    }
    m_last_rejections = m_filter->judge(order_details);
    for (const auto& rejection : m_last_rejections) {
        core::print(rejection.line);
    }
    bid_current_order = m_last_rejections.empty();
    return bid_current_order;
}

namespace {

// An order's value as the journal keeps it: text as it is, anything else as JSON.
std::string text_of(const core::Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.is_null() ? std::string() : value.dump();
}

}  // namespace

std::optional<OrderPoller::Instant> OrderPoller::listed_time(std::size_t index) const {
    if (m_first_page_at == Instant{}) {
        return std::nullopt;
    }
    if (m_second_page && index >= m_second_page->first) {
        return m_second_page->second;
    }
    return m_first_page_at;
}

namespace {

// How long a text of an order that could not be read is kept in its journal row.
constexpr std::size_t kReceivedTextLength = 200;

// The order's values as received, for the journal row of an order that could
// not be read: its texts cut to a length a person reads at a glance.
core::Json received_fields(const core::Json& raw) {
    if (!raw.is_object()) {
        return raw.is_string() ? core::Json(raw.get<std::string>().substr(0, kReceivedTextLength)) : raw;
    }
    core::Json fields = core::Json::object();
    for (const auto& [key, value] : raw.items()) {
        fields[key] = value.is_string() ? core::Json(value.get<std::string>().substr(0, kReceivedTextLength)) : value;
    }
    return fields;
}

// JSON text of a value that came from the marketplace: a text cut inside a
// character comes out with U+FFFD in its place rather than failing.
std::string json_text(const core::Json& value) {
    return value.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

// The journal's row of an order, with the order's fields and no decision yet.
toolkit::JudgedOrder order_row(const core::Json& order_id, const OrderDetails& o) {
    toolkit::JudgedOrder row;
    row.order_id = text_of(order_id);
    row.title = text_of(o.title);
    row.subject = text_of(o.subject);
    row.type = text_of(o.type);
    row.work_type = text_of(o.work_type);
    row.pages = o.pages;
    row.cpp = o.cpp;
    row.deadline_hours = o.deadline;
    row.writer_price = o.writer_price.is_number() ? o.writer_price.get<double>() : 0.0;
    row.client_id = text_of(o.client_id);
    row.description = text_of(o.description);
    // The client's id keeps its kind: the blacklist tells 7 from "7".
    row.received = json_text(core::Json{{"client_id", o.client_id}});
    return row;
}

}  // namespace

void OrderPoller::tell(toolkit::JudgedOrder row) const {
    try {
        on_judged(std::move(row));
    } catch (...) {
        // What keeps the record is not the bot's business; the next order follows.
    }
}

void OrderPoller::report_listed(const core::Json& order_id, const ListedOrder& listed) const {
    if (!on_judged) {
        return;
    }
    toolkit::JudgedOrder row;
    try {
        row = order_row(order_id, convert_order_details(listed.parse()));
    } catch (...) {
        // An order the feed cannot read still was listed: its row holds its id.
        row.order_id = text_of(order_id);
    }
    row.decision = toolkit::Decision::Listed;
    tell(std::move(row));
}

std::vector<std::string> OrderPoller::unreadable(const ListedOrder& listed, core::Json& raw) {
    if (!listed.fault().empty()) {
        return {"bytes that are not UTF-8 in their text"};
    }
    try {
        raw = listed.parse();
    } catch (const net::Error&) {
        return {"a number beyond the range the bot reads"};
    }
    std::vector<std::string> faults;
    for (const auto& fault : order_shape_faults(raw)) {
        faults.push_back(fault_words(fault));
    }
    return faults;
}

void OrderPoller::set_aside(const ListedOrder& listed, const core::Json& raw, const std::vector<std::string>& faults) {
    const std::string key = listed.id() ? listed.id()->dump() : std::string(listed.text());
    if (!m_watch.order_unreadable(key, faults) || !on_judged) {
        return;
    }
    toolkit::JudgedOrder row;
    if (listed.id()) {
        row.order_id = text_of(*listed.id());
    }
    if (raw.is_object()) {
        const auto text_field = [&](const char* name) {
            const auto it = raw.find(name);
            return it != raw.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        row.title = text_field("topic");
        row.subject = text_field("subject");
        row.type = text_field("paper_type");
        row.work_type = text_field("work_type");
        if (const auto client = raw.find("client_id"); client != raw.end()) {
            row.client_id = text_of(*client);
        }
        if (const auto price = raw.find("writer_price"); price != raw.end() && price->is_number()) {
            row.writer_price = price->get<double>();
        }
    }
    row.decision = toolkit::Decision::Unreadable;
    for (const auto& fault : faults) {
        row.error += (row.error.empty() ? "" : "; ") + fault;
    }
    row.received = json_text(raw.is_null() ? core::Json(std::string(listed.text()).substr(0, kReceivedTextLength))
                                           : received_fields(raw));
    tell(std::move(row));
}

void OrderPoller::report(const core::Json& order_id, const OrderDetails& o, const BidOutcome& outcome,
                         std::size_t index, std::optional<std::string> error) const {
    if (!on_judged) {
        return;
    }
    const Rejections& rejections = m_last_rejections;
    toolkit::JudgedOrder row = order_row(order_id, o);
    for (const auto& rejection : rejections) {
        row.rejections.push_back({rejection.code, rejection.line, rejection.compared});
    }
    if (!rejections.empty()) {
        row.decision = toolkit::Decision::Rejected;
    } else if (error) {
        row.decision = toolkit::Decision::Failed;
        row.error = std::move(*error);
    } else if (outcome.held) {
        row.decision = toolkit::Decision::Held;
        row.error = *outcome.held;
    } else {
        row.decision = outcome.applied ? toolkit::Decision::Bid : toolkit::Decision::Refused;
    }
    if (outcome.price.is_number()) {
        row.price = outcome.price.get<double>();
    }
    row.message = outcome.message;
    row.reply = outcome.reply;
    const auto listed_at = listed_time(index);
    if (listed_at && outcome.sent_at) {
        row.reaction_us = std::chrono::duration_cast<std::chrono::microseconds>(*outcome.sent_at - *listed_at).count();
    }
    tell(std::move(row));
}

void OrderPoller::act_on_passed(const core::Json& order_id, const OrderDetails& order_details, BidOutcome& outcome) {
    if (m_watch_only) {
        outcome.price = m_bid.price_for(order_details);
        core::print("Would bid " + core::format_number(outcome.price) + " on " + form_text(order_id));
        outcome.held = "watch-only";
        return;
    }
    const double now = m_wall_time.now();
    if (const auto cap = m_caps.holding_cap(now)) {
        // Judged and journaled, never bid later: the order stays seen.
        outcome.held = *cap == BidCap::Hourly ? "held by the hourly bid limit" : "held by the daily bid limit";
        return;
    }
    if (m_active_hours.enabled() && !m_active_hours.is_active(now)) {
        // The hours closed while this poll's orders were handled: no request
        // goes out after they close, and the order stays seen like any other.
        outcome.held = "held outside the active hours";
        return;
    }
    m_bid.place_bid(order_id, order_details, &outcome);
    if (!outcome.applied) {
        return;
    }
    if (const auto reached = m_caps.note_accepted(m_wall_time.now())) {
        core::print(*reached);
    }
}

void OrderPoller::count_earlier_bids(std::span<const double> accepted_at) {
    m_caps.count_earlier(accepted_at, m_wall_time.now());
}

std::optional<double> OrderPoller::bids_resume_at(double now) const {
    return m_caps.resumes_at(now);
}

void OrderPoller::handle_listed_orders(const std::vector<ListedOrder>& orders) {
    if (const auto resumed = m_caps.resumed_line(m_wall_time.now())) {
        core::print(*resumed);
    }
    // A cap that the bids of earlier runs filled is said before any order is held by it.
    if (const auto reached = m_caps.reached_line(m_wall_time.now())) {
        core::print(*reached);
    }
    bool unreadable_listed = false;
    for (std::size_t index = 0; index < orders.size(); ++index) {
        const auto& listed = orders[index];
        try {
            core::Json raw;
            if (listed.id() && blacklisted_ids.contains(*listed.id())) {
                const auto at_start =
                    std::find(m_unreadable_at_start.begin(), m_unreadable_at_start.end(), *listed.id());
                if (at_start != m_unreadable_at_start.end()) {
                    if (unreadable(listed, raw).empty()) {
                        m_unreadable_at_start.erase(at_start);
                    } else {
                        unreadable_listed = true;
                    }
                }
                continue;
            }
            const auto faults = unreadable(listed, raw);
            if (!faults.empty() || !listed.id()) {
                // Set aside alone: the orders after it are judged as usual.
                unreadable_listed = true;
                set_aside(listed, raw, faults.empty() ? std::vector<std::string>{"no id"} : faults);
                continue;
            }
            m_watch.order_read();
            const auto& order_id = *listed.id();
            auto order_details = collect_order_details(raw);
            // Marked seen only once converted: an order that cannot be
            // converted is tried again at the next poll.
            blacklisted_ids.append(order_id);
            // The journal's row is made once the bid is over, so that
            // keeping it costs the bid nothing.
            BidOutcome outcome;
            if (check_bid_order(order_details)) {
                try {
                    act_on_passed(order_id, order_details, outcome);
                } catch (const SessionEnded&) {
                    // The marketplace never judged this bid: once logged in
                    // again, the order is judged afresh if it is still listed.
                    blacklisted_ids.remove(order_id);
                    throw;
                } catch (const RateLimited&) {
                    // Nor this one: after the back-off, the same.
                    blacklisted_ids.remove(order_id);
                    throw;
                } catch (const MarketplaceDown& down) {
                    if (down.request_sent) {
                        // It may have reached the marketplace: never sent again,
                        // so that no order gets two bids.
                        report(order_id, order_details, outcome, index, down.what());
                    } else {
                        // It never left: judged afresh once the marketplace answers.
                        blacklisted_ids.remove(order_id);
                    }
                    throw;
                } catch (...) {
                    report(order_id, order_details, outcome, index, core::message_of(std::current_exception()));
                    throw;
                }
            }
            report(order_id, order_details, outcome, index, std::nullopt);
        } catch (const SessionEnded&) {
            // Every later bid of this poll would meet the same end.
            bid_current_order = true;
            throw;
        } catch (const RateLimited&) {
            // Every later request must wait out the back-off.
            bid_current_order = true;
            throw;
        } catch (const MarketplaceDown&) {
            // Every later bid of this poll would wait for nothing; the orders
            // after this one stay unseen for the poll that gets an answer.
            bid_current_order = true;
            throw;
        } catch (...) {
            // The order is dropped without a message; the next one follows.
        }
        bid_current_order = true;
    }
    m_watch.poll_handled(unreadable_listed);
}

}  // namespace tolvane::engine
