// URL-encoded forms and query strings as the marketplace receives them: fields
// stay in the order they were sent and a repeated name stays a separate field.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tolvane::sandbox {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Decodes "+" as a space and "%XX" as that byte; a "%" not followed by two hex
// digits is kept as it is.
std::string url_decode(std::string_view text);

// Splits "a=1&b=2&a=3" into its fields, in order. A field without "=" has an
// empty value; empty pieces ("a=1&&b=2") are skipped.
Fields parse_form(std::string_view text);

// The value of the first field named `name`, or nullptr.
const std::string* find_field(const Fields& fields, std::string_view name);

// The values of every field named `name`, in order.
std::vector<std::string> field_values(const Fields& fields, std::string_view name);

// [[name, value], ...]
core::Json fields_to_json(const Fields& fields);

}  // namespace tolvane::sandbox
