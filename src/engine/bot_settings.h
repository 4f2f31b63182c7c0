// Reading the bot settings record, the one input of a bot run. The record is
// read where each key is used and never changed; required keys must be there,
// optional ones count as false when absent, false or empty.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "net/http_client.h"

namespace tolvane::engine {

// A required key that is absent, or a value of the wrong kind.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value under `key`; throws SettingsError when the record lacks it.
const core::Json& required(const core::Json& record, std::string_view key);

// The value under an optional key; nullptr when the record is not one, lacks
// the key or holds null there.
const core::Json* optional_value(const core::Json& record, std::string_view key);

// A required key tested for truth.
bool required_flag(const core::Json& record, std::string_view key);

// A required numeric key as a double; throws SettingsError for a non-number.
double required_number(const core::Json& record, std::string_view key);

// The poll pause: the user's value when above 0.4 s, else 0.5 s.
double get_refresh_time(double client_specification);

// The browser profile's folder name: the e-mail address up to its first "@".
std::string profile_folder_name(const std::string& email);

// The academic level filter for the order list form: "any" for no levels,
// the single level as a lone value, every level as a repeated field otherwise.
net::FormValue academic_level_filter(const core::Json& levels);

}  // namespace tolvane::engine
