/*
 * Fills a std::tm of the caller's own through the _r calls, because localtime and gmtime may share
 * static storage.
 */
#include "platform/calendar_time.h"

#include <time.h>

namespace tolvane::platform {

std::tm local_calendar_time(std::time_t moment) {
    std::tm out{};
    ::localtime_r(&moment, &out);
    return out;
}

std::tm utc_calendar_time(std::time_t moment) {
    std::tm out{};
    ::gmtime_r(&moment, &out);
    return out;
}

void reread_time_zone() {
    ::tzset();
}

}  // namespace tolvane::platform
