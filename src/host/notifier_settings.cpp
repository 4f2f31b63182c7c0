#include "host/notifier_settings.h"

#include "host/error.h"
#include "net/webhook.h"

namespace tolvane::host {

bool NotifierSettings::wants(const Event& event) const {
    const std::string_view name = event_name(event);
    if (name == "bid_placed") {
        return bid_placed;
    }
    if (name == "bid_refused") {
        return bid_refused;
    }
    if (name == "bot_stopped") {
        return bot_stopped;
    }
    if (name == "program_ending") {
        return program_ending;
    }
    if (name == "outage_began") {
        return outage_began;
    }
    if (name == "outage_ended") {
        return outage_ended;
    }
    if (name == "replies_changed") {
        return replies_changed;
    }
    // A test is asked for by the writer, whatever the events chosen.
    return true;
}

NotifierSettings notifier_settings(const core::Json& notifications) {
    NotifierSettings settings;
    if (notifications.is_null()) {
        return settings;
    }
    if (!notifications.is_object()) {
        throw Error("'notifications' is not a record");
    }
    if (const auto events = notifications.find("events"); events != notifications.end() && !events->is_null()) {
        if (!events->is_array()) {
            throw Error("'notifications.events' is not a list");
        }
        settings.bid_placed = settings.bid_refused = settings.bot_stopped = settings.program_ending =
            settings.outage_began = settings.outage_ended = settings.replies_changed = false;
        for (const auto& event : *events) {
            const std::string name = event.is_string() ? event.get<std::string>() : event.dump();
            bool* flag = name == "bid_placed"        ? &settings.bid_placed
                         : name == "bid_refused"     ? &settings.bid_refused
                         : name == "bot_stopped"     ? &settings.bot_stopped
                         : name == "program_ending"  ? &settings.program_ending
                         : name == "outage_began"    ? &settings.outage_began
                         : name == "outage_ended"    ? &settings.outage_ended
                         : name == "replies_changed" ? &settings.replies_changed
                                                     : nullptr;
            if (!event.is_string() || !flag) {
                throw Error("'notifications.events' names no event " + name);
            }
            *flag = true;
        }
    }
    if (const auto desktop = notifications.find("desktop"); desktop != notifications.end() && !desktop->is_null()) {
        if (!desktop->is_boolean()) {
            throw Error("'notifications.desktop' is not true or false");
        }
        settings.desktop = desktop->get<bool>();
    }
    if (const auto url = notifications.find("webhook_url"); url != notifications.end() && !url->is_null()) {
        if (!url->is_string()) {
            throw Error("'notifications.webhook_url' is not a text");
        }
        const auto& text = url->get_ref<const std::string&>();
        if (!text.empty() && !net::is_webhook_url(text)) {
            throw Error("'notifications.webhook_url' is not an http:// or https:// URL: " + net::masked_url(text));
        }
        settings.webhook_url = text;
    }
    return settings;
}

}  // namespace tolvane::host
