/*
 * Reads a weekly schedule out of the settings record and answers, for a moment in Unix seconds,
 * whether some window holds it and when the next one opens. Parsing goes entry by entry through
 * EntryReader and stops at the first fault with a SettingsError. An accepted window becomes a set
 * of weekday bits with two bounds in minutes after midnight. is_active compares these with local
 * time, and next_start tests its candidates through is_active, so both follow the same rule. The
 * remaining functions word the results for the console.
 */
#include "engine/active_hours.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "engine/bot_settings.h"
#include "engine/local_time.h"

namespace tolvane::engine {

namespace {

constexpr const char* kKey = "active_hours";
constexpr int kMinutesPerDay = 24 * 60;
// Two weeks of days are enough to meet every window's opening, even one that
// a daylight-saving change skips once.
constexpr int kDaysSearched = 15;

// Indexed by tm_wday.
constexpr std::array<std::string_view, 7> kDayKeys = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 7> kDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// `days` has bit d set for tm_wday d: Monday and Friday together are 2 + 32 = 34, and 34 >> 5
// leaves 1 for Friday.
bool holds(unsigned days, int weekday) {
    return (days >> weekday) & 1u;
}

// "HH:MM" as minutes after midnight; nullopt for anything else or beyond `latest`.
std::optional<int> parse_clock_time(std::string_view text, int latest) {
    const auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
    // The length is tested first, so the indexing after it stays inside the text.
    if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
        return std::nullopt;
    }
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    // The total also bounds the hours: "24:00" gives 1440, which passes as a closing time
    // (`latest` 1440) but not as an opening (`latest` 1439).
    if (minutes > 59 || hours * 60 + minutes > latest) {
        return std::nullopt;
    }
    return hours * 60 + minutes;
}

// Reads the fields of one entry and words its faults, counting entries from 1. It keeps only a
// reference to the entry, which must outlive the reader.
class EntryReader {
public:
    EntryReader(const core::Json& entry, std::size_t index) : m_entry(entry), m_name(std::to_string(index + 1)) {}

    [[noreturn]] void fail(const std::string& problem) const {
        throw SettingsError("'active_hours' entry " + m_name + " " + problem);
    }

    unsigned days() const {
        const auto it = m_entry.find("days");
        if (it == m_entry.end() || !it->is_array() || it->empty()) {
            fail("needs 'days', a list of one or more of mon, tue, wed, thu, fri, sat, sun");
        }
        unsigned days = 0;
        for (const auto& day : *it) {
            // A day that is no string is compared by its JSON text, which matches no key, so it is
            // refused below like a misspelled one.
            const auto name = day.is_string() ? day.get<std::string>() : day.dump();
            unsigned bit = 0;
            for (std::size_t d = 0; d < kDayKeys.size(); ++d) {
                if (kDayKeys[d] == name) {
                    bit = 1u << d;
                }
            }
            if (bit == 0) {
                fail("has the day " + day.dump() + "; days are mon, tue, wed, thu, fri, sat, sun");
            }
            days |= bit;
        }
        return days;
    }

    int time(const char* key, int latest) const {
        const auto it = m_entry.find(key);
        if (it == m_entry.end() || !it->is_string()) {
            fail(std::string("needs '") + key + "', a time as HH:MM");
        }
        const auto minutes = parse_clock_time(it->get<std::string>(), latest);
        if (!minutes) {
            fail(std::string("has '") + key + "' " + it->dump() + "; a time is HH:MM from 00:00 to " +
                 (latest == kMinutesPerDay ? "24:00" : "23:59"));
        }
        return *minutes;
    }

private:
    const core::Json& m_entry;
    std::string m_name;
};

}  // namespace

