// The order list reader judged against the full JSON parser on one reply body,
// for the mutation test and the fuzz target: the reader must read as an order
// page exactly what the full parser reads as one, bar nesting past its bound,
// refuse everything else with net::Error, and agree with the parser on every
// order and id. A number beyond the range of a double, which the full parser
// refuses wherever it stands, may fail only the order that holds it. Any other
// exception from the reader goes to the caller.
#pragma once

#include <algorithm>
#include <cstdint>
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

// `text` with every byte that belongs to no well-formed UTF-8 sequence
// replaced by "?", told by the code point each sequence decodes to (none
// overlong, no surrogate, none past U+10FFFF); how many were replaced.
inline std::size_t mend_as_utf8(std::string& text) {
    std::size_t mended = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        bool valid = length != 0 && at + length <= text.size();
        std::uint32_t code = length == 1   ? lead
                             : length == 2 ? (lead & 0x1F)
                             : length == 3 ? (lead & 0x0F)
                                           : (lead & 0x07);
        for (std::size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && code >= least[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (valid) {
            at += length;
        } else {
            text[at++] = '?';
            ++mended;
        }
    }
    return mended;
}

// The reader's verdict on `body` beside the full parser's on the same body
// with its bytes that are not UTF-8 mended: the reader reads such a body as
// mended and sets aside the orders that held them.
inline OrderPageVerdict judge_order_page(const std::string& sent) {
    using core::Json;
    OrderPageVerdict verdict;
    bool number_out_of_range = false;
    std::string body = sent;
    const std::size_t mended = mend_as_utf8(body);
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
        page = engine::read_order_page({200, sent, {}, {}});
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
    std::size_t faulty = 0;
    for (std::size_t i = 0; i < orders.size(); ++i) {
        const auto& expected = orders[i];
        const std::string which = "order " + std::to_string(i);
        if (!page.orders[i].fault().empty()) {
            ++faulty;
            if (page.orders[i].text().find('?') == std::string_view::npos) {
                verdict.disagreement = which + " is set aside without a byte mended in it";
                return verdict;
            }
        }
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
    if (faulty > mended) {
        verdict.disagreement = "more orders set aside than bytes mended";
    }
    return verdict;
}

}  // namespace tolvane::testing
