/*
 * Reads URL-encoded text into an ordered list of name and value pairs, which the lookups then scan
 * from the front. parse_form() cuts the raw text into pieces and passes names and values to
 * url_decode() only afterwards, so an encoded separator stays data.
 */
#include "sandbox/form.h"

#include "core/text.h"

namespace tolvane::sandbox {

std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size()) {
            const int high = core::hex_digit_value(text[i + 1]);
            const int low = core::hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0) {
                out.push_back(c);
                continue;
            }
            out.push_back(static_cast<char>(high * 16 + low));
            // The loop's own step passes the "%", this one its two digits: "%41b" gives "A", then
            // goes on at "b".
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

Fields parse_form(std::string_view text) {
    Fields fields;
    while (!text.empty()) {
        const auto amp = text.find('&');
        const auto piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            fields.emplace_back(url_decode(piece), std::string{});
        } else {
            // Only the first "=" separates, so "a=b=c" has the value "b=c". Decoding comes last:
            // "a=1%262" yields "1&2" as one value.
            fields.emplace_back(url_decode(piece.substr(0, eq)), url_decode(piece.substr(eq + 1)));
        }
    }
    return fields;
}

const std::string* find_field(const Fields& fields, std::string_view name) {
    for (const auto& [field_name, value] : fields) {
        if (field_name == name) {
            // The pointer leads into `fields` and holds only while that list lives unchanged.
            return &value;
        }
    }
    return nullptr;
}

std::vector<std::string> field_values(const Fields& fields, std::string_view name) {
    std::vector<std::string> values;
    for (const auto& [field_name, value] : fields) {
        if (field_name == name) {
            values.push_back(value);
        }
    }
    return values;
}

core::Json fields_to_json(const Fields& fields) {
    auto out = core::Json::array();
    for (const auto& [name, value] : fields) {
        out.push_back(core::Json::array({name, value}));
    }
    return out;
}

}  // namespace tolvane::sandbox
