/*
 * Turns each event of the notifier into a short summary and body and hands them to the desktop's
 * notification service. A send builds the text with desktop_text, then borrows an idle connection
 * or makes a new one, notifies through it, and puts it back only on success. The mutex guards just
 * the list of idle connections, so a slow call holds up no other send.
 */
#include "host/desktop_notification_channel.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/number_format.h"
#include "engine/local_time.h"

namespace tolvane::host {
namespace {

std::string facts_line(std::int64_t pages, const core::Json& price) {
    return "Pages: " + core::format_number(pages) + ", price: " + core::format_number(price);
}

// The phrases end without a full stop because desktop_text goes on with a colon and the detail, or
// with the closing sentence.
std::string_view stop_cause_text(StopCause cause) {
    switch (cause) {
        case StopCause::LoginFailed:
            return "The login failed";
        case StopCause::LocationCheckFailed:
            return "The location check failed";
        case StopCause::SessionLost:
            return "The marketplace ended the session and logging in again failed";
        case StopCause::CapReached:
            return "The cap on bids is reached";
        case StopCause::ScheduleEnded:
            return "The active hours are over";
        case StopCause::Failure:
            return "The run failed";
    }
    // Reached only by a value that matches none of the cases above.
    return "The bot stopped";
}

}  // namespace

DesktopText desktop_text(const Event& event) {
    return std::visit(
        [](const auto& what) -> DesktopText {
            using What = std::decay_t<decltype(what)>;
            if constexpr (std::is_same_v<What, BidPlaced>) {
                return {"Bid placed", what.title + "\n" + facts_line(what.pages, what.price)};
            } else if constexpr (std::is_same_v<What, BidRefused>) {
                auto body = what.title + "\n" + facts_line(what.pages, what.price);
                if (!what.reason.empty()) {
                    body += "\n" + what.reason;
                }
                return {"Bid refused", body};
            } else if constexpr (std::is_same_v<What, BotStopped>) {
                auto body = std::string(stop_cause_text(what.cause));
                if (!what.detail.empty()) {
                    body += ": " + what.detail;
                }
                // With LoginFailed and the detail "timeout" the body reads: The login failed:
                // timeout. Start it again from the control panel.
                return {"Bot stopped", body + ". Start it again from the control panel."};
            } else if constexpr (std::is_same_v<What, ProgramEnding>) {
                return {"Tolvane closed", "The program ended while the bot was running, so the bot stopped too."};
            } else if constexpr (std::is_same_v<What, OutageBegan>) {
                // The time point becomes seconds since its clock's epoch, fractions kept, for
                // local_hh_mm_ss.
                const double since = std::chrono::duration<double>(what.since.time_since_epoch()).count();
                return {"The marketplace does not answer",
                        "No answer since " + engine::local_hh_mm_ss(since) + " (" + what.cause +
                            "). The bot keeps trying and bids as soon as it answers."};
            } else if constexpr (std::is_same_v<What, OutageEnded>) {
                return {"The marketplace answers again",
                        "After " + core::format_duration(what.seconds) + " without an answer; bidding goes on."};
            } else if constexpr (std::is_same_v<What, RepliesChanged>) {
                return {"The marketplace's replies changed",
                        what.detail +
                            ". Nothing the bot cannot read is bid on. Check the marketplace in a browser, or look "
                            "for an update of the program."};
            } else {
                // An event type added without a branch of its own stops the build here instead of
                // being shown as the test notice.
                static_assert(std::is_same_v<What, TestNotice>);
                return {"Test notification", "Tolvane's notifications reach you this way."};
            }
        },
        event.what);
}

DesktopNotificationChannel::DesktopNotificationChannel(std::chrono::milliseconds call_timeout)
    : m_call_timeout(call_timeout) {}

void DesktopNotificationChannel::send(const Event& event, std::stop_token stop) {
    const auto text = desktop_text(event);
    std::optional<platform::DesktopNotifications> service;
    {
        std::lock_guard lock(m_mutex);
        if (!m_idle.empty()) {
            // Taken out while the lock is held, so two sends cannot end up with the same
            // connection.
            service = std::move(m_idle.back());
            m_idle.pop_back();
        }
    }
    // A connection that fails is not trusted again: it goes with the
    // exception, and the next event connects anew.
    if (!service) {
        service = platform::DesktopNotifications::connect(m_call_timeout, stop);
    }
    service->notify(text.summary, text.body, stop);
    // Reached only when notify has returned normally. A new connection is made only when none is
    // idle, so the list never outgrows the largest number of sends that overlapped.
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(*service));
}

std::string DesktopNotificationChannel::failure_line(std::string_view cause, int) const {
    // The number of tries is ignored: the text is the same however often the send was attempted.
    return "Desktop notifications are off: no notification service answers on the session bus (" + std::string(cause) +
           "). They come back on by themselves once one runs.";
}

}  // namespace tolvane::host
