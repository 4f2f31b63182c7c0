// The desktop notifications channel of the notifier: each event becomes one
// notification of the session bus's notification service, with a summary
// that names the event and a body with its facts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "host/notifier.h"
#include "platform/desktop_notifications.h"

namespace tolvane::host {

struct DesktopText {
    std::string summary;
    std::string body;

    friend bool operator==(const DesktopText&, const DesktopText&) = default;
};

// The notification for an event, in plain text.
DesktopText desktop_text(const Event& event);

class DesktopNotificationChannel final : public NotificationChannel {
public:
    explicit DesktopNotificationChannel(std::chrono::milliseconds call_timeout = platform::k_notification_call_timeout);

    // Connects at the first event and again after a failure, so that a
    // notification service that starts later is found at the next event.
    void send(const Event& event) override;

    std::string failure_line(std::string_view cause) const override;

private:
    std::chrono::milliseconds m_call_timeout;
    std::optional<platform::DesktopNotifications> m_service;
};

}  // namespace tolvane::host
