// JSON over HTTP for the WebDriver and DevTools HTTP endpoints, on libcurl, with
// the W3C reply shape turned into values or webdriver::Error in one place.
#pragma once

#include <string>

#include "core/json.h"

namespace tolvane::webdriver {

struct HttpReply {
    long status = 0;
    std::string body;
};

// One request; `body` empty sends none. Throws Error "unknown error" when the
// connection fails or `timeout_seconds` pass.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       double timeout_seconds);

// The `value` of a W3C reply, https://www.w3.org/TR/webdriver2/#handling-errors
// Throws Error with the reply's error code and message when it is an error
// reply, and "unknown error" when the body is not a W3C reply at all.
core::Json reply_value(const HttpReply& reply);

// A W3C command: `body` null sends no body. Returns the reply's `value`.
core::Json command(const std::string& method, const std::string& url, const core::Json& body, double timeout_seconds);

}  // namespace tolvane::webdriver
