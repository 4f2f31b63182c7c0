/*
 * Turns replies that refuse requests into pauses. on_reply lets calls_for_back_off judge the
 * status, then takes the length from the Retry-After value, read as seconds or as an HTTP date, or
 * from a doubling fallback when that gives nothing. The date forms share DateReader, whose failure
 * sticks, so a parser can read a whole form and check once at the end. The end of the latest pause
 * and the number of back-offs in a row carry over from reply to reply.
 */
#include "engine/back_off.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>

#include "core/text.h"
#include "engine/local_time.h"
#include "platform/calendar_time.h"

namespace tolvane::engine {

namespace {

constexpr double kFirstPause = 30.0;
constexpr double kLongestPause = 15 * 60.0;
// 30 s doubled this often passes the longest pause.
constexpr int kDoublings = 5;
// Counted from the end of the last pause, not from the reply that caused it.
constexpr double kQuietReset = 10 * 60.0;
// The largest delta-seconds kept whole (RFC 9111 section 1.2.2); longer ones mean as long.
constexpr std::int64_t kLargestDelta = 2147483648;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
// The order matters: a name's index plus 1 is the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The pause after `in_a_row` back-offs in a row when the reply names none.
double fallback_seconds(int in_a_row) {
    // Gives 30, 60, 120, 240 and 480 s, then 960 cut to 900. The bounded exponent keeps a long row
    // from growing the power.
    return std::min(kFirstPause * std::ldexp(1.0, std::min(in_a_row, kDoublings)), kLongestPause);
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at its end.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto year_of_era = static_cast<unsigned>(year - era * 400);
    // Days since 1 March: November is month 8 of such a year, (153 * 8 + 2) / 5 = 245, so 6
    // November is 245 + 6 - 1 = 250.
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // An era is 400 years, or 146097 days. For 1994-11-06: 4 * 146097 + 144155 - 719468 = 9075
    // days.
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : lengths[month - 1];
}

// Reads an HTTP date from left to right; any mismatch leaves it failed.
class DateReader {
public:
    explicit DateReader(std::string_view text) : m_text(text) {}

    bool failed() const { return m_failed; }
    bool at_end() const { return m_at == m_text.size(); }
    bool next_is(char c) const { return m_at < m_text.size() && m_text[m_at] == c; }

    void literal(std::string_view expected) {
        // m_at moves only past text that matched, so it never exceeds the size and substr cannot
        // throw.
        if (!m_failed && m_text.substr(m_at, expected.size()) == expected) {
            m_at += expected.size();
        } else {
            m_failed = true;
        }
    }

    // `count` digits exactly.
    int digits(std::size_t count) {
        int value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (m_failed || m_at >= m_text.size() || m_text[m_at] < '0' || m_text[m_at] > '9') {
                m_failed = true;
                return 0;
            }
            value = value * 10 + (m_text[m_at++] - '0');
        }
        return value;
    }

    // The index of the name in `names` that comes next, compared without case.
    template <std::size_t N>
    unsigned name(const std::array<std::string_view, N>& names) {
        for (unsigned i = 0; i < N && !m_failed; ++i) {
            if (core::ascii_iequals(m_text.substr(m_at, names[i].size()), names[i])) {
                m_at += names[i].size();
                return i;
            }
        }
        m_failed = true;
        return 0;
    }