ActiveHours ActiveHours::from_record(const core::Json& record) {
    ActiveHours out;
    const core::Json* it = optional_value(record, kKey);
    if (!it) {
        return out;
    }
    if (!it->is_array()) {
        throw SettingsError("'active_hours' is not a list of {\"days\", \"from\", \"to\"} entries");
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
        const auto& entry = (*it)[i];
        EntryReader reader(entry, i);
        if (!entry.is_object()) {
            reader.fail("is not an object with 'days', 'from' and 'to'");
        }
        for (const auto& [key, value] : entry.items()) {
            if (key != "days" && key != "from" && key != "to") {
                reader.fail("has the unknown key '" + key + "'");
            }
        }
        Window window;
        window.days = reader.days();
        window.from = reader.time("from", kMinutesPerDay - 1);
        window.to = reader.time("to", kMinutesPerDay);
        // A whole day, 00:00 to 24:00, passes this check, being 0 and 1440.
        if (window.from == window.to) {
            reader.fail("opens and closes at the same time");
        }
        out.m_windows.push_back(window);
    }
    return out;
}

bool ActiveHours::is_active(double now) const {
    if (m_windows.empty()) {
        return true;
    }
    const std::tm local = local_time(now);
    const int second = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    const int weekday = local.tm_wday;
    // Adding 6 steps back one day without going negative: Sunday, 0, gives 6, Saturday.
    const int yesterday = (weekday + 6) % 7;
    for (const auto& window : m_windows) {
        // A window within one day. A `to` of 24:00 is second 86400, so 23:59:59 is still inside.
        if (window.from < window.to) {
            if (holds(window.days, weekday) && second >= window.from * 60 && second < window.to * 60) {
                return true;
            }
        } else if ((holds(window.days, weekday) && second >= window.from * 60) ||
                   (holds(window.days, yesterday) && second < window.to * 60)) {
            // The window crosses midnight: its evening belongs to a listed day, its morning to the
            // day after. With "fri" 22:00 to 02:00, Saturday 01:00 is second 3600, below 7200, and
            // yesterday is Friday.
            return true;
        }
    }
    return false;
}

double ActiveHours::next_start(double now) const {
    if (is_active(now)) {
        return now;
    }
    const std::tm today = local_time(now);
    // Starts with today, as a window may still open later on. Days go in order, so the first one
    // with a usable opening gives the answer.
    for (int offset = 0; offset < kDaysSearched; ++offset) {
        const int weekday = (today.tm_wday + offset) % 7;
        // Windows stand in the record's order, not by time, so the earliest of the day has to be
        // picked.
        std::optional<double> earliest;
        for (const auto& window : m_windows) {
            if (!holds(window.days, weekday)) {
                continue;
            }
            std::tm opening = today;
            opening.tm_mday += offset;
            opening.tm_hour = window.from / 60;
            opening.tm_min = window.from % 60;
            opening.tm_sec = 0;
            const double at = unix_seconds_of_local(opening);
            // An opening moved by a daylight-saving change may land past its
            // own window, or before `now` on the day the clocks go back.
            if (at > now && is_active(at) && (!earliest || at < *earliest)) {
                earliest = at;
            }
        }
        if (earliest) {
            return *earliest;
        }
    }
    throw std::logic_error("the active hours never begin");
}

std::string ActiveHours::opening_words(double now, double next_start) {
    const std::tm opening = local_time(next_start);
    const auto same_day = [&](const std::tm& day) {
        return day.tm_year == opening.tm_year && day.tm_yday == opening.tm_yday;
    };
    const std::string at = " at " + local_hh_mm(next_start);
    if (same_day(local_time(now))) {
        return "today" + at;
    }
    // The next local midnight is tomorrow even when a clock change makes today 23 or 25 hours
    // long; adding 86400 s could miss that day.
    if (same_day(local_time(next_local_midnight(now)))) {
        return "tomorrow" + at;
    }
    return "on " + std::string(kDayNames[opening.tm_wday]) + at;
}

std::string ActiveHours::outside_line(double now, double next_start) {
    return "Outside the active hours; polling starts again " + opening_words(now, next_start);
}

std::string ActiveHours::resumed_line() {
    return "Inside the active hours; polling resumes";
}

}  // namespace tolvane::engine
