/*
 * Turns a notifier event into a JSON body and posts it to the URL currently set. The send method
 * takes a copy of the URL, has webhook_body build the fields for the event's type, and hands the
 * dumped text to net::post_webhook. The URL is shared between set_url and send, and m_mutex guards
 * it.
 */
#include "host/webhook_channel.h"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/number_format.h"
#include "host/desktop_notification_channel.h"

namespace tolvane::host {

namespace {

std::string_view stop_cause_name(StopCause cause) {
    switch (cause) {
        case StopCause::LoginFailed:
            return "login_failed";
        case StopCause::LocationCheckFailed:
            return "location_check_failed";
        case StopCause::SessionLost:
            return "session_lost";
        case StopCause::CapReached:
            return "cap_reached";
        case StopCause::ScheduleEnded:
            return "schedule_ended";
        case StopCause::Failure:
            return "failure";
    }
    // Reached only by a value that matches no case; the switch has no default, so compilers can
    // warn when a new cause is left out.
    return "failure";
}

double unix_seconds(std::chrono::system_clock::time_point at) {
    // The double keeps the fraction of a second: 1500 ms after the epoch gives 1.5.
    return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// A notification's summary and body in one line.
std::string one_line(const DesktopText& text) {
    std::string line = text.summary + ": " + text.body;
    for (auto& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return line;
}

}  // namespace

core::Json webhook_body(const Event& event) {
    core::Json body{{"event", event_name(event)}};
    // The lambda is compiled once for each event type, and if constexpr drops the branches that
    // name fields the type lacks. A type with no branch here adds nothing.
    std::visit(
        [&body](const auto& what) {
            using What = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<What, BidPlaced> || std::is_same_v<What, BidRefused>) {
                body["order"] = what.order;
                body["title"] = what.title;
                body["pages"] = what.pages;
                body["price"] = what.price;
                if constexpr (std::is_same_v<What, BidRefused>) {
                    body["reason"] = what.reason;
                }
            } else if constexpr (std::is_same_v<What, BotStopped>) {
                body["cause"] = stop_cause_name(what.cause);
                body["detail"] = what.detail;
            } else if constexpr (std::is_same_v<What, OutageBegan>) {
                body["cause"] = what.cause;
                body["since"] = core::utc_text(unix_seconds(what.since));
            } else if constexpr (std::is_same_v<What, OutageEnded>) {
                body["cause"] = what.cause;
                // Rounds to a whole number, halves away from zero: 89.5 becomes 90.
                body["seconds"] = std::llround(what.seconds);
            } else if constexpr (std::is_same_v<What, RepliesChanged>) {
                body["detail"] = what.detail;
            }
        },
        event.what);
    body["at"] = core::utc_text(unix_seconds(event.at));
    body["text"] = one_line(desktop_text(event));
    return body;
}

WebhookChannel::WebhookChannel(net::WebhookOptions options) : m_options(options) {}

void WebhookChannel::set_url(std::string url) {
    std::lock_guard lock(m_mutex);
    m_url = std::move(url);
}

void WebhookChannel::send(const Event& event, std::stop_token stop) {
    std::string url;
    {
        // Held only for the copy, so a slow post blocks neither set_url nor other sends; a URL set
        // meanwhile counts from the next send.
        std::lock_guard lock(m_mutex);
        url = m_url;
    }
    if (url.empty()) {
        return;
    }
    try {
        net::post_webhook(url, webhook_body(event).dump(), m_options, std::move(stop));
    } catch (const net::WebhookError& failure) {
        // Only a failure that another try may pass becomes TryAgain; the others leave as they
        // came.
        if (failure.worth_another_try()) {
            throw TryAgain(failure.what());
        }
        throw;
    }
}

std::string WebhookChannel::failure_line(std::string_view cause, int tries) const {
    // Three tries add " (3 tries)", a single one adds nothing.
    const std::string tried = tries > 1 ? " (" + std::to_string(tries) + " tries)" : "";
    return "The webhook notification failed: " + std::string(cause) + tried +
           ". Later webhook failures are not written here; use Send a test in Notifications to check it.";
}

}  // namespace tolvane::host
