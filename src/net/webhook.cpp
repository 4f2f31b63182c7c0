#include "net/webhook.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "net/curl_handle.h"
#include "net/error.h"

namespace tolvane::net {

namespace {

struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct TextFree {
    void operator()(char* text) const { curl_free(text); }
};

// The URL as libcurl reads it, with its scheme guessed from nothing: none
// for a text without one.
std::optional<Url> parse(std::string_view text) {
    Url url(curl_url());
    const std::string copy(text);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    return url;
}

std::optional<std::string> part(const Url& url, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || !raw) {
        return std::nullopt;
    }
    std::unique_ptr<char, TextFree> owned(raw);
    return std::string(raw);
}

size_t discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

template <typename Value>
void set(CURL* curl, CURLoption option, Value value) {
    if (curl_easy_setopt(curl, option, value) != CURLE_OK) {
        throw Error("webhook option " + std::to_string(static_cast<int>(option)) + " is out of range");
    }
}

// One try: the reply's status, or the cause of the failure in libcurl's
// generic words, which never repeat the URL.
struct Try {
    long status = 0;
    std::string failure;
};

Try post_once(const std::string& url, const std::string& body, const WebhookOptions& options) {
    CurlHandle handle;
    CURL* curl = handle.get();
    CurlList headers;
    headers.append("Content-Type: application/json");
    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_HTTPHEADER, headers.get());
    set(curl, CURLOPT_POSTFIELDS, body.c_str());
    set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_WRITEFUNCTION, discard);
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        return {0, curl_easy_strerror(code)};
    }
    Try result;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
    return result;
}

}  // namespace

bool is_webhook_url(std::string_view url) {
    const auto parsed = parse(url);
    if (!parsed) {
        return false;
    }
    const auto scheme = part(*parsed, CURLUPART_SCHEME);
    const auto host = part(*parsed, CURLUPART_HOST);
    return scheme && (*scheme == "http" || *scheme == "https") && host && !host->empty();
}

std::string masked_url(std::string_view url) {
    const auto parsed = parse(url);
    const auto scheme = parsed ? part(*parsed, CURLUPART_SCHEME) : std::nullopt;
    const auto host = parsed ? part(*parsed, CURLUPART_HOST) : std::nullopt;
    if (!scheme || !host) {
        return "(not a URL)";
    }
    std::string text = *scheme + "://";
    if (part(*parsed, CURLUPART_USER) || part(*parsed, CURLUPART_PASSWORD)) {
        text += "***@";
    }
    text += *host;
    if (const auto port = part(*parsed, CURLUPART_PORT)) {
        text += ":" + *port;
    }
    text += part(*parsed, CURLUPART_PATH).value_or("/");
    if (part(*parsed, CURLUPART_QUERY)) {
        text += "?***";
    }
    if (part(*parsed, CURLUPART_FRAGMENT)) {
        text += "#***";
    }
    return text;
}

long post_webhook(const std::string& url, const std::string& body, const WebhookOptions& options) {
    if (!is_webhook_url(url)) {
        throw Error("the webhook URL is not an http:// or https:// URL: " + masked_url(url));
    }
    Try last;
    for (int attempt = 0; attempt <= options.retries; ++attempt) {
        last = post_once(url, body, options);
        if (last.failure.empty() && last.status >= 200 && last.status < 300) {
            return last.status;
        }
        // Only a failure on the way or on the server's side may pass on a
        // later try; a refusal (4xx) or a redirect stays what it is.
        if (last.failure.empty() && last.status < 500) {
            break;
        }
    }
    const int tries = options.retries + 1;
    if (!last.failure.empty()) {
        throw Error("the webhook " + masked_url(url) + " could not be reached after " + std::to_string(tries) +
                    " tries: " + last.failure);
    }
    if (last.status >= 500) {
        throw Error("the webhook " + masked_url(url) + " answered " + std::to_string(last.status) + " to " +
                    std::to_string(tries) + " tries");
    }
    throw Error("the webhook " + masked_url(url) + " answered " + std::to_string(last.status));
}

}  // namespace tolvane::net
