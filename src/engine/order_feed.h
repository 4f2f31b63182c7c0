// Turning the marketplace's raw orders into the engine's order record, with
// the summary lines that show each new order on the console. Fetching and
// seeding live on Browser (browser.h), which owns the HTTP client.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "core/json.h"

namespace tolvane::engine {

// A raw order that cannot be converted: a missing key, a page count that is
// not a whole number, zero pages, or a time left without numeric parts.
struct OrderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct OrderDetails {
    std::int64_t pages = 0;   // normalised: doubled unless the spacing is the text "2"
    double cpp = 0.0;         // writer price per normalised page
    core::Json writer_price;  // as the marketplace sent it, integer or double
    core::Json description;
    double deadline = 0.0;  // hours left
    core::Json work_type;
    core::Json subject;
    core::Json type;
    core::Json title;
    core::Json client_id;  // as the marketplace sent it
};

// Hours left for a time_left object {"d", "h", "m"}.
double process_deadline(const core::Json& raw_deadline);

// Converts one raw order and writes its summary: an empty line, then Title,
// Subject, Type, Pages and Deadline. Nothing is written when conversion fails.
OrderDetails collect_order_details(const core::Json& raw_order);

}  // namespace tolvane::engine
