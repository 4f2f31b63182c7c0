// A moment's calendar fields in the user's time zone or in UTC, read with
// each system's thread-safe call, and the zone read again from the system so
// that a program running for days follows a change of the user's zone.
#pragma once

#include <ctime>

namespace tolvane::platform {

// The fields of `moment` in the time zone the process has now.
std::tm local_calendar_time(std::time_t moment);

// The fields of `moment` in UTC.
std::tm utc_calendar_time(std::time_t moment);

// Reads the user's time zone again (tzset), for the calls above and mktime.
void reread_time_zone();

}  // namespace tolvane::platform
