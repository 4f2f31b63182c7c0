// The order list reader judged against the full JSON parser on one reply body,
// for the mutation test and the fuzz target: the reader must read as an order
// page exactly what the full parser reads as one, bar nesting past its bound,
// refuse everything else with net::Error, and agree with the parser on every
// order and id. A number beyond the range of a double, which the full parser
// refuses wherever it stands, may fail only the order that holds it. Any other
// exception from the reader goes to the caller.
#pragma once

#include <algorithm>
#include <string>

#include "core/json.h"
#include "engine/order_list.h"

namespace tolvane::testing {

struct OrderPageVerdict {
    bool accepted = false;     // the reader read the body as an order page
    std::string disagreement;  // what the reader and the full parser disagree on; empty when nothing
};

// Containers nested in `value`, itself included: 0 for a number, 1 for [], 2 for [[]].
inline int nesting_of(const core::Json& value) {
    if (!value.is_structured()) {
        return 0;
    }
    int deepest = 0;
    for (const auto& element : value) {
        deepest = std::max(deepest, nesting_of(element));
    }
    return deepest + 1;
}

// For a body whose only fault in the full parser's eyes is a number out of
// range: each order the reader found parses, or fails as holding that number,
// and an order that parses shows the id the reader found.
inline std::string check_orders_beside_a_number_out_of_range(const engine::OrderPage& page) {
    for (std::size_t i = 0; i < page.orders.size(); ++i) {
        core::Json order;
        try {
            order = page.orders[i].parse();
        } catch (const net::Error&) {
            continue;
        }
        const bool has_id = order.is_object() && order.contains("id");
        if (page.orders[i].id().has_value() != has_id || (has_id && *page.orders[i].id() != order["id"])) {
            return "order " + std::to_string(i) + " has another id than it holds";
        }
    }
    return {};
}

inline OrderPageVerdict judge_order_page(const std::string& body) {
    using core::Json;
    OrderPageVerdict verdict;
    bool number_out_of_range = false;
    Json parsed;
    try {
        parsed = Json::parse(body);
    } catch (const Json::out_of_range&) {
        number_out_of_range = true;
        parsed = Json(Json::value_t::discarded);
    } catch (const Json::parse_error&) {
        parsed = Json(Json::value_t::discarded);
    }
    // The full parser takes a NUL byte for the end of the text and ignores what
    // follows; no JSON text holds one, so such a body counts as refused.
    const bool full_ok = body.find('\0') == std::string::npos && !parsed.is_discarded() && parsed.is_object() &&
                         parsed.contains("orders") && parsed["orders"].is_array() &&
                         parsed.contains("all_orders_count") && parsed["all_orders_count"].is_number();
    engine::OrderPage page;
    try {
        page = engine::read_order_page({200, body, {}, {}});
    } catch (const net::Error& error) {
        if (full_ok && nesting_of(parsed) <= engine::kMaxNesting) {
            verdict.disagreement = std::string("refused what the full parser accepts (") + error.what() + ")";
        }
        return verdict;
    }
    verdict.accepted = true;
    if (number_out_of_range) {
        verdict.disagreement = check_orders_beside_a_number_out_of_range(page);
        return verdict;
    }
    if (!full_ok) {
        verdict.disagreement = "accepted what the full parser refuses";
        return verdict;
    }
    if (nesting_of(parsed) > engine::kMaxNesting) {
        verdict.disagreement = "accepted nesting past its bound";
        return verdict;
    }
    const auto& orders = parsed["orders"];
    if (page.orders.size() != orders.size()) {
        verdict.disagreement = "found " + std::to_string(page.orders.size()) + " orders where the full parser finds " +
                               std::to_string(orders.size());
        return verdict;
    }
    if (page.all_orders_count != parsed["all_orders_count"].get<double>()) {
        verdict.disagreement = "read another all_orders_count";
        return verdict;
    }
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const auto& expected = orders[i];
        const std::string which = "order " + std::to_string(i);
        if (page.orders[i].parse() != expected) {
            verdict.disagreement = which + " parses otherwise";
            return verdict;
        }
        const bool has_id = expected.is_object() && expected.contains("id");
        if (page.orders[i].id().has_value() != has_id || (has_id && *page.orders[i].id() != expected["id"])) {
            verdict.disagreement = which + " has another id";
            return verdict;
        }
    }
    return verdict;
}

}  // namespace tolvane::testing
