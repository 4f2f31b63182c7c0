#include "webdriver/wire.h"

#include <optional>

#include "net/curl_handle.h"
#include "net/error.h"
#include "webdriver/error.h"

namespace tolvane::webdriver {

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       double timeout_seconds) {
    std::optional<net::CurlHandle> handle;
    net::CurlList headers;
    try {
        handle.emplace();
        if (!body.empty()) {
            headers.append("Content-Type: application/json; charset=utf-8");
        }
    } catch (const net::Error& error) {
        throw Error("unknown error", error.what());
    }
    CURL* curl = handle->get();
    HttpReply reply;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (!body.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (const CURLcode code = curl_easy_perform(curl); code != CURLE_OK) {
        throw Error("unknown error", method + " " + url + ": " + curl_easy_strerror(code));
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

core::Json reply_value(const HttpReply& reply) {
    core::Json parsed = core::Json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value")) {
        throw Error("unknown error", "not a WebDriver reply (status " + std::to_string(reply.status) +
                                         "): " + reply.body.substr(0, 200));
    }
    core::Json& value = parsed["value"];
    // An error reply carries an "error" code in its value, with a status of 400 or more.
    if (reply.status >= 400 || (value.is_object() && value.contains("error"))) {
        std::string code = "unknown error";
        std::string message;
        if (value.is_object()) {
            if (auto it = value.find("error"); it != value.end() && it->is_string()) {
                code = it->get<std::string>();
            }
            if (auto it = value.find("message"); it != value.end() && it->is_string()) {
                message = it->get<std::string>();
            }
        }
        throw Error(code, message);
    }
    return std::move(value);
}

core::Json command(const std::string& method, const std::string& url, const core::Json& body, double timeout_seconds) {
    return reply_value(http_request(method, url, body.is_null() ? std::string() : body.dump(), timeout_seconds));
}

}  // namespace tolvane::webdriver
