// Reading the marketplace's order list reply without building a JSON tree of
// it: one validating pass with simdjson's On-Demand front end finds each
// order's text and id, so a poll whose orders are all seen costs one scan of
// the body; only a new order is parsed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "net/http_client.h"

namespace tolvane::engine {

// Containers nested deeper than this, the reply's own record counted, make a
// reply that the reader refuses as not JSON, so that no reply can exhaust the stack.
constexpr int kMaxNesting = 256;

// A list reply that is JSON but lacks the shape the bot reads: no list
// `orders`, or no number `all_orders_count`. Not a failed request: the
// marketplace answered, in a form this program does not know.
struct ReplyChanged : net::Error {
    // `missing`: the key in the marketplace's words, "orders" or "all_orders_count".
    ReplyChanged(const std::string& what, std::string missing_);
    std::string missing;
};

// One order of a list reply: its id read at once, the rest on demand.
class ListedOrder {
public:
    ListedOrder(std::shared_ptr<const std::string> body, std::size_t begin, std::size_t end,
                std::optional<core::Json> id);

    // The order's id; empty when the order is not a record, has none, or has
    // one beyond the range of a double.
    const std::optional<core::Json>& id() const { return m_id; }
    // The raw order as the marketplace sent it. Throws net::Error when it holds
    // a number beyond the range of a double.
    core::Json parse() const;
    std::string_view text() const;
    // Why the order cannot be read even though the reply as a whole can: its
    // text held bytes that are not UTF-8 (each shown as "?" in text()). Empty
    // for an order read as sent.
    const std::string& fault() const { return m_fault; }
    void set_fault(std::string fault) { m_fault = std::move(fault); }

private:
    std::shared_ptr<const std::string> m_body;
    std::size_t m_begin;
    std::size_t m_end;
    std::optional<core::Json> m_id;
    std::string m_fault;
};

// The fault of an order whose text held bytes that are not UTF-8.
inline constexpr const char* kNotUtf8 = "its text holds bytes that are not UTF-8";

// One page of the order list.
struct OrderPage {
    std::vector<ListedOrder> orders;
    double all_orders_count = 0;
};

// Reads an order list reply whatever its HTTP status; the orders keep the body.
// Bytes that are not UTF-8 inside an order set that order aside alone (its
// fault()); elsewhere they are read as "?". Throws net::Error when the body is
// not JSON, ReplyChanged when it lacks the list `orders` or the number
// `all_orders_count`.
OrderPage read_order_page(net::Response reply);

}  // namespace tolvane::engine
