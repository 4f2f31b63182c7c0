/*
 * Recognises page loads that failed because the marketplace is down, and keeps the account of one
 * outage: its cause, its start, the pause before the next try and whether a notice is due. One
 * object stands for one outage. failed_again records whether the latest try timed out, and
 * next_pause goes by that, so it must be called first. The now values passed in must come from the
 * same clock as since; since_unix serves only for display and the notice.
 */
#include "engine/marketplace_outage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "core/number_format.h"
#include "engine/local_time.h"
#include "webdriver/error.h"

namespace tolvane::engine {

namespace {

// The browser's names of the network's failures, in the words of the HTTP
// client's, so that the console says the same of both.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kBrowserCauses = {{
    {"net::ERR_CONNECTION_REFUSED", "connection refused"},
    {"net::ERR_CONNECTION_RESET", "connection reset"},
    {"net::ERR_CONNECTION_ABORTED", "connection reset"},
    {"net::ERR_CONNECTION_CLOSED", "connection closed without a reply"},
    {"net::ERR_EMPTY_RESPONSE", "connection closed without a reply"},
    {"net::ERR_SOCKET_NOT_CONNECTED", "connection closed without a reply"},
    {"net::ERR_CONNECTION_FAILED", "no connection could be made"},
    {"net::ERR_CONNECTION_TIMED_OUT", "connection timed out"},
    {"net::ERR_TIMED_OUT", "connection timed out"},
    {"net::ERR_NAME_NOT_RESOLVED", "the host name does not resolve"},
    {"net::ERR_NAME_RESOLUTION_FAILED", "the host name does not resolve"},
    {"net::ERR_ADDRESS_UNREACHABLE", "host unreachable"},
    {"net::ERR_INTERNET_DISCONNECTED", "network unreachable"},
    {"net::ERR_NETWORK_CHANGED", "network unreachable"},
    {"net::ERR_NETWORK_IO_SUSPENDED", "network unreachable"},
    {"net::ERR_NETWORK_ACCESS_DENIED", "network unreachable"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kGatewayPages = {{
    {"HTTP ERROR 502", "status 502 Bad Gateway"},
    {"HTTP ERROR 503", "status 503 Service Unavailable"},
    {"HTTP ERROR 504", "status 504 Gateway Timeout"},
}};

}  // namespace

std::optional<MarketplaceDown> page_load_down(const std::exception& failure) {
    const std::string_view text = failure.what();
    const std::string name = webdriver::network_error_name(text);
    for (const auto& [browser_name, cause] : kBrowserCauses) {
        if (name == browser_name) {
            // A page load is no bid: whether it reached the marketplace does not matter.
            return MarketplaceDown(std::string(cause), true, false);
        }
    }
    // A gateway's error page has no network error name, so its wording is sought anywhere in the
    // text, whereas the names above must match whole.
    for (const auto& [page, cause] : kGatewayPages) {
        if (text.find(page) != std::string_view::npos) {
            return MarketplaceDown(std::string(cause), true, false);
        }
    }
    return std::nullopt;
}

MarketplaceOutage::MarketplaceOutage(const MarketplaceDown& first, double since, double since_unix,
                                     double refresh_pause)
    : m_cause(first.cause),
      m_since(since),
      m_since_unix(since_unix),
      m_refresh_pause(refresh_pause),
      m_last_timed_out(first.timed_out) {}

// Only the time-out flag is taken over. m_cause keeps the first failure's reason, so the messages
// of one outage name the same cause throughout.
void MarketplaceOutage::failed_again(const MarketplaceDown& down) {
    m_last_timed_out = down.timed_out;
}

// Each call that returns a doubled pause also moves the back-off on, so call it once per try. A
// time-out leaves the count of doublings where it was.
double MarketplaceOutage::next_pause() {
    if (m_last_timed_out) {
        return 0.0;
    }
    // A refresh pause of 1 s gives 1, 2, 4 and 8 s, then 10 s from there on.
    const double doubled = m_refresh_pause * std::ldexp(1.0, m_doublings);
    // Past 2^10 any pause of at least a millisecond has passed the longest.
    if (m_doublings < 10) {
        ++m_doublings;
    }
    // The outer max matters when the refresh pause is itself above the longest: 15 s stays 15 s
    // and is not cut to 10.
    return std::max(m_refresh_pause, std::min(doubled, kLongestPause));
}

std::string MarketplaceOutage::began_line() const {
    const std::string next = m_last_timed_out ? "trying again at once"
                                              : "trying again every " + core::format_seconds(m_refresh_pause) + " s";
    return "The marketplace does not answer (" + m_cause + "); " + next;
}

std::string MarketplaceOutage::ended_line(double now, std::string_view next) const {
    return "The marketplace answers again after " + core::format_duration(now - m_since) +
           (next.empty() ? std::string() : "; " + std::string(next));
}

std::string MarketplaceOutage::detail() const {
    return "since " + local_hh_mm_ss(m_since_unix) + " (" + m_cause + ")";
}

// Returning true also marks the writer as told, so the caller must send the notice then; later
// calls return false. An outage of exactly 120 s is already due.
bool MarketplaceOutage::notice_due(double now) {
    if (m_noticed || now - m_since < kNoticeAfterSeconds) {
        return false;
    }
    m_noticed = true;
    return true;
}

OutageNotice MarketplaceOutage::notice(double now, bool ended) const {
    return {ended, m_cause, m_since_unix, now - m_since};
}

}  // namespace tolvane::engine
