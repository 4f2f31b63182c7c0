// An HTTP client session: a cookie jar, a default header set replaced as a
// whole, a proxy map by scheme, URL-encoded form posts and JSON replies. One
// libcurl handle is reused, so consecutive requests ride one kept-alive
// connection. Safe to use from several threads; requests are serialised.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/cookie.h"
#include "core/json.h"
#include "net/error.h"

namespace tolvane::core {
struct Settings;
}

namespace tolvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A form field's value: one text, or a list sent as one field per entry under the same name.
using FormValue = std::variant<std::string, std::vector<std::string>>;
using Form = std::vector<std::pair<std::string, FormValue>>;

// application/x-www-form-urlencoded, fields in order.
std::string encode_form(const Form& form);
std::string url_encode(const std::string& text);
// `text` with every byte escaped as %XX but the unreserved characters
// (letters, digits, "-", "_", ".", "~") and those in `kept`.
std::string percent_encode(std::string_view text, std::string_view kept = {});

struct Proxy {
    std::string url;  // "http://host:port"
    std::string username;
    std::string password;
};

// Keyed by the scheme of the requested URL: "http" or "https".
using ProxyMap = std::map<std::string, Proxy>;

using Cookie = core::Cookie;

struct Response {
    long status = 0;
    std::string body;
    // Where a redirect points; empty for any other reply. Redirects are not followed.
    std::string redirect_url;
    // The reply's headers as received, in order, names as the server wrote
    // them; only those of the final reply, not of a proxy's or an interim one.
    Headers headers;
    // The first header named `name`, whatever its letter case; none when absent.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON whatever the status; throws Error when it is not JSON.
    core::Json json() const;
};

struct ClientOptions {
    double connect_timeout_seconds = 10.0;
    double total_timeout_seconds = 30.0;
    std::size_t max_body_bytes = 16 * 1024 * 1024;
    // "host:port:address:port" connect-to mappings, for direct connections
    // only: through a proxy the proxy resolves names itself.
    std::vector<std::string> host_map;

    static ClientOptions from(const core::Settings& settings);
};

class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();

    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The header set every request carries; replaced whole, never merged, and
    // in place of libcurl's own defaults: no Accept, Accept-Encoding or Expect
    // goes out that the set does not hold, and a reply is decoded only from an
    // encoding that the set's Accept-Encoding asks for. Besides the set a
    // request carries Host, the jar's Cookie and, with a form, its
    // Content-Length and, when the set names none, its Content-Type.
    void set_headers(Headers headers);
    static Headers default_headers();

    void set_proxies(ProxyMap proxies);

    void add_cookie(const Cookie& cookie);
    std::vector<Cookie> cookies();

    // Connections opened so far; stays put while requests reuse a kept-alive one.
    long connections_opened() const;

    Response get(const std::string& url);
    Response post_form(const std::string& url, const Form& form);

private:
    Response perform(const std::string& url, const std::string* body);

    ClientOptions m_options;
    // Guards the header set, the proxy map and the cookies waiting for the jar.
    mutable std::mutex m_mutex;
    Headers m_headers;
    ProxyMap m_proxies;
    std::vector<std::string> m_pending_cookies;

    // Serialises use of the libcurl handle, which also holds the cookie jar.
    std::mutex m_transfer_mutex;
    std::atomic<long> m_connections_opened{0};
    struct Handle;
    std::unique_ptr<Handle> m_handle;
};

}  // namespace tolvane::net
