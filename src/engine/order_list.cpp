#include "engine/order_list.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tolvane::engine {

namespace {

// A strict JSON reader (RFC 8259, UTF-8) that checks and skips values and
// reports where they lie. Whatever it accepts, the full parser accepts too,
// bar the range of numbers: it checks their syntax only, so that a number
// beyond the range of a double fails the one order, or the count, that holds it.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    std::size_t position() const { return m_pos; }

    void whitespace() {
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
                return;
            }
            ++m_pos;
        }
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }

    void expect(char c) {
        if (peek() != c) {
            fail();
        }
        ++m_pos;
    }

    // True and consumed when the next character is `c`.
    bool take(char c) {
        if (peek() == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // A string at the current position; returns its text between the quotes
    // and whether it held escapes.
    std::string_view string(bool& escaped) {
        expect('"');
        std::size_t start = m_pos;
        escaped = false;
        while (true) {
            skip_plain_run();
            if (at_end()) {
                fail();
            }
            auto c = static_cast<unsigned char>(m_text[m_pos]);
            if (c == '"') {
                auto inner = m_text.substr(start, m_pos - start);
                ++m_pos;
                return inner;
            }
            if (c == '\\') {
                escaped = true;
                escape();
            } else if (c < 0x20) {
                fail();
            } else {
                utf8_sequence();
            }
        }
    }

    // A value inside `enclosing` containers.
    void value(int enclosing) {
        switch (peek()) {
            case '{':
                nest(enclosing);
                ++m_pos;
                whitespace();
                if (take('}')) {
                    return;
                }
                do {
                    whitespace();
                    bool escaped = false;
                    string(escaped);
                    whitespace();
                    expect(':');
                    whitespace();
                    value(enclosing + 1);
                    whitespace();
                } while (take(','));
                expect('}');
                return;
            case '[':
                nest(enclosing);
                ++m_pos;
                whitespace();
                if (take(']')) {
                    return;
                }
                do {
                    whitespace();
                    value(enclosing + 1);
                    whitespace();
                } while (take(','));
                expect(']');
                return;
            case '"': {
                bool escaped = false;
                string(escaped);
                return;
            }
            case 't':
                literal("true");
                return;
            case 'f':
                literal("false");
                return;
            case 'n':
                literal("null");
                return;
            default:
                number();
        }
    }

    // A container inside `enclosing` others.
    void nest(int enclosing) const {
        if (enclosing >= kMaxNesting) {
            fail();
        }
    }

    [[noreturn]] void fail() const {
        throw net::Error("the order list reply is not JSON (at byte " + std::to_string(m_pos) + ")");
    }

private:
    // Skips eight bytes at a time while none is a quote, a backslash, a
    // control character or part of a multi-byte sequence.
    // Moves to the next quote, backslash, control character or byte of a
    // multi-byte sequence, eight bytes at a time.
    void skip_plain_run() {
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        const char* data = m_text.data();
        const std::size_t size = m_text.size();
        std::size_t pos = m_pos;
#if defined(__SSE2__)
        // Sixteen bytes at a time: as signed bytes, both the control characters
        // and every byte from 0x80 up compare below 0x20.
        const __m128i quotes = _mm_set1_epi8('"');
        const __m128i backslashes = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        while (pos + 16 <= size) {
            __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos));
            __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quotes), _mm_cmpeq_epi8(chunk, backslashes)),
                                        _mm_cmplt_epi8(chunk, space));
            int mask = _mm_movemask_epi8(hits);
            if (mask != 0) {
                m_pos = pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                return;
            }
            pos += 16;
        }
