// The webhook post of the notifications: one JSON body to a URL the writer
// chose, one try at a time, within a time-out for the connection and another
// for the answer once the connection is taken. Each failure says what
// happened (refused, no answer, the status answered) and whether a later try
// may pass. The URL may carry credentials (a user and password, a token in
// the query); no message of this component holds them.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/error.h"

namespace tolvane::net {

inline constexpr std::chrono::milliseconds k_webhook_timeout{5000};

struct WebhookOptions {
    // For the connection, and then again for the answer once it is taken.
    std::chrono::milliseconds timeout = k_webhook_timeout;
};

// A post that failed, in words that name the masked URL.
class WebhookError : public Error {
public:
    WebhookError(const std::string& message, bool worth_another_try)
        : Error(message), m_worth_another_try(worth_another_try) {}

    // No connection, no answer, or a server's failure (5xx): a later try may
    // pass. A refusal (4xx), a redirect, a URL that is none or a stop stays
    // what it is.
    bool worth_another_try() const { return m_worth_another_try; }

private:
    bool m_worth_another_try;
};

// Whether `url` is an http:// or https:// URL with a host.
bool is_webhook_url(std::string_view url);

// `url` for the console: the user name and password, the query and the
// fragment each replaced by "***"; the scheme, host, port and path as given.
// A text that is no URL at all becomes "(not a URL)".
std::string masked_url(std::string_view url);

// "5 s" for whole seconds, "200 ms" otherwise.
std::string duration_text(std::chrono::milliseconds duration);

// Posts `body` as application/json in one try and returns the reply's
// status, a 2xx. Throws WebhookError for any other reply and for a post that
// gets none: refused, a host that is not found, no connection or no answer
// within the time-out. Returns soon after `stop` is requested, throwing.
long post_webhook(const std::string& url, const std::string& body, const WebhookOptions& options = {},
                  std::stop_token stop = {});

}  // namespace tolvane::net
