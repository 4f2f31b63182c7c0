/*
 * Runs past orders from the journal through the order filter under given criteria and adds up how
 * the answers differ from the decisions taken then. past_order turns one journal row into the
 * filter's input; try_criteria splits a span of them into contiguous ranges, one per thread, and
 * then tallies the verdicts on the calling thread in input order. joined merges the results of two
 * spans, and to_json lays a result out for output. The threads share one filter and write to
 * separate slots of one verdict vector, which is why there is no lock.
 */
#include "engine/criteria_trial.h"

#include <algorithm>
#include <map>
#include <thread>

#include "engine/order_filter.h"

namespace tolvane::engine {

namespace {

// The verdict on one order: let through, or the codes of the checks that refused it.
struct Verdict {
    bool passes = false;
    // Pointers, not copies: the text behind a code must outlive the Rejections it came from, since
    // the tally reads it after judge_range has returned.
    std::vector<const char*> codes;
};

// Slot i of verdicts takes the verdict on order i, so verdicts must be at least as long as orders.
// The slots must be fresh, because codes are appended to what is already there.
void judge_range(const OrderFilter& filter, std::span<const PastOrder> orders, std::span<Verdict> verdicts) {
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const Rejections rejections = filter.judge(orders[i].details);
        verdicts[i].passes = rejections.empty();
        for (const auto& rejection : rejections) {
            verdicts[i].codes.push_back(rejection.code);
        }
    }
}

// The client's id as the marketplace sent it, from the row's values as
// received; its text where the row kept none. The usual forms, a plain
// number or text, are read without the JSON parser: a trial reads many rows.
core::Json received_client(const std::optional<std::string>& received, const std::string& text) {
    if (!received) {
        return text;
    }
    constexpr std::string_view prefix = R"({"client_id":)";
    // Cuts off the last character before it is known to be the closing brace; the check below
    // decides whether the value is used. For an empty text the length wraps round to the largest
    // size_t, which substr limits to the end, so the view is simply empty.
    const std::string_view value = std::string_view(*received).substr(0, received->size() - 1);
    if (received->starts_with(prefix) && received->ends_with('}')) {
        const std::string_view rest = value.substr(prefix.size());
        // Eighteen digits at most, so even 999999999999999999 fits an int64_t and the loop cannot
        // overflow. A number with a leading zero, such as 007, is not valid JSON; it goes on to
        // the parser, which refuses it, and the text is returned.
        if (!rest.empty() && rest.size() <= 18 && rest.find_first_not_of("0123456789") == std::string_view::npos &&
            (rest.size() == 1 || rest[0] != '0')) {
            std::int64_t number = 0;
            for (char c : rest) {
                number = number * 10 + (c - '0');
            }
            return number;
        }
        // A quote or backslash inside sends the row to the parser: it means an escape, or further
        // members after the id, as in "a","x":"b", which also begins and ends with a quote.
        if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"' &&
            rest.substr(1, rest.size() - 2).find_first_of("\\\"") == std::string_view::npos &&
            rest.substr(1, rest.size() - 2) == text) {
            return text;
        }
    }
    // With exceptions turned off, malformed text gives a discarded value that is no object, so the
    // row falls back to its text instead of throwing.
    const auto parsed = core::Json::parse(*received, nullptr, false);
    if (parsed.is_object()) {
        if (const auto it = parsed.find("client_id"); it != parsed.end()) {
            return *it;
        }
    }
    return text;
}

}  // namespace

std::optional<PastOrder> past_order(toolkit::JudgedOrder order) {
    using toolkit::Decision;
    if (order.decision == Decision::Listed || order.decision == Decision::Unreadable) {
        return std::nullopt;
    }
    PastOrder past;
    past.order_id = std::move(order.order_id);
    // Copied here because the title is needed twice; the move into the details further down must
    // stay after this line.
    past.title = order.title;
    past.writer_price = order.writer_price;
    // After the two decisions excluded above, anything but Rejected counts as let through, and so
    // would a Decision value added later.
    past.passed_then = order.decision != Decision::Rejected;
    OrderDetails& d = past.details;
    d.pages = order.pages;
    d.cpp = order.cpp;
    d.deadline = order.deadline_hours;
    d.writer_price = order.writer_price;
    d.title = std::move(order.title);
    d.description = order.description ? std::move(*order.description) : std::string();
    d.subject = std::move(order.subject);
    d.type = std::move(order.type);
    d.work_type = std::move(order.work_type);
    d.client_id = received_client(order.received, order.client_id);
    return past;
}

