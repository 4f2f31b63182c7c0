#include "engine/order_feed.h"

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

double number(const core::Json& value, const char* what) {
    if (!value.is_number()) {
        throw OrderError(std::string(what) + " is not a number: " + value.dump());
    }
    return value.get<double>();
}

std::string shown(const core::Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

double process_deadline(const core::Json& raw_deadline) {
    double days = number(field(raw_deadline, "d"), "the days left");
    double hours = number(field(raw_deadline, "h"), "the hours left");
    double minutes = number(field(raw_deadline, "m"), "the minutes left");
    return days * 24 + hours + minutes / 60;
}

OrderDetails collect_order_details(const core::Json& raw_order) {
    OrderDetails details;
    std::int64_t raw_pages = whole_number(field(raw_order, "pages"));
    const auto& spacing = field(raw_order, "spacing");
    details.pages = (spacing.is_string() && spacing.get<std::string>() == "2") ? raw_pages : raw_pages * 2;

    details.writer_price = field(raw_order, "writer_price");
    if (details.pages == 0) {
        throw OrderError("the order has no pages");
    }
    details.cpp = number(details.writer_price, "the writer price") / static_cast<double>(details.pages);
    details.description = field(raw_order, "instructions");
    details.deadline = process_deadline(field(raw_order, "time_left"));
    details.work_type = field(raw_order, "work_type");
    details.subject = field(raw_order, "subject");
    details.type = field(raw_order, "paper_type");
    details.title = field(raw_order, "topic");
    details.client_id = field(raw_order, "client_id");

    core::print("\nTitle: " + shown(details.title) + "\nSubject: " + shown(details.subject) +
                "\nType: " + shown(details.type) + "\nPages: " + std::to_string(details.pages) +
                "\nDeadline: " + core::format_number(details.deadline));
    return details;
}

}  // namespace tolvane::engine