#endif
        while (pos + 8 <= size) {
            std::uint64_t chunk;
            std::memcpy(&chunk, data + pos, 8);
            std::uint64_t quote = chunk ^ (ones * '"');
            std::uint64_t backslash = chunk ^ (ones * '\\');
            // Flags a byte that is zero after the XOR, below 0x20, or 0x80 and up;
            // the lowest flag always marks a real one (borrows only run upwards).
            std::uint64_t special = (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                     ((chunk - ones * 0x20) & ~chunk) | chunk) &
                                    highs;
            if (special != 0) {
                m_pos = pos + static_cast<std::size_t>(__builtin_ctzll(special)) / 8;
                return;
            }
            pos += 8;
        }
        while (pos < size) {
            auto c = static_cast<unsigned char>(data[pos]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
                break;
            }
            ++pos;
        }
        m_pos = pos;
    }

    void literal(const char* word) {
        auto length = std::strlen(word);
        if (m_text.substr(m_pos, length) != word) {
            fail();
        }
        m_pos += length;
    }

    void digits() {
        if (m_pos >= m_text.size() || m_text[m_pos] < '0' || m_text[m_pos] > '9') {
            fail();
        }
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
            ++m_pos;
        }
    }

    void number() {
        take('-');
        if (take('0')) {
            if (peek() >= '0' && peek() <= '9') {
                fail();
            }
        } else {
            digits();
        }
        if (take('.')) {
            digits();
        }
        if (peek() == 'e' || peek() == 'E') {
            ++m_pos;
            if (!take('+')) {
                take('-');
            }
            digits();
        }
    }

    unsigned hex4() {
        if (m_pos + 4 > m_text.size()) {
            fail();
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = m_text[m_pos++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail();
            }
        }
        return value;
    }

    void escape() {
        ++m_pos;  // the backslash
        if (at_end()) {
            fail();
        }
        char c = m_text[m_pos++];
        if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') {
            return;
        }
        if (c != 'u') {
            fail();
        }
        unsigned unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fail();  // a low surrogate without its high one
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (m_text.substr(m_pos, 2) != "\\u") {
                fail();
            }
            m_pos += 2;
            unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                fail();
            }
        }
    }

    // One multi-byte UTF-8 sequence, without overlong forms or surrogates.
    void utf8_sequence() {
        auto byte = [&](std::size_t i) { return static_cast<unsigned char>(m_text[m_pos + i]); };
        auto lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;
            } else if (lead == 0xED) {
                high = 0x9F;
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;
            } else if (lead == 0xF4) {
                high = 0x8F;
            }
        } else {
            fail();
        }
        if (m_pos + length > m_text.size()) {
            fail();
        }
        if (byte(1) < low || byte(1) > high) {
            fail();
        }
        for (std::size_t i = 2; i < length; ++i) {
            if (byte(i) < 0x80 || byte(i) > 0xBF) {
                fail();
            }
        }
        m_pos += length;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Whether a key, as it stands between its quotes, reads `name`; an escaped
// key is decoded by the full parser first.
bool key_is(std::string_view inner, bool escaped, std::string_view name) {
    if (!escaped) {
        return inner == name;
    }
    return core::Json::parse("\"" + std::string(inner) + "\"").get<std::string>() == name;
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
    auto body = std::make_shared<const std::string>(std::move(reply.body));
    std::string_view text(*body);
    Scanner scan(text);

    std::vector<ListedOrder> orders;
    bool has_orders = false;
    std::optional<std::string_view> count_text;

    scan.whitespace();
    scan.expect('{');
    scan.whitespace();
    if (!scan.take('}')) {
        do {
            scan.whitespace();
            bool escaped = false;
            auto key = scan.string(escaped);
            bool is_orders = key_is(key, escaped, "orders");
            bool is_count = !is_orders && key_is(key, escaped, "all_orders_count");
            scan.whitespace();
            scan.expect(':');
            scan.whitespace();
            std::size_t value_start = scan.position();
            if (is_orders && scan.peek() == '[') {
                // A later "orders" key replaces an earlier one, as in a parsed record.
                orders.clear();
                has_orders = true;
                scan.expect('[');
                scan.whitespace();
                if (!scan.take(']')) {
                    do {
                        scan.whitespace();
                        std::size_t begin = scan.position();
                        std::optional<core::Json> id;
                        if (scan.take('{')) {
                            scan.whitespace();
                            if (!scan.take('}')) {
                                do {
                                    scan.whitespace();
                                    bool key_escaped = false;
                                    auto field = scan.string(key_escaped);
                                    bool is_id = key_is(field, key_escaped, "id");
                                    scan.whitespace();
                                    scan.expect(':');
                                    scan.whitespace();
                                    std::size_t field_start = scan.position();
                                    scan.value(3);  // in the reply's record, the list and the order
                                    if (is_id) {
                                        id = read_id(text.substr(field_start, scan.position() - field_start));
                                    }
                                    scan.whitespace();
                                } while (scan.take(','));
                                scan.expect('}');
                            }
                        } else {
                            scan.value(2);  // in the reply's record and the list
                        }
                        orders.emplace_back(body, begin, scan.position(), std::move(id));
                        scan.whitespace();
                    } while (scan.take(','));
                    scan.expect(']');
                }
            } else {
                scan.value(1);
                if (is_orders) {
                    has_orders = false;  // present, but not a list
                } else if (is_count) {
                    count_text = text.substr(value_start, scan.position() - value_start);
                }
            }
            scan.whitespace();
        } while (scan.take(','));
        scan.expect('}');
    }
    scan.whitespace();
    if (!scan.at_end()) {
        scan.fail();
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

}  // namespace tolvane::engine
