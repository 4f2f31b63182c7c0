// The webhook post of the notifications: one JSON body to a URL the writer
// chose, within a time-out per try and with at most a few tries more on a
// failure or a 5xx reply. The URL may carry credentials (a user and password,
// a token in the query); no message of this component holds them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolvane::net {

inline constexpr std::chrono::milliseconds k_webhook_timeout{5000};
inline constexpr int k_webhook_retries = 2;

struct WebhookOptions {
    // For each try, from the connection to the last byte of the reply.
    std::chrono::milliseconds timeout = k_webhook_timeout;
    // Tries after the first, made at once after a failure or a 5xx reply.
    int retries = k_webhook_retries;
};

// Whether `url` is an http:// or https:// URL with a host.
bool is_webhook_url(std::string_view url);

// `url` for the console: the user name and password, the query and the
// fragment each replaced by "***"; the scheme, host, port and path as given.
// A text that is no URL at all becomes "(not a URL)".
std::string masked_url(std::string_view url);

// Posts `body` as application/json and returns the reply's status, a 2xx.
// Throws Error naming the masked URL after the last try failed (no
// connection, a time-out, a 5xx reply) or at once on any other reply that is
// not a 2xx.
long post_webhook(const std::string& url, const std::string& body, const WebhookOptions& options = {});

}  // namespace tolvane::net
