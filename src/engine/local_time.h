// The user's wall-clock time for the components that keep to a schedule or
// name a time on the console (bid caps, active hours, the back-off). Times
// are Unix seconds; local means the process's time zone (TZ), so a test
// fixes the zone with setenv("TZ", ...) and tzset().
#pragma once

#include <ctime>
#include <string>

namespace tolvane::engine {

// The local calendar fields of `unix_seconds` (tm_wday 0 is Sunday).
std::tm local_time(double unix_seconds);

// `unix_seconds` as local "HH:MM" and "HH:MM:SS", the seconds cut off, not rounded.
std::string local_hh_mm(double unix_seconds);
std::string local_hh_mm_ss(double unix_seconds);

// The first moment of the local day after the one `unix_seconds` lies in.
double next_local_midnight(double unix_seconds);

// The Unix seconds of a local date and time; fields out of range carry over
// (the 32nd of a month is the 1st of the next). A time that a daylight-saving
// change skips comes out moved forward by the change, as mktime moves it.
double unix_seconds_of_local(std::tm local);

}  // namespace tolvane::engine
