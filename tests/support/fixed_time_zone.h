// Test helpers for code that reads the local time: the process's time zone
// set for the life of a scope, and Unix seconds from UTC calendar fields
// (timegm, which no time zone touches, so expectations do not lean on the
// mktime path that the code under test takes).
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tolvane::test {

// Sets TZ (a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3", which needs no
// zone files) and puts back the one before on leaving the scope.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            m_old = old;
        }
        set(zone);
    }
    ~FixedTimeZone() { set(m_old ? m_old->c_str() : nullptr); }
    FixedTimeZone(const FixedTimeZone&) = delete;
    FixedTimeZone& operator=(const FixedTimeZone&) = delete;

private:
    // Windows' C runtime reads "TLV-2" and "UTC0" as POSIX does, but takes
    // the United States' summer-time rules for any zone that has one.
    static void set(const char* zone) {
#if defined(_WIN32)
        ::_putenv_s("TZ", zone != nullptr ? zone : "");
        ::_tzset();
#else
        if (zone != nullptr) {
            ::setenv("TZ", zone, 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
#endif
    }

    std::optional<std::string> m_old;
};

// Unix seconds of a UTC date and time.
inline double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
#if defined(_WIN32)
    return static_cast<double>(::_mkgmtime(&fields));
#else
    return static_cast<double>(::timegm(&fields));
#endif
}

}  // namespace tolvane::test
