#include "platform/desktop_notifications.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace tolvane::platform {
namespace {

constexpr const char* k_service = "org.freedesktop.Notifications";
constexpr const char* k_object = "/org/freedesktop/Notifications";
constexpr const char* k_interface = "org.freedesktop.Notifications";

std::string errno_text(int negative_errno) {
    return std::generic_category().message(-negative_errno);
}

// One method call's message, error and reply, released when the call's scope ends.
class MethodCall {
public:
    MethodCall(sd_bus* bus, const char* method) : m_method(method) {
        const int result = sd_bus_message_new_method_call(bus, &m_message, k_service, k_object, k_interface, method);
        if (result < 0) {
            throw NotificationServiceError(std::string("cannot make the ") + method + " call: " + errno_text(result));
        }
    }
    ~MethodCall() {
        sd_bus_message_unref(m_reply);
        sd_bus_message_unref(m_message);
    }
    MethodCall(const MethodCall&) = delete;
    MethodCall& operator=(const MethodCall&) = delete;

    sd_bus_message* message() { return m_message; }

    // Sends the call and waits for its reply, at most `timeout`, in short
    // waits on the bus so that a stop is seen between them.
    sd_bus_message* send(sd_bus* bus, std::chrono::milliseconds timeout, const std::stop_token& stop) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        sd_bus_slot* slot = nullptr;
        // The bus's own time-out is left at its default, longer than ours, so
        // that ours is the one that speaks.
        int result = sd_bus_call_async(bus, &slot, m_message, on_reply, this, 0);
        if (result < 0) {
            throw NotificationServiceError(std::string(m_method) + " failed: " + errno_text(result));
        }
        // Releasing the slot forgets a call still unanswered.
        const std::unique_ptr<sd_bus_slot, decltype(&sd_bus_slot_unref)> pending(slot, sd_bus_slot_unref);
        while (m_reply == nullptr) {
            while ((result = sd_bus_process(bus, nullptr)) > 0 && m_reply == nullptr) {
            }
            if (result < 0) {
                throw NotificationServiceError(std::string(m_method) + " failed: " + errno_text(result));
            }
            if (m_reply != nullptr) {
                break;
            }
            if (stop.stop_requested()) {
                throw NotificationServiceError(std::string("the ") + m_method +
                                               " call was cut short: the program is ending");
            }
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                throw NotificationServiceError(std::string("no answer to ") + m_method + " within " +
                                               std::to_string(timeout.count()) + " ms");
            }
            const auto wait = std::min<std::chrono::steady_clock::duration>(left, k_stop_check);
            result = sd_bus_wait(
                bus, static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::microseconds>(wait).count()));
            if (result < 0 && result != -EINTR) {
                throw NotificationServiceError(std::string(m_method) + " failed: " + errno_text(result));
            }
        }
        if (const sd_bus_error* error = sd_bus_message_get_error(m_reply)) {
            throw NotificationServiceError(error->message != nullptr ? error->message : error->name);
        }
        return m_reply;
    }

    [[noreturn]] void fail_to_read(int result) const {
        throw NotificationServiceError(std::string("the reply to ") + m_method +
                                       " is unreadable: " + errno_text(result));
    }

private:
    // How often a wait for the reply looks at the stop.
    static constexpr std::chrono::milliseconds k_stop_check{50};

    // The reply or the error reply, kept for the caller to read.
    static int on_reply(sd_bus_message* reply, void* call, sd_bus_error*) {
        static_cast<MethodCall*>(call)->m_reply = sd_bus_message_ref(reply);
        return 0;
    }

    const char* m_method;
    sd_bus_message* m_message = nullptr;
    sd_bus_message* m_reply = nullptr;
};

// The body markup of the Notifications service is a small XML subset, so
// these three characters would be read as markup or break it.
std::string escape_markup(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

struct DesktopNotifications::Session {
    explicit Session(sd_bus* connection) : bus(connection) {}
    ~Session() { sd_bus_flush_close_unref(bus); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    sd_bus* bus;
};

// The freedesktop notification service's D-Bus interface,
// org.freedesktop.Notifications on the session bus (GetCapabilities, Notify).
DesktopNotifications DesktopNotifications::connect(std::chrono::milliseconds call_timeout, std::stop_token stop) {
    sd_bus* bus = nullptr;
    const int opened = sd_bus_open_user(&bus);
    if (opened == -ENOMEDIUM) {
        throw NotificationServiceError("no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
    }
    if (opened < 0) {
        throw NotificationServiceError("cannot connect to the session bus: " + errno_text(opened));
    }
    DesktopNotifications service(std::make_unique<Session>(bus), call_timeout);

    // GetCapabilities returns "as"; "body-markup" means the body is markup.
    MethodCall call(bus, "GetCapabilities");
    sd_bus_message* reply = call.send(bus, call_timeout, stop);
    int result = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "s");
    if (result < 0) {
        call.fail_to_read(result);
    }
    const char* capability = nullptr;
    while ((result = sd_bus_message_read(reply, "s", &capability)) > 0) {
        if (std::string_view(capability) == "body-markup") {
            service.m_body_markup = true;
        }
    }
    if (result < 0) {
        call.fail_to_read(result);
    }
    return service;
}

std::uint32_t DesktopNotifications::notify(std::string_view summary, std::string_view body, std::stop_token stop) {
    // Notify(app_name s, replaces_id u, app_icon s, summary s, body s,
    //        actions as, hints a{sv}, expire_timeout i) returns the id "u".
    // A replaces_id of 0 asks for a new notification, an expire_timeout of -1
    // for the service's own display time; there are no actions and no hints.
    const std::string summary_text(summary);
    const std::string body_text = m_body_markup ? escape_markup(body) : std::string(body);
    MethodCall call(m_session->bus, "Notify");
    const int appended = sd_bus_message_append(call.message(), "susssasa{sv}i", "Tolvane", std::uint32_t{0}, "",
                                               summary_text.c_str(), body_text.c_str(), 0, 0, std::int32_t{-1});
    if (appended < 0) {
        throw NotificationServiceError("cannot make the Notify call: " + errno_text(appended));
    }
    sd_bus_message* reply = call.send(m_session->bus, m_call_timeout, stop);
    std::uint32_t id = 0;
    const int read = sd_bus_message_read(reply, "u", &id);
    if (read < 0) {
        call.fail_to_read(read);
    }
    return id;
}

DesktopNotifications::DesktopNotifications(std::unique_ptr<Session> session, std::chrono::milliseconds call_timeout)
    : m_session(std::move(session)), m_call_timeout(call_timeout) {}

DesktopNotifications::~DesktopNotifications() = default;
DesktopNotifications::DesktopNotifications(DesktopNotifications&& other) noexcept = default;
DesktopNotifications& DesktopNotifications::operator=(DesktopNotifications&& other) noexcept = default;

}  // namespace tolvane::platform
