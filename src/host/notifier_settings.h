// Which events the notifier tells and through which channels, as the bot
// settings record sent with START carries them under "notifications". A
// record without the key gets the defaults: desktop notifications for a bid
// placed, the bot stopping by itself, the program ending with a bot running
// the marketplace not answering for two minutes and answering again, and its
// replies losing the shape the bot reads; no
// bid refused; no webhook.
#pragma once

#include <string>

#include "core/json.h"
#include "host/notification_event.h"

namespace tolvane::host {

struct NotifierSettings {
    bool bid_placed = true;
    bool bid_refused = false;
    bool bot_stopped = true;
    bool program_ending = true;
    bool outage_began = true;
    bool outage_ended = true;
    bool replies_changed = true;
    bool desktop = true;
    // An http or https URL that gets a JSON post per event; empty for none.
    std::string webhook_url{};

    // Whether the event is one to tell; a test always is.
    bool wants(const Event& event) const;

    friend bool operator==(const NotifierSettings&, const NotifierSettings&) = default;
};

// The settings of a "notifications" value, null for the defaults:
//   {"events": ["bid_placed", "bid_refused", "bot_stopped", "program_ending",
//               "outage_began", "outage_ended", "replies_changed"],
//    "desktop": true, "webhook_url": "https://..."}
// each key optional (absent or null keeps its default; "events" lists every
// event told, and only those). Throws Error, naming the key, for a value of
// the wrong kind, an unknown event or a webhook URL that is not http or
// https; its message never holds the URL's credentials.
NotifierSettings notifier_settings(const core::Json& notifications);

}  // namespace tolvane::host
