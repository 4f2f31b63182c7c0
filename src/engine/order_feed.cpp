#include "engine/order_feed.h"

#include <cmath>
#include <limits>
#include <string>

#include "core/console.h"
#include "core/number_format.h"

namespace tolvane::engine {

namespace {

const core::Json& field(const core::Json& object, const char* key) {
    if (!object.is_object()) {
        throw OrderError("the order is not a record");
    }
    auto it = object.find(key);
    if (it == object.end()) {
        throw OrderError(std::string("the order lacks '") + key + "'");
    }
    return *it;
}

// An integer, or a text of decimal digits with an optional sign.
std::int64_t whole_number(const core::Json& value) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // Read as a signed integer, it would wrap round to a negative one.
        throw OrderError("the page count is out of range: " + value.dump());
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        std::size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        bool digits = text.size() > start && text.size() - start <= 18 &&
                      text.find_first_not_of("0123456789", start) == std::string::npos;
        if (digits) {
            return std::stoll(text);
        }
    }
    throw OrderError("the page count is not a whole number: " + value.dump());
}

// The page count as the filter and the bid count it: doubled unless the
// spacing is the text "2", and from 1 to kMaxPages before and after.
std::int64_t normalised_pages(const core::Json& raw_pages, const core::Json& spacing) {
    const std::int64_t pages = whole_number(raw_pages);
    const bool doubled = !(spacing.is_string() && spacing.get_ref<const std::string&>() == "2");
    // Bounded before the doubling, so that the doubling cannot overflow.
    if (pages < 1 || pages > (doubled ? kMaxPages / 2 : kMaxPages)) {
        throw OrderError("the page count is not from 1 to " + std::to_string(kMaxPages) +
                         (doubled ? " once doubled: " : ": ") + raw_pages.dump());
    }
    return doubled ? pages * 2 : pages;
}

double number(const core::Json& value, const char* what) {
    if (!value.is_number()) {
        throw OrderError(std::string(what) + " is not a number: " + value.dump());
    }
    return value.get<double>();
}

std::string shown(const core::Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

bool is_whole_number(const core::Json& value) {
    try {
        whole_number(value);
        return true;
    } catch (const OrderError&) {
        return false;
    }
}

// What the bot reads of each field: its kind, in words for the writer.
struct FieldKind {
    const char* key;
    bool (*fits)(const core::Json&);
    const char* kind;  // "a number"; null when any value will do
};

bool is_id(const core::Json& v) {
    return v.is_string() || v.is_number();
}
bool is_any(const core::Json&) {
    return true;
}
bool is_text(const core::Json& v) {
    return v.is_string();
}
bool is_number_value(const core::Json& v) {
    return v.is_number();
}
bool is_time_left(const core::Json& v) {
    if (!v.is_object()) {
        return false;
    }
    for (const char* part : {"d", "h", "m"}) {
        const auto it = v.find(part);
        if (it == v.end() || !it->is_number()) {
            return false;
        }
    }
    return true;
}

// In the order convert_order_details reads them. The texts must be texts,
// or the filter's checks of them could never reject and the bot would bid
// on what it did not judge.
constexpr FieldKind kFields[] = {
    {"id", is_id, "a text or a number"}, {"pages", is_whole_number, "a whole number"},
    {"spacing", is_any, nullptr},        {"writer_price", is_number_value, "a number"},
    {"instructions", is_text, "a text"}, {"time_left", is_time_left, "a record of numbers d, h and m"},
    {"work_type", is_text, "a text"},    {"subject", is_text, "a text"},
    {"paper_type", is_text, "a text"},   {"topic", is_text, "a text"},
    {"client_id", is_any, nullptr},
};

}  // namespace

std::vector<FieldFault> order_shape_faults(const core::Json& raw_order) {
    std::vector<FieldFault> faults;
    for (const auto& field : kFields) {
        const auto it = raw_order.is_object() ? raw_order.find(field.key) : raw_order.end();
        if (!raw_order.is_object() || it == raw_order.end()) {
            faults.push_back({field.key, true});
        } else if (!field.fits(*it)) {
            faults.push_back({field.key, false});
        }
    }
    return faults;
}

std::string fault_words(const FieldFault& fault) {
    if (fault.missing) {
        return "no " + fault.field;
    }
    for (const auto& field : kFields) {
        if (fault.field == field.key && field.kind) {
            return "a " + fault.field + " that is not " + field.kind;
        }
    }
    return "a " + fault.field + " of another kind";
}

double process_deadline(const core::Json& raw_deadline) {
    double days = number(field(raw_deadline, "d"), "the days left");
    double hours = number(field(raw_deadline, "h"), "the hours left");
    double minutes = number(field(raw_deadline, "m"), "the minutes left");
    double hours_left = days * 24 + hours + minutes / 60;
    // Also refuses what overflowed to infinity or came out as no number at all.
    if (!(std::abs(hours_left) <= kMaxHoursLeft)) {
        throw OrderError("the hours left are beyond " + core::format_number(kMaxHoursLeft) +
                         " either way: " + raw_deadline.dump());
    }
    return hours_left;
}

OrderDetails convert_order_details(const core::Json& raw_order) {
    if (const auto faults = order_shape_faults(raw_order); !faults.empty()) {
        throw OrderError("the order has " + fault_words(faults.front()));
    }
    OrderDetails details;
    details.pages = normalised_pages(field(raw_order, "pages"), field(raw_order, "spacing"));
    details.writer_price = field(raw_order, "writer_price");
    const double writer_price = number(details.writer_price, "the writer price");
    if (!(writer_price >= 0 && writer_price <= kMaxWriterPrice)) {
        throw OrderError("the writer price is not from 0 to " + core::format_number(kMaxWriterPrice) + ": " +
                         details.writer_price.dump());
    }
    details.cpp = writer_price / static_cast<double>(details.pages);
    details.description = field(raw_order, "instructions");
    details.deadline = process_deadline(field(raw_order, "time_left"));
    details.work_type = field(raw_order, "work_type");
    details.subject = field(raw_order, "subject");
    details.type = field(raw_order, "paper_type");
    details.title = field(raw_order, "topic");
    details.client_id = field(raw_order, "client_id");
    return details;
}

OrderDetails collect_order_details(const core::Json& raw_order) {
    OrderDetails details = convert_order_details(raw_order);
    core::print("\nTitle: " + shown(details.title) + "\nSubject: " + shown(details.subject) +
                "\nType: " + shown(details.type) + "\nPages: " + std::to_string(details.pages) +
                "\nDeadline: " + core::format_number(details.deadline));
    return details;
}

}  // namespace tolvane::engine
