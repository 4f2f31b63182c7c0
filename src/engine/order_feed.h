// Turning the marketplace's raw orders into the engine's order record, with
// the summary lines that show each new order on the console. Fetching and
// seeding live on Browser (browser.h), which owns the HTTP client.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"

namespace tolvane::engine {

// A raw order that cannot be converted: a missing key, a page count that is
// not a whole number, a time left without numeric parts, or a number past the
// bounds below.
struct OrderError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bounds past which a marketplace number is nonsense rather than an order. No
// real order comes near them; within them the arithmetic below neither
// overflows nor leaves the finite doubles.
// Normalised pages, after any doubling; the raw count must be at least 1.
constexpr std::int64_t kMaxPages = 100'000;
// The writer price, from 0.
constexpr double kMaxWriterPrice = 100'000'000.0;
// The hours left, either way: an overdue order may show a few hours below 0.
constexpr double kMaxHoursLeft = 1'000'000.0;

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

// A field that keeps a raw order from being read: one the bot needs that is
// missing, or present with a value of another kind than the bot reads.
struct FieldFault {
    std::string field;  // the marketplace's key: "writer_price", "time_left"
    bool missing = true;

    bool operator==(const FieldFault&) const = default;
};

// The faults of `raw_order`'s shape, in the order the bot reads the fields;
// empty when every field is there in the kind the bot reads: id, pages (an
// integer or its digits), spacing, writer_price (a number), instructions,
// time_left (numbers d, h and m), work_type, subject, paper_type and topic
// (texts), client_id. A value of the right kind out of its bounds (0 pages)
// is no fault of shape. An order that is not a record lacks every field.
std::vector<FieldFault> order_shape_faults(const core::Json& raw_order);

// A fault in words: "no writer_price", "a writer_price that is not a number".
std::string fault_words(const FieldFault& fault);

// Hours left for a time_left object {"d", "h", "m"}; throws OrderError when a
// part is not a number or the hours lie beyond kMaxHoursLeft either way.
double process_deadline(const core::Json& raw_deadline);

// Converts one raw order and writes its summary: an empty line, then Title,
// Subject, Type, Pages and Deadline. Nothing is written when conversion fails,
// which it does for every order with a fault of shape (order_shape_faults).
OrderDetails collect_order_details(const core::Json& raw_order);
// Converts one raw order as collect_order_details does, writing nothing.
OrderDetails convert_order_details(const core::Json& raw_order);

}  // namespace tolvane::engine
