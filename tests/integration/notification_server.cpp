// A notification service of the tests' own, on the session bus it is started
// on: it owns org.freedesktop.Notifications and appends each Notify call it
// gets to <folder>/calls.jsonl as one JSON object per line, so that a test
// sees exactly what the program sent. Once it is ready it writes the bus's
// address to <folder>/address. It runs until it is ended by a signal.
//
// Usage: notification_server <folder> [--without-name] [--unanswered] [--markup]
//   --without-name  owns no name: a bus on which no notification service runs
//   --unanswered    records Notify calls and never answers them: a hung service
//   --markup        tells that it reads bodies as markup
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

struct Service {
    fs::path folder;
    bool own_name = true;
    bool answer = true;
    bool markup = false;
    std::uint32_t next_id = 1;
    std::vector<sd_bus_message*> unanswered;
};

int fail(const char* what, int result) {
    std::fprintf(stderr, "notification_server: %s: %s\n", what, std::strerror(-result));
    return 1;
}

// Reads a Notify call's arguments "susssasa{sv}i" into one JSON object.
int read_notify(sd_bus_message* m, nlohmann::json& call) {
    const char* app_name = nullptr;
    std::uint32_t replaces_id = 0;
    const char* app_icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    int r = sd_bus_message_read(m, "susss", &app_name, &replaces_id, &app_icon, &summary, &body);
    if (r < 0) {
        return r;
    }
    call = {{"app_name", app_name},
            {"replaces_id", replaces_id},
            {"app_icon", app_icon},
            {"summary", summary},
            {"body", body}};
    auto actions = nlohmann::json::array();
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s")) < 0) {
        return r;
    }
    const char* action = nullptr;
    while ((r = sd_bus_message_read(m, "s", &action)) > 0) {
        actions.push_back(action);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
        return r;
    }
    auto hints = nlohmann::json::array();
    if ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}")) < 0) {
        return r;
    }
    while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0 || (r = sd_bus_message_skip(m, "v")) < 0 ||
            (r = sd_bus_message_exit_container(m)) < 0) {
            return r;
        }
        hints.push_back(key);
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0) {
        return r;
    }
    std::int32_t expire_timeout = 0;
    if ((r = sd_bus_message_read(m, "i", &expire_timeout)) < 0) {
        return r;
    }
    call["actions"] = actions;
    call["hints"] = hints;
    call["expire_timeout"] = expire_timeout;
    return 0;
}

int on_notify(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    auto& service = *static_cast<Service*>(userdata);
    nlohmann::json call;
    if (const int r = read_notify(m, call); r < 0) {
        return r;
    }
    std::ofstream(service.folder / "calls.jsonl", std::ios::app) << call.dump() << '\n';
    if (!service.answer) {
        service.unanswered.push_back(sd_bus_message_ref(m));
        return 1;
    }
    return sd_bus_reply_method_return(m, "u", service.next_id++);
}

int on_get_capabilities(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
    const auto& service = *static_cast<Service*>(userdata);
    if (service.markup) {
        return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
    }
    return sd_bus_reply_method_return(m, "as", 1, "body");
}

int on_get_server_information(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
    return sd_bus_reply_method_return(m, "ssss", "notification_server", "tolvane-tests", "1", "1.2");
}

int on_close_notification(sd_bus_message* m, void* /*userdata*/, sd_bus_error* /*error*/) {
    std::uint32_t id = 0;
    if (const int r = sd_bus_message_read(m, "u", &id); r < 0) {
        return r;
    }
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable k_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", on_get_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", on_get_server_information, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", on_close_notification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [--without-name] [--unanswered] [--markup]\n", argv[0]);
        return 2;
    }
    Service service;
    service.folder = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--without-name") {
            service.own_name = false;
        } else if (flag == "--unanswered") {
            service.answer = false;
        } else if (flag == "--markup") {
            service.markup = true;
        } else {
            std::fprintf(stderr, "notification_server: unknown flag %s\n", argv[i]);
            return 2;
        }
    }
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) {
        std::fprintf(stderr, "notification_server: DBUS_SESSION_BUS_ADDRESS is not set\n");
        return 2;
    }

    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_user(&bus); r < 0) {
        return fail("cannot connect to the session bus", r);
    }
    if (service.own_name) {
        if (const int r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                                   "org.freedesktop.Notifications", k_vtable, &service);
            r < 0) {
            return fail("cannot add the Notifications object", r);
        }
        if (const int r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0); r < 0) {
            return fail("cannot own org.freedesktop.Notifications", r);
        }
    }
    // Written whole under another name and then renamed, so that a test never
    // reads half an address.
    std::ofstream(service.folder / "address.part") << address;
    fs::rename(service.folder / "address.part", service.folder / "address");

    for (;;) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return fail("cannot process the bus", r);
        }
        if (r > 0) {
            continue;
        }
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR) {
            return fail("cannot wait on the bus", r);
        }
    }
}
