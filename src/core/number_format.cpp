/*
 * Turns numbers, durations and calendar times into text. A finite double keeps a ".0" or an
 * exponent, so 5.0 gives "5.0" where the integer gives "5"; the Json overload picks between them
 * by the stored type. format_seconds drops the ".0" of whole values and leaves the rest to
 * format_number.
 */
#include "core/number_format.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <system_error>

namespace tolvane::core {

std::string format_number(std::int64_t value) {
    return std::to_string(value);
}

std::string format_number(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }

    // Shortest round-trip digits in scientific form, e.g. "2.1988999999999997e+01".
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) {
        throw std::runtime_error("number formatting failed");
    }
    std::string sci(buffer, end);

    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto e_pos = sci.find('e');
    int exponent = std::stoi(sci.substr(e_pos + 1));
    // The digits without their point, to be placed again below: 21.5 arrives as "2.15e+01" and
    // leaves "215" with exponent 1.
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }

    // Plain notation from 1e-4 up to below 1e16, scientific outside it.
    if (exponent < -4 || exponent >= 16) {
        // One digit stands before the point, and the exponent has at least two: 1.5e-7 gives
        // "1.5e-07" and 1e16 gives "1e+16".
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) {
            mantissa += "." + digits.substr(1);
        }
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return sign + mantissa + exp_text;
    }

    std::string integer_part;
    std::string fraction_part;
    if (exponent < 0) {
        integer_part = "0";
        // For 0.00012 the exponent is -4, so three zeros go before "12".
        fraction_part = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        // The count of digits before the point. 1200.0 has digits "12" and exponent 3, so two
        // zeros fill it up to four; 21.5 is split after two digits instead.
        auto point = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= point) {
            integer_part = digits + std::string(point - digits.size(), '0');
        } else {
            integer_part = digits.substr(0, point);
            fraction_part = digits.substr(point);
        }
    }
    if (fraction_part.empty()) {
        fraction_part = "0";
    }
    return sign + integer_part + "." + fraction_part;
}

std::string format_seconds(double seconds) {
    // The bound keeps the cast within the range of int64; NaN and infinities go on to
    // format_number.
    if (std::isfinite(seconds) && std::abs(seconds) < 1e15 && std::floor(seconds) == seconds) {
        return std::to_string(static_cast<std::int64_t>(seconds));
    }
    return format_number(seconds);
}

std::string format_duration(double seconds) {
    // Rounding comes before the split, so 59.6 becomes "1 min" and not "60 s". From an hour up the
    // seconds are dropped: 3725 gives "1 h 2 min".
    const auto whole = static_cast<std::int64_t>(std::llround(std::max(seconds, 0.0)));
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = whole % 3600 / 60;
    const std::int64_t rest = whole % 60;
    if (hours > 0) {
        return std::to_string(hours) + " h" + (minutes > 0 ? " " + std::to_string(minutes) + " min" : "");
    }
    if (minutes > 0) {
        return std::to_string(minutes) + " min" + (rest > 0 ? " " + std::to_string(rest) + " s" : "");
    }
    return std::to_string(rest) + " s";
}

std::string format_number(const Json& value) {
    // Must come first: is_number_integer is also true for unsigned values, and those above the
    // int64 range would not survive that branch.
    if (value.is_number_unsigned()) {
        return std::to_string(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        return format_number(value.get<std::int64_t>());
    }
    if (value.is_number_float()) {
        return format_number(value.get<double>());
    }
    throw std::invalid_argument("not a number: " + value.dump());
}

std::string utc_text(double unix_seconds) {
    using namespace std::chrono;
    // Rounded to whole milliseconds before the split, so that a carry reaches the seconds: 1.9996
    // reads 00:00:02.000.
    const sys_time<milliseconds> time{milliseconds{std::llround(unix_seconds * 1e3)}};
    // floor picks the earlier day even before 1970, which keeps the time of day from going
    // negative: -0.5 gives 1969-12-31T23:59:59.500Z.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

}  // namespace tolvane::core
