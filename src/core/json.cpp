/*
 * Judges a JSON value's truth by its stored type, and applies the same judgement to one key of a
 * record.
 */
#include "core/json.h"

#include <cstdint>
#include <string>

namespace tolvane::core {

// Text and containers count by emptiness alone, not by content: "0", "false" and [0] are true,
// while "" and {} are false.
bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary:
            return !value.empty();
        case Json::value_t::discarded:
            return false;
    }
    return false;
}

bool optional_flag(const Json& record, std::string_view key) {
    if (!record.is_object()) {
        return false;
    }
    auto it = record.find(key);
    // A key that holds null or 0 gives the same answer as a missing key.
    return it != record.end() && is_truthy(*it);
}

}  // namespace tolvane::core