    // hour ":" minute ":" second
    int time_of_day() {
        const int hour = digits(2);
        literal(":");
        const int minute = digits(2);
        literal(":");
        const int second = digits(2);
        // Second 60 is let through for a leap second; 23:59:60 gives 86400, the first second of
        // the next day.
        if (hour > 23 || minute > 59 || second > 60) {
            m_failed = true;
        }
        return hour * 3600 + minute * 60 + second;
    }

private:
    std::string_view m_text;
    std::size_t m_at = 0;
    bool m_failed = false;
};

std::optional<double> unix_seconds(std::int64_t year, unsigned month, int day, int second_of_day) {
    // Two digits can read as 00 to 99, so the day is checked against its month here: 30 February
    // gives nullopt.
    if (day < 1 || static_cast<unsigned>(day) > days_in_month(year, month)) {
        return std::nullopt;
    }
    return static_cast<double>(days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + second_of_day);
}

// The two forms that end in "GMT": day-name ", " day sep month sep year " "
// time " GMT". The date's fields in seconds of the day; nullopt when `text`
// is not of that form.
struct DateFields {
    int year = 0;
    unsigned month = 0;
    int day = 0;
    int second = 0;
};

template <std::size_t N>
std::optional<DateFields> read_gmt_form(std::string_view text, const std::array<std::string_view, N>& day_names,
                                        std::string_view separator, std::size_t year_digits) {
    DateReader reader(text);
    DateFields out;
    reader.name(day_names);
    reader.literal(", ");
    out.day = reader.digits(2);
    reader.literal(separator);
    out.month = reader.name(kMonths) + 1;
    reader.literal(separator);
    out.year = reader.digits(year_digits);
    reader.literal(" ");
    out.second = reader.time_of_day();
    reader.literal(" GMT");
    // A failed read returns 0, so the fields count only when nothing failed; at_end refuses text
    // after "GMT".
    if (reader.failed() || !reader.at_end()) {
        return std::nullopt;
    }
    return out;
}

// RFC 9110 section 5.6.7, the three forms a recipient accepts:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   rfc850-date  "Sunday, 06-Nov-94 08:49:37 GMT"
//   asctime-date "Sun Nov  6 08:49:37 1994"
std::optional<double> parse_http_date(std::string_view text, double now) {
    // A long day name fails this form: "Sunday" matches "Sun", but ", " does not follow, and the
    // next form is tried.
    if (const auto fixdate = read_gmt_form(text, kShortDays, " ", 4)) {
        return unix_seconds(fixdate->year, fixdate->month, fixdate->day, fixdate->second);
    }
    if (const auto rfc850 = read_gmt_form(text, kLongDays, "-", 2)) {
        // A two-digit year more than 50 years ahead is the latest past year
        // with those digits.
        const auto whole = static_cast<std::time_t>(std::floor(now));
        const std::tm utc = platform::utc_calendar_time(whole);
        const int this_year = utc.tm_year + 1900;
        int year = this_year / 100 * 100 + rfc850->year;
        // In 2026, "94" becomes 2094, past 2076, and so 1994, while "30" stays 2030.
        if (year > this_year + 50) {
            year -= 100;
        }
        return unix_seconds(year, rfc850->month, rfc850->day, rfc850->second);
    }
    // This form names no zone; its time is taken as UTC like the others.
    DateReader reader(text);
    reader.name(kShortDays);
    reader.literal(" ");
    const unsigned month = reader.name(kMonths) + 1;
    reader.literal(" ");
    // The day of the month is two digits or a space and one digit.
    int day = 0;
    if (reader.next_is(' ')) {
        reader.literal(" ");
        day = reader.digits(1);
    } else {
        day = reader.digits(2);
    }
    reader.literal(" ");
    const int second = reader.time_of_day();
    reader.literal(" ");
    const int year = reader.digits(4);
    if (reader.failed() || !reader.at_end()) {
        return std::nullopt;
    }
    return unix_seconds(year, month, day, second);
}

}  // namespace

// For a 503 the header's presence is enough, even when its value turns out unreadable.
bool calls_for_back_off(long status, bool has_retry_after) {
    return status == 429 || status == 403 || (status == 503 && has_retry_after);
}

std::optional<double> retry_after_seconds(std::string_view value, double now) {
    value = core::trimmed(value);
    if (value.empty()) {
        return std::nullopt;
    }
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        std::int64_t seconds = 0;
        for (const char c : value) {
            // Cutting at each digit keeps the product far below the 64-bit limit, however many
            // digits come.
            seconds = std::min(seconds * 10 + (c - '0'), kLargestDelta);
        }
        return static_cast<double>(seconds);
    }
    const auto date = parse_http_date(value, now);
    if (!date) {
        return std::nullopt;
    }
    // A date already past gives 0, not a negative pause.
    return std::max(*date - now, 0.0);
}

std::string BackOff::Pause::line() const {
    const auto whole_seconds = [](double value) { return std::to_string(static_cast<long long>(std::ceil(value))); };
    return "Back-off: the marketplace answered " + std::to_string(status) + "; requests resume at " +
           local_hh_mm_ss(until) + " (in " + whole_seconds(seconds) + " s" +
           (asked ? ": the marketplace asked for " + whole_seconds(*asked) + " s, and the bot waits an hour at most"
                  : "") +
           ")";
}

std::optional<BackOff::Pause> BackOff::on_reply(long status, std::optional<std::string_view> retry_after, double now) {
    if (!calls_for_back_off(status, retry_after.has_value())) {
        return std::nullopt;
    }
    // While a pause still runs the difference is negative, so replies arriving during it keep
    // adding to the row.
    if (m_in_a_row > 0 && now - m_until >= kQuietReset) {
        m_in_a_row = 0;
    }
    std::optional<double> seconds;
    std::optional<double> asked;
    if (retry_after) {
        seconds = retry_after_seconds(*retry_after, now);
        if (seconds && *seconds > kLongestAsked) {
            // Kept only when the wish was cut, so that line() can tell both lengths.
            asked = seconds;
            seconds = kLongestAsked;
        }
    }
    if (!seconds) {
        seconds = fallback_seconds(m_in_a_row);
    }
    ++m_in_a_row;
    // A later reply never shortens a pause already set: if m_until is 100 s away and this reply
    // asks for 20, the pause still ends at m_until.
    Pause pause{status, std::max(now + *seconds, m_until), 0, asked};
    // Taken from the end actually chosen, so in that case it is 100, not 20.
    pause.seconds = pause.until - now;
    m_until = pause.until;
    return pause;
}

}  // namespace tolvane::engine
