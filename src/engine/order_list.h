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

private:
    std::shared_ptr<const std::string> m_body;
    std::size_t m_begin;
    std::size_t m_end;
    std::optional<core::Json> m_id;
};

// One page of the order list.
struct OrderPage {
    std::vector<ListedOrder> orders;
    double all_orders_count = 0;
};

// Reads an order list reply whatever its HTTP status; the orders keep the body. Throws net::Error when
// the body is not JSON, or lacks the list `orders` or the number `all_orders_count`.
OrderPage read_order_page(net::Response reply);

}  // namespace tolvane::engine
