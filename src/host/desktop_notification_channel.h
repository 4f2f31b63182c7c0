// The desktop notifications channel of the notifier: each event becomes one
// notification of the session bus's notification service, with a summary
// that names the event and a body with its facts.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
    // Sends that overlap each use a connection of their own.
    void send(const Event& event, std::stop_token stop) override;

    std::string failure_line(std::string_view cause, int tries) const override;

private:
    std::chrono::milliseconds m_call_timeout;
    std::mutex m_mutex;
    // The connections that worked and that no send uses now.
    std::vector<platform::DesktopNotifications> m_idle;
};

}  // namespace tolvane::host
