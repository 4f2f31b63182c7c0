// The one JSON type of the program: keys keep their insertion order and
// integers stay apart from doubles, as the marketplace and the page send them.
#pragma once

#include <nlohmann/json.hpp>

namespace tolvane::core {

using Json = nlohmann::ordered_json;

}  // namespace tolvane::core
