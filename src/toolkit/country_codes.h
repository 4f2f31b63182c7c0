// The countries a bot can be required to run from: each name as the page shows
// it, with the two-letter code that the location check compares against the
// geolocation service's answer. 240 fixed rows in ascending order of the name.
#pragma once

#include <span>
#include <string_view>

#include "core/json.h"

namespace tolvane::toolkit {

struct CountryCode {
    std::string_view name;
    std::string_view code;
};

// The rows in table order. Nothing calls it today (the page takes the whole
// map); kept on purpose as part of the table's interface.
std::span<const CountryCode> country_codes();

// The whole table as one map from name to code, rows in table order.
core::Json country_codes_map();

}  // namespace tolvane::toolkit
