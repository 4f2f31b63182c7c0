#include "net/webhook.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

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

// A multi handle with the one transfer of a try in it, so that the try can
// wait on its socket and be woken from another thread at once.
class OneTransfer {
public:
    explicit OneTransfer(CURL* curl) : m_multi(curl_multi_init()), m_curl(curl) {
        if (m_multi == nullptr || curl_multi_add_handle(m_multi, m_curl) != CURLM_OK) {
            curl_multi_cleanup(m_multi);
            throw Error("cannot make a webhook transfer");
        }
    }
    ~OneTransfer() {
        curl_multi_remove_handle(m_multi, m_curl);
        curl_multi_cleanup(m_multi);
    }
    OneTransfer(const OneTransfer&) = delete;
    OneTransfer& operator=(const OneTransfer&) = delete;

    // The transfer's result once it is over; none while it goes on.
    std::optional<CURLcode> step() {
        int running = 0;
        if (const CURLMcode code = curl_multi_perform(m_multi, &running); code != CURLM_OK) {
            throw Error(std::string("the webhook transfer failed: ") + curl_multi_strerror(code));
        }
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(m_multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                return message->data.result;
            }
        }
        return std::nullopt;
    }

    // Waits for the transfer's socket, a wake-up or `limit`, whichever comes first.
    void wait(std::chrono::milliseconds limit) {
        curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(limit.count(), 1)), nullptr);
    }

    // Ends a wait; any thread may call it.
    void wake() { curl_multi_wakeup(m_multi); }

private:
    CURLM* m_multi;
    CURL* m_curl;
};

// How long after the try began the connection was taken; none before it was.
std::optional<std::chrono::microseconds> connected_after(CURL* curl) {
    curl_off_t micros = 0;
    if (curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &micros) != CURLE_OK || micros <= 0) {
        return std::nullopt;
    }
    return std::chrono::microseconds(micros);
}

// The failure of a transfer that ended without a reply, in words; `where`
// names the masked URL.
WebhookError transfer_failure(CURL* curl, CURLcode code, const std::string& where, const WebhookOptions& options) {
    long os_error = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {where + " could not be reached: its host was not found", true};
        case CURLE_COULDNT_CONNECT:
            if (os_error == static_cast<long>(std::errc::connection_refused)) {
                return {where + " refused the connection", true};
            }
            break;
        case CURLE_OPERATION_TIMEDOUT:
            if (!connected_after(curl)) {
                return {where + " did not take the connection within " + duration_text(options.timeout), true};
            }
            break;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            if (connected_after(curl)) {
                return {where + " closed the connection without an answer", true};
            }
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            // A certificate that is not trusted now is not trusted a moment later.
            return {where + " could not be reached: " + curl_easy_strerror(code), false};
        default:
            break;
    }
    return {where + " could not be reached: " + curl_easy_strerror(code), true};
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
    if (!parsed) {
        return "(not a URL)";
    }
    const auto scheme = part(*parsed, CURLUPART_SCHEME);
    const auto host = part(*parsed, CURLUPART_HOST);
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

std::string duration_text(std::chrono::milliseconds duration) {
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

long post_webhook(const std::string& url, const std::string& body, const WebhookOptions& options,
                  std::stop_token stop) {
    if (!is_webhook_url(url)) {
        throw WebhookError("the webhook URL is not an http:// or https:// URL: " + masked_url(url), false);
    }
    const std::string where = "the webhook " + masked_url(url);
    CurlHandle handle;
    CURL* curl = handle.get();
    CurlList headers;
    headers.append("Content-Type: application/json");
    set(curl, CURLOPT_URL, url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    set(curl, CURLOPT_HTTPHEADER, headers.get());
    set(curl, CURLOPT_POSTFIELDS, body.c_str());
    set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_WRITEFUNCTION, discard);

    // libcurl's own time-outs count from the start of the try; the answer's
    // runs from the moment the connection was taken, so the try keeps it.
    OneTransfer transfer(curl);
    const std::stop_callback wake_on_stop(stop, [&transfer] { transfer.wake(); });
    const auto began = std::chrono::steady_clock::now();
    std::optional<CURLcode> result;
    while (!(result = transfer.step())) {
        if (stop.stop_requested()) {
            throw WebhookError("the post to " + where + " was cut short: the program is ending", false);
        }
        auto wait = options.timeout;
        if (const auto connected = connected_after(curl)) {
            const auto answer_by = began + *connected + options.timeout;
            const auto now = std::chrono::steady_clock::now();
            if (now >= answer_by) {
                throw WebhookError(
                    where + " took the connection but sent no answer within " + duration_text(options.timeout), true);
            }
            wait = std::chrono::ceil<std::chrono::milliseconds>(answer_by - now);
        }
        transfer.wait(wait);
    }
    if (*result != CURLE_OK) {
        throw transfer_failure(curl, *result, where, options);
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) {
        // Only the server's own failure may pass on a later try; a refusal
        // (4xx) or a redirect stays what it is.
        throw WebhookError(where + " answered " + std::to_string(status), status >= 500);
    }
    return status;
}

}  // namespace tolvane::net
