#include "engine/order_list.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>

namespace tolvane::engine {

namespace {

namespace ondemand = simdjson::ondemand;

// A reply beyond this size is read by a parser of its own, so that the parser
// kept for each thread holds buffers for a usual reply only.
constexpr std::size_t kKeptParserBytes = 256 * 1024;

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// RFC 8259 number syntax. simdjson's own number reading is not used: it also
// refuses a number beyond the range of a double, which must fail only the
// order that holds it, not the whole reply.
bool is_number(std::string_view text) {
    std::size_t at = 0;
    auto digit = [&] { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
    auto digits = [&] {
        if (!digit()) {
            return false;
        }
        while (digit()) {
            ++at;
        }
        return true;
    };
    if (at < text.size() && text[at] == '-') {
        ++at;
    }
    if (at < text.size() && text[at] == '0') {
        ++at;
    } else if (!digits()) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        if (!digits()) {
            return false;
        }
    }
    return at == text.size();
}

core::Json parse_span(std::string_view text) {
    // Most ids are plain integers: read them without starting the full parser.
    if (!text.empty() && text.size() <= 18 && text[0] != '0' &&
        text.find_first_not_of("0123456789") == std::string_view::npos) {
        std::int64_t value = 0;
        for (char c : text) {
            value = value * 10 + (c - '0');
        }
        return core::Json(value);
    }
    try {
        return core::Json::parse(text.begin(), text.end());
    } catch (const core::Json::out_of_range& error) {
        throw net::Error(std::string("the order list reply holds a number out of range: ") + error.what());
    }
}

// An id beyond the range of a double identifies nothing: its order counts as
// one without an id, and is dropped alone.
std::optional<core::Json> read_id(std::string_view text) {
    try {
        return parse_span(text);
    } catch (const net::Error&) {
        return std::nullopt;
    }
}

// Replaces every byte that does not belong to a well-formed UTF-8 sequence
// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF) with "?"
// and returns the offsets of the bytes replaced, ascending. Only bytes of 0x80
// and above are ever replaced, so the JSON structure stays as it was sent.
std::vector<std::size_t> mend_utf8(std::string& text) {
    std::vector<std::size_t> mended;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const auto continuation = [&](std::size_t at, unsigned char low = 0x80, unsigned char high = 0xBF) {
        return at < text.size() && byte(at) >= low && byte(at) <= high;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = byte(at);
        std::size_t length = 0;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = continuation(at + 1) ? 2 : 0;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
            length = continuation(at + 1, low, high) && continuation(at + 2) ? 3 : 0;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
            length = continuation(at + 1, low, high) && continuation(at + 2) && continuation(at + 3) ? 4 : 0;
        }
        if (length == 0) {
            text[at] = '?';
            mended.push_back(at);
            length = 1;
        }
        at += length;
    }
    return mended;
}

// A refusal of the reply, thrown while reading and turned into net::Error once
// at the top: `at` is the start of the token at fault, or none when the fault
// lies where the document's iterator stands.
struct Refusal {
    const char* at = nullptr;
};

[[noreturn]] void refuse_at(const char* at) {
    throw Refusal{at};
}

void check(simdjson::error_code error) {
    if (error != simdjson::SUCCESS) {
        throw Refusal{};
    }
}

// A fault that has no place of its own: bad UTF-8, a control character or an
// unclosed string found in the pass over the whole body, or brackets that do
// not pair up at its ends.
void refuse_whole(simdjson::error_code error) {
    if (error != simdjson::SUCCESS) {
        throw net::Error(std::string("the order list reply is not JSON (") + simdjson::error_message(error) + ")");
    }
}

// The text from `begin` to the end of the container just read.
std::string_view span_to_here(const char* begin, ondemand::document& doc) {
    const char* next = nullptr;
    check(doc.current_location().get(next));
    return trim_end(std::string_view(begin, static_cast<std::size_t>(next - begin)));
}

// Reads a value inside `enclosing` containers, all of it, and returns its
// text. On-Demand checks only what is read, so every key and string is
// unescaped, every literal read and every number's syntax checked: whatever
// the reader accepts, the full parser accepts too, bar the range of numbers.
std::string_view walk(ondemand::value value, int enclosing, ondemand::document& doc) {
    std::string_view token = value.raw_json_token();
    ondemand::json_type type{};
    check(value.type().get(type));
    switch (type) {
        case ondemand::json_type::object: {
            if (enclosing >= kMaxNesting) {
                refuse_at(token.data());
            }
            ondemand::object object;
            check(value.get_object().get(object));
            for (auto result : object) {
                ondemand::field field;
                check(std::move(result).get(field));
                std::string_view key;
                check(field.unescaped_key().get(key));
                walk(field.value(), enclosing + 1, doc);
            }
            return span_to_here(token.data(), doc);
        }
        case ondemand::json_type::array: {
            if (enclosing >= kMaxNesting) {
                refuse_at(token.data());
            }
            ondemand::array array;
            check(value.get_array().get(array));
            for (auto result : array) {
                ondemand::value element;
                check(std::move(result).get(element));
                walk(element, enclosing + 1, doc);
            }
            return span_to_here(token.data(), doc);
        }
        case ondemand::json_type::string: {
            std::string_view text;
            check(value.get_string().get(text));
            break;
        }
        case ondemand::json_type::number:
            if (!is_number(trim_end(token))) {
                refuse_at(token.data());
            }
            break;
        case ondemand::json_type::boolean: {
            bool flag = false;
            check(value.get_bool().get(flag));
            break;
        }
        case ondemand::json_type::null: {
            bool null = false;
            check(value.is_null().get(null));
            if (!null) {
                refuse_at(token.data());
            }
            break;
        }
    }
    return trim_end(token);
}

// The orders of a reply whose root is a record, with the text of its count.
// Throws Refusal where the reply is not JSON, net::Error where it lacks the
// list or the count.
std::vector<ListedOrder> read_record(ondemand::object root, ondemand::document& doc,
                                     const std::shared_ptr<const std::string>& body, std::string_view& count_text) {
    std::vector<ListedOrder> orders;
    bool has_orders = false;
    bool has_count = false;
    for (auto result : root) {
        ondemand::field field;
        check(std::move(result).get(field));
        std::string_view key;
        check(field.unescaped_key().get(key));
        ondemand::value value = field.value();
        ondemand::json_type type{};
        check(value.type().get(type));
        if (key != "orders" || type != ondemand::json_type::array) {
            auto span = walk(value, 1, doc);
            if (key == "orders") {
                has_orders = false;  // present, but not a list
            } else if (key == "all_orders_count") {
                count_text = span;
                has_count = true;
            }
            continue;
        }
        // A later "orders" key replaces an earlier one, as in a parsed record.
        orders.clear();
        has_orders = true;
        ondemand::array list;
        check(value.get_array().get(list));
        for (auto listed : list) {
            ondemand::value element;
            check(std::move(listed).get(element));
            std::string_view token = element.raw_json_token();
            ondemand::json_type element_type{};
            check(element.type().get(element_type));
            std::optional<core::Json> id;
            std::string_view span;
            if (element_type == ondemand::json_type::object) {
                ondemand::object order;
                check(element.get_object().get(order));
                for (auto order_result : order) {
                    ondemand::field order_field;
                    check(std::move(order_result).get(order_field));
                    std::string_view name;
                    check(order_field.unescaped_key().get(name));
                    // A value in the reply's record, the list and the order.
                    auto value_span = walk(order_field.value(), 3, doc);
                    if (name == "id") {
                        id = read_id(value_span);
                    }
                }
                span = span_to_here(token.data(), doc);
            } else {
                span = walk(element, 2, doc);  // in the reply's record and the list
            }
            auto offset = static_cast<std::size_t>(span.data() - body->data());
            orders.emplace_back(body, offset, offset + span.size(), std::move(id));
        }
    }
    const char* rest = nullptr;
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
        refuse_at(rest);  // something follows the reply's record
    }
    if (!has_orders || !has_count) {
        throw ReplyChanged("the order list reply lacks the list 'orders' or 'all_orders_count'",
                           has_orders ? "all_orders_count" : "orders");
    }
    return orders;
}

