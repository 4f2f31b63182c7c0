// Desktop notifications: on Linux through the freedesktop Notifications
// service on the session D-Bus (org.freedesktop.Notifications); on Windows a
// balloon from the program's icon in the notification area, which Windows 10
// and 11 show as a toast (the icon stays there while the object lives).
// Every call to the service
// waits at most the time-out given at connection, so a hung service never
// holds the caller longer than that, and gives up soon after a stop is
// requested. One object is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvane::platform {

// No session bus, no service that answers on it in time, or an error reply;
// the message says which, in plain words.
struct NotificationServiceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::chrono::milliseconds k_notification_call_timeout{2000};

class DesktopNotifications {
public:
    // Connects to the session bus of $DBUS_SESSION_BUS_ADDRESS (else the
    // user's bus under $XDG_RUNTIME_DIR) and asks the service what it can
    // show. Throws NotificationServiceError when there is no bus or the
    // service does not answer within `call_timeout`, or after `stop`.
    static DesktopNotifications connect(std::chrono::milliseconds call_timeout = k_notification_call_timeout,
                                        std::stop_token stop = {});

    // Shows one notification from "Tolvane" with a plain-text summary and
    // body, for as long as the service shows notifications by default.
    // Returns the service's id for it. Throws NotificationServiceError when
    // the service does not answer within the time-out or answers with an
    // error, or soon after `stop`.
    std::uint32_t notify(std::string_view summary, std::string_view body, std::stop_token stop = {});

    ~DesktopNotifications();
    DesktopNotifications(DesktopNotifications&& other) noexcept;
    DesktopNotifications& operator=(DesktopNotifications&& other) noexcept;
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

private:
    struct Session;  // the connection to the service
    DesktopNotifications(std::unique_ptr<Session> session, std::chrono::milliseconds call_timeout);

    std::unique_ptr<Session> m_session;
    std::chrono::milliseconds m_call_timeout;
    // The service reads the body as markup, so its text is escaped.
    bool m_body_markup = false;
};

}  // namespace tolvane::platform
