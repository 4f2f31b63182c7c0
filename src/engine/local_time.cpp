#include "engine/local_time.h"

#include <cmath>
#include <cstdio>

#include "platform/calendar_time.h"

namespace tolvane::engine {

std::tm local_time(double unix_seconds) {
    const auto whole = static_cast<std::time_t>(std::floor(unix_seconds));
    // The thread-safe local time, unlike mktime, need not look at the zone
    // again; asking here keeps both on the zone the user has now, through a
    // run of many days.
    platform::reread_time_zone();
    return platform::local_calendar_time(whole);
}

std::string local_hh_mm(double unix_seconds) {
    const std::tm local = local_time(unix_seconds);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", local.tm_hour, local.tm_min);
    return text;
}

std::string local_hh_mm_ss(double unix_seconds) {
    const std::tm local = local_time(unix_seconds);
    char text[12];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

double next_local_midnight(double unix_seconds) {
    std::tm day = local_time(unix_seconds);
    day.tm_mday += 1;
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    return unix_seconds_of_local(day);
}

double unix_seconds_of_local(std::tm local) {
    // Left to the zone's rules: whether the time is summer time is unknown here.
    local.tm_isdst = -1;
    return static_cast<double>(std::mktime(&local));
}

}  // namespace tolvane::engine