TrialResult try_criteria(const std::shared_ptr<const Criteria>& criteria, std::span<const PastOrder> orders,
                         unsigned threads) {
    const OrderFilter filter(criteria);
    // Sized in full before the threads start: growing it while they run would move the slots their
    // spans point to.
    std::vector<Verdict> verdicts(orders.size());
    // The filter keeps no state between orders, so the orders split into
    // ranges that threads judge side by side.
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(orders.size(), 1));
    // Rounded up so that the parts cover every order: 10 orders in 4 parts go 3, 3, 3 and 1. The
    // orders may run out early, as with 5 in 4 parts, which go 2, 2, 1 and 0; hence the min calls
    // below.
    const std::size_t per_part = (orders.size() + parts - 1) / parts;
    {
        // The threads join when this vector is destroyed at the end of the block, so the verdicts
        // are complete before the tally reads them.
        std::vector<std::jthread> helpers;
        for (std::size_t part = 1; part < parts; ++part) {
            const std::size_t begin = std::min(orders.size(), part * per_part);
            const std::size_t count = std::min(orders.size() - begin, per_part);
            // begin and count are captured by value because they end with each turn of the loop,
            // while the thread runs on.
            helpers.emplace_back([&, begin, count] {
                judge_range(filter, orders.subspan(begin, count), std::span(verdicts).subspan(begin, count));
            });
        }
        // The calling thread judges part 0 itself, so with a single part no thread is started.
        const std::size_t first = std::min(orders.size(), per_part);
        judge_range(filter, orders.first(first), std::span(verdicts).first(first));
    }

    TrialResult result;
    std::map<std::string, std::int64_t> by_code;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const PastOrder& order = orders[i];
        const Verdict& verdict = verdicts[i];
        ++result.orders;
        result.would_bid += verdict.passes;
        result.passed_then += order.passed_then;
        for (const char* code : verdict.codes) {
            ++by_code[code];
        }
        // An order with the same outcome then and now goes into neither list.
        if (verdict.passes && !order.passed_then) {
            result.gained.push_back({order.order_id, order.title, order.writer_price});
            result.gained_price += order.writer_price;
        } else if (!verdict.passes && order.passed_then) {
            result.lost.push_back({order.order_id, order.title, order.writer_price});
            result.lost_price += order.writer_price;
        }
    }
    for (const auto& [code, count] : by_code) {
        result.rejections.push_back({code, count});
    }
    // The map hands over the codes in alphabetical order and the stable sort keeps that order
    // among equals: cpp 5, pages 5, subject 9 becomes subject, cpp, pages.
    std::stable_sort(result.rejections.begin(), result.rejections.end(),
                     [](const TrialReason& a, const TrialReason& b) { return a.orders > b.orders; });
    return result;
}

TrialResult joined(TrialResult earlier, const TrialResult& later) {
    earlier.orders += later.orders;
    earlier.would_bid += later.would_bid;
    earlier.passed_then += later.passed_then;
    earlier.gained.insert(earlier.gained.end(), later.gained.begin(), later.gained.end());
    earlier.lost.insert(earlier.lost.end(), later.lost.begin(), later.lost.end());
    earlier.gained_price += later.gained_price;
    earlier.lost_price += later.lost_price;
    // Counts are added by code, since a code may occur in one run or in both: subject 4 and cpp 3
    // joined with cpp 2 give cpp 5, subject 4.
    std::map<std::string, std::int64_t> by_code;
    const std::vector<TrialReason>* parts[] = {&earlier.rejections, &later.rejections};
    for (const auto* part : parts) {
        for (const auto& reason : *part) {
            by_code[reason.code] += reason.orders;
        }
    }
    // Cleared only now, because the loop above reads this same vector through parts.
    earlier.rejections.clear();
    for (const auto& [code, count] : by_code) {
        earlier.rejections.push_back({code, count});
    }
    std::stable_sort(earlier.rejections.begin(), earlier.rejections.end(),
                     [](const TrialReason& a, const TrialReason& b) { return a.orders > b.orders; });
    return earlier;
}

core::Json to_json(const TrialResult& result) {
    using core::Json;
    const auto listed = [](const std::vector<TrialOrder>& orders) {
        // Made an array explicitly, so that no orders come out as [] and not as null.
        Json list = Json::array();
        for (const auto& order : orders) {
            list.push_back(
                {{"order_id", order.order_id}, {"title", order.title}, {"writer_price", order.writer_price}});
        }
        return list;
    };
    Json reasons = Json::array();
    for (const auto& reason : result.rejections) {
        reasons.push_back({{"code", reason.code}, {"orders", reason.orders}});
    }
    return {{"orders", result.orders},
            {"would_bid", result.would_bid},
            {"passed_then", result.passed_then},
            {"rejections", std::move(reasons)},
            {"gained", listed(result.gained)},
            {"lost", listed(result.lost)},
            {"gained_price", result.gained_price},
            {"lost_price", result.lost_price}};
}

}  // namespace tolvane::engine
