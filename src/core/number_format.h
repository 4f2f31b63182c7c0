// Numbers as the console and the marketplace forms show them: an integer as
// its digits; a double as the shortest decimal text that reads back to the
// same double, always with a digit after the point (48.0, 21.988999999999997);
// and moments as UTC text.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace tolvane::core {

std::string format_number(double value);
std::string format_number(std::int64_t value);

// A JSON number in its own kind (integer or double). Throws std::invalid_argument
// for anything that is not a number.
std::string format_number(const Json& value);

// A number of seconds as a console line names it: whole ones as their digits
// ("10"), others in the shortest form ("0.5"), never with a trailing ".0".
std::string format_seconds(double seconds);

// How long something lasted, rounded to the second: "45 s", "2 min 30 s",
// "3 min", "1 h 5 min" (from an hour on, the seconds are left out).
std::string format_duration(double seconds);

// Unix seconds as ISO 8601 UTC text with milliseconds: "2026-12-19T10:20:30.123Z".
std::string utc_text(double unix_seconds);

}  // namespace tolvane::core
