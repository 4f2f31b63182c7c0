// The one JSON type of the program: keys keep their insertion order and
// integers stay apart from doubles, as the marketplace and the page send them.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::core {

using Json = nlohmann::ordered_json;

// Truth as the page means it: false for null, false, 0, empty text, empty list.
bool is_truthy(const Json& value);

// A key of an object tested for truth; absent, or no object at all, counts as false.
bool optional_flag(const Json& record, std::string_view key);

}  // namespace tolvane::core