OrderPage read_with(ondemand::parser& parser, const std::shared_ptr<const std::string>& body) {
    ondemand::document doc;
    refuse_whole(parser.iterate(simdjson::padded_string_view(*body)).get(doc));
    std::vector<ListedOrder> orders;
    std::string_view count_text;
    try {
        ondemand::object root;
        const auto start = doc.get_object().get(root);
        if (start != simdjson::INCORRECT_TYPE) {
            refuse_whole(start);
        }
        check(start);
        orders = read_record(root, doc, body, count_text);
    } catch (const Refusal& refusal) {
        const char* at = refusal.at;
        if (at == nullptr && doc.current_location().get(at) != simdjson::SUCCESS) {
            at = body->data() + body->size();  // reading stopped at the end
        }
        throw net::Error("the order list reply is not JSON (at byte " +
                         std::to_string(static_cast<std::size_t>(at - body->data())) + ")");
    }
    auto count = parse_span(count_text);
    if (!count.is_number()) {
        throw ReplyChanged("the order list reply's 'all_orders_count' is not a number", "all_orders_count");
    }
    return OrderPage{std::move(orders), count.get<double>()};
}

}  // namespace

ReplyChanged::ReplyChanged(const std::string& what, std::string missing_)
    : net::Error(what), missing(std::move(missing_)) {}

ListedOrder::ListedOrder(std::shared_ptr<const std::string> body, std::size_t begin, std::size_t end,
                         std::optional<core::Json> id)
    : m_body(std::move(body)), m_begin(begin), m_end(end), m_id(std::move(id)) {}

std::string_view ListedOrder::text() const {
    return std::string_view(*m_body).substr(m_begin, m_end - m_begin);
}

core::Json ListedOrder::parse() const {
    return parse_span(text());
}

OrderPage read_order_page(net::Response reply) {
    // simdjson reads up to SIMDJSON_PADDING bytes past the text.
    reply.body.reserve(reply.body.size() + simdjson::SIMDJSON_PADDING);
    // One order's bad bytes must not cost the others of its page their bid:
    // they are mended here and the order that held them is set aside below.
    std::vector<std::size_t> mended;
    if (!simdjson::validate_utf8(reply.body.data(), reply.body.size())) {
        mended = mend_utf8(reply.body);
    }
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    OrderPage page;
    if (body->size() > kKeptParserBytes) {
        ondemand::parser own_parser;
        page = read_with(own_parser, body);
    } else {
        thread_local ondemand::parser kept_parser;
        page = read_with(kept_parser, body);
    }
    for (auto& order : page.orders) {
        const auto begin = static_cast<std::size_t>(order.text().data() - body->data());
        const auto first = std::lower_bound(mended.begin(), mended.end(), begin);
        if (first != mended.end() && *first < begin + order.text().size()) {
            order.set_fault(kNotUtf8);
        }
    }
    return page;
}

}  // namespace tolvane::engine
