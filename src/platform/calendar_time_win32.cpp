#include "platform/calendar_time.h"

#include <time.h>

namespace tolvane::platform {

// The C runtime's secure forms, the thread-safe ones on Windows.
std::tm local_calendar_time(std::time_t moment) {
    std::tm out{};
    ::localtime_s(&out, &moment);
    return out;
}

std::tm utc_calendar_time(std::time_t moment) {
    std::tm out{};
    ::gmtime_s(&out, &moment);
    return out;
}

void reread_time_zone() {
    ::_tzset();
}

}  // namespace tolvane::platform
