#include "engine/order_list.h"

#include <simdjson.h>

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

// Walks one reply with simdjson's On-Demand front end. On-Demand checks only
// what is read, so the reader reads every value: every key and string is
// unescaped, every literal read and every number's syntax checked. Whatever it
// accepts, the full parser accepts too, bar the range of numbers.
class ReplyReader {
public:
    ReplyReader(ondemand::parser& parser, const std::string& body) : m_text(body) {
        // A fault found in the pass over the whole body (bad UTF-8, a control
        // character, an unclosed string) has no place of its own.
        refuse_whole(parser.iterate(simdjson::padded_string_view(body)).get(m_doc));
    }

    OrderPage read(const std::shared_ptr<const std::string>& body) {
        ondemand::object root;
        // Brackets that do not pair up at the ends of the body have no place of their own either.
        const auto start = m_doc.get_object().get(root);
        if (start == simdjson::INCORRECT_TYPE) {
            check(start);
        }
        refuse_whole(start);
        std::vector<ListedOrder> orders;
        bool has_orders = false;
        std::optional<std::string_view> count_text;
        for (auto result : root) {
            ondemand::field field;
            check(std::move(result).get(field));
            std::string_view key;
            check(field.unescaped_key().get(key));
            ondemand::value value = field.value();
            if (key == "orders" && type_of(value) == ondemand::json_type::array) {
                // A later "orders" key replaces an earlier one, as in a parsed record.
                orders.clear();
                has_orders = true;
                read_orders(value, body, orders);
            } else {
                auto span = walk(value, 1);
                if (key == "orders") {
                    has_orders = false;  // present, but not a list
                } else if (key == "all_orders_count") {
                    count_text = span;
                }
            }
        }
        const char* rest = nullptr;
        if (m_doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
            fail(rest);  // something follows the reply's record
        }
        if (!has_orders || !count_text) {
            throw net::Error("the order list reply lacks the list 'orders' or 'all_orders_count'");
        }
        auto count = parse_span(*count_text);
        if (!count.is_number()) {
            throw net::Error("the order list reply's 'all_orders_count' is not a number");
        }
        return OrderPage{std::move(orders), count.get<double>()};
    }

private:
    void read_orders(ondemand::value list_value, const std::shared_ptr<const std::string>& body,
                     std::vector<ListedOrder>& orders) {
        ondemand::array list;
        check(list_value.get_array().get(list));
        for (auto result : list) {
            ondemand::value element;
            check(std::move(result).get(element));
            std::optional<core::Json> id;
            std::string_view span;
            if (type_of(element) == ondemand::json_type::object) {
                const char* begin = element.raw_json_token().data();
                ondemand::object order;
                check(element.get_object().get(order));
                for (auto field_result : order) {
                    ondemand::field field;
                    check(std::move(field_result).get(field));
                    std::string_view name;
                    check(field.unescaped_key().get(name));
                    auto value_span = walk(field.value(), 3);  // in the reply's record, the list and the order
                    if (name == "id") {
                        id = read_id(value_span);
                    }
                }
                span = span_to_here(begin);
            } else {
                span = walk(element, 2);  // in the reply's record and the list
            }
            auto offset = static_cast<std::size_t>(span.data() - m_text.data());
            orders.emplace_back(body, offset, offset + span.size(), std::move(id));
        }
    }

    // Reads a value inside `enclosing` containers, all of it, and returns its text.
    std::string_view walk(ondemand::value value, int enclosing) {
        std::string_view token = value.raw_json_token();
        switch (type_of(value)) {
            case ondemand::json_type::object: {
                nest(enclosing, token);
                ondemand::object object;
                check(value.get_object().get(object));
                for (auto result : object) {
                    ondemand::field field;
                    check(std::move(result).get(field));
                    std::string_view key;
                    check(field.unescaped_key().get(key));
                    walk(field.value(), enclosing + 1);
                }
                return span_to_here(token.data());
            }
            case ondemand::json_type::array: {
                nest(enclosing, token);
                ondemand::array array;
                check(value.get_array().get(array));
                for (auto result : array) {
                    ondemand::value element;
                    check(std::move(result).get(element));
                    walk(element, enclosing + 1);
                }
                return span_to_here(token.data());
            }
            case ondemand::json_type::string: {
                std::string_view text;
                check(value.get_string().get(text));
                break;
            }
            case ondemand::json_type::number:
                if (!is_number(trim_end(token))) {
                    fail(token.data());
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
                    fail(token.data());
                }
                break;
            }
        }
        return trim_end(token);
    }

    ondemand::json_type type_of(ondemand::value& value) {
        ondemand::json_type type{};
        check(value.type().get(type));
        return type;
    }

    // A container inside `enclosing` others.
    void nest(int enclosing, std::string_view token) const {
        if (enclosing >= kMaxNesting) {
            fail(token.data());
        }
    }

    // The text from `begin` to the end of the container just read.
    std::string_view span_to_here(const char* begin) {
        const char* next = nullptr;
        check(m_doc.current_location().get(next));
        return trim_end(std::string_view(begin, static_cast<std::size_t>(next - begin)));
    }

    void check(simdjson::error_code error) {
        if (error == simdjson::SUCCESS) {
            return;
        }
        const char* at = nullptr;
        if (m_doc.current_location().get(at) != simdjson::SUCCESS) {
            at = nullptr;
        }
        fail(at);
    }

    void refuse_whole(simdjson::error_code error) const {
        if (error != simdjson::SUCCESS) {
            throw net::Error(std::string("the order list reply is not JSON (") + simdjson::error_message(error) + ")");
        }
    }

    // Refuses the reply at `at`, the start of the token where reading stopped;
    // at its end when there is none.
    [[noreturn]] void fail(const char* at) const {
        const auto offset = at == nullptr ? m_text.size() : static_cast<std::size_t>(at - m_text.data());
        throw net::Error("the order list reply is not JSON (at byte " + std::to_string(offset) + ")");
    }

    std::string_view m_text;
    ondemand::document m_doc;
};

}  // namespace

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
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    if (body->size() > kKeptParserBytes) {
        ondemand::parser own_parser;
        return ReplyReader(own_parser, *body).read(body);
    }
    thread_local ondemand::parser kept_parser;
    return ReplyReader(kept_parser, *body).read(body);
}

}  // namespace tolvane::engine
