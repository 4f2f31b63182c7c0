#include "engine/bid_caps.h"

#include <algorithm>
#include <cmath>

#include "engine/bot_settings.h"
#include "engine/local_time.h"

namespace tolvane::engine {

namespace {

constexpr double kHour = 3600.0;
constexpr double kDay = 86400.0;
// Beyond this a double no longer holds every whole number.
constexpr double kLargestCap = 9007199254740992.0;

std::optional<std::int64_t> read_cap(const core::Json& record, const char* key) {
    const core::Json* it = optional_value(record, key);
    if (!it) {
        return std::nullopt;
    }
    const auto refuse = [&] {
        throw SettingsError(std::string("'") + key + "' must be a whole number of at least 1, not " + it->dump() +
                            "; leave it out for no limit");
    };
    if (!it->is_number()) {
        refuse();
    }
    if (it->is_number_integer()) {
        // Compared as a signed value so that a negative integer is refused.
        const auto value = it->get<std::int64_t>();
        if (value < 1) {
            refuse();
        }
        return value;
    }
    const double value = it->get<double>();
    if (!(value >= 1.0 && value <= kLargestCap && std::floor(value) == value)) {
        refuse();
    }
    return static_cast<std::int64_t>(value);
}

const char* cap_word(BidCap cap) {
    return cap == BidCap::Hourly ? "hourly" : "daily";
}

}  // namespace

BidCaps BidCaps::from_record(const core::Json& record) {
    BidCaps out;
    out.m_per_hour = read_cap(record, "max_bids_per_hour");
    out.m_per_day = read_cap(record, "max_bids_per_day");
    return out;
}

std::int64_t BidCaps::count_in_window(double now, double window) const {
    // Bids accepted after now - window count; one accepted exactly then has left.
    const auto first = std::upper_bound(m_accepted.begin(), m_accepted.end(), now - window);
    return m_accepted.end() - first;
}

std::optional<double> BidCaps::cap_frees_at(double now, double window, std::optional<std::int64_t> limit) const {
    if (!limit) {
        return std::nullopt;
    }
    const std::int64_t count = count_in_window(now, window);
    if (count < *limit) {
        return std::nullopt;
    }
    // Room comes back when all but limit - 1 of the bids in the window have left
    // it: the (count - limit + 1)-th oldest of them leaves last.
    const auto first = m_accepted.end() - count;
    return *(first + (count - *limit)) + window;
}

bool BidCaps::allows(double now) const {
    return !resumes_at(now);
}

std::optional<double> BidCaps::resumes_at(double now) const {
    const auto hourly = cap_frees_at(now, kHour, m_per_hour);
    const auto daily = cap_frees_at(now, kDay, m_per_day);
    if (hourly && daily) {
        return std::max(*hourly, *daily);
    }
    return hourly ? hourly : daily;
}

std::optional<BidCap> BidCaps::holding_cap(double now) const {
    const auto hourly = cap_frees_at(now, kHour, m_per_hour);
    const auto daily = cap_frees_at(now, kDay, m_per_day);
    if (daily && (!hourly || *daily >= *hourly)) {
        return BidCap::Daily;
    }
    if (hourly) {
        return BidCap::Hourly;
    }
    return std::nullopt;
}

std::optional<double> BidCaps::longest_window() const {
    if (m_per_day) {
        return kDay;
    }
    return m_per_hour ? std::optional(kHour) : std::nullopt;
}

void BidCaps::forget_before(double now) {
    // Times that no window holds any more are forgotten.
    const double oldest_kept = now - longest_window().value_or(0.0);
    while (!m_accepted.empty() && m_accepted.front() <= oldest_kept) {
        m_accepted.pop_front();
    }
}

void BidCaps::count_earlier(std::span<const double> accepted_at, double now) {
    if (!enabled()) {
        return;
    }
    for (double at : accepted_at) {
        // A time after now means the clock was set back since: the bid counts
        // as if just placed, for one window at most, never until that time.
        const double counted = std::min(at, now);
        m_accepted.insert(std::upper_bound(m_accepted.begin(), m_accepted.end(), counted), counted);
    }
    forget_before(now);
}

std::optional<std::string> BidCaps::note_accepted(double now) {
    if (!enabled()) {
        return std::nullopt;
    }
    forget_before(now);
    // A bid answered while a cap was already full (it was sent before the cap
    // filled) says nothing new.
    const bool was_allowed = allows(now);
    m_accepted.insert(std::upper_bound(m_accepted.begin(), m_accepted.end(), now), now);
    const auto cap = holding_cap(now);
    if (!cap || !was_allowed) {
        return std::nullopt;
    }
    return report_reached(*cap, now);
}

std::optional<std::string> BidCaps::reached_line(double now) {
    const auto cap = holding_cap(now);
    if (!cap || m_reported) {
        return std::nullopt;
    }
    return report_reached(*cap, now);
}

std::string BidCaps::report_reached(BidCap cap, double now) {
    m_reported = cap;
    const std::int64_t limit = cap == BidCap::Hourly ? *m_per_hour : *m_per_day;
    return std::string(cap == BidCap::Hourly ? "Hourly" : "Daily") + " bid limit reached (" + std::to_string(limit) +
           "); bidding resumes at " + local_hh_mm(*resumes_at(now));
}

std::optional<std::string> BidCaps::resumed_line(double now) {
    if (!m_reported || !allows(now)) {
        return std::nullopt;
    }
    const BidCap cap = *m_reported;
    m_reported.reset();
    return std::string("Bidding resumes: the ") + cap_word(cap) + " bid limit allows bids again";
}

}  // namespace tolvane::engine
