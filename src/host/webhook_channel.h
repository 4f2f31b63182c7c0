// The webhook channel of the notifier: each event becomes one JSON post to
// the URL the settings name, {"event": "bid_placed", "order": ..., "title":
// ..., "pages": ..., "price": ..., "at": ..., "text": ...}, within the
// webhook's time-outs (net/webhook.h), tried again after a failure that a
// later try may pass.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"
#include "host/notifier.h"
#include "net/webhook.h"

namespace tolvane::host {

// Tries of one event's post, the first one included.
inline constexpr int k_webhook_tries = 3;

// The body of an event's post. Every body has "event" (its name, as
// event_name gives it), "at" (ISO 8601 UTC with milliseconds) and "text"
// (the desktop notification's summary and body in one line, for a service
// that shows one text). A bid placed or refused adds "order", "title",
// "pages" and "price", a refused one also "reason"; a stop adds "cause"
// ("login_failed", "location_check_failed", "session_lost", "cap_reached",
// "schedule_ended" or "failure") and "detail"; a test adds nothing.
core::Json webhook_body(const Event& event);

class WebhookChannel final : public NotificationChannel {
public:
    explicit WebhookChannel(net::WebhookOptions options = {});

    // The URL the next posts go to; empty for none. Any thread.
    void set_url(std::string url);

    // Posts the event to the URL set when the send begins, in one try; with
    // none set, posts nothing. Any number of threads at once.
    void send(const Event& event, std::stop_token stop) override;

    int tries() const override { return k_webhook_tries; }

    std::string failure_line(std::string_view cause, int tries) const override;

private:
    net::WebhookOptions m_options;
    mutable std::mutex m_mutex;
    std::string m_url;
};

}  // namespace tolvane::host
