// The sandbox's HTTP/1.1 server: a thread per connection, kept-alive
// connections, TCP_NODELAY, and replies that can be held back, dropped or
// streamed oversized for failure tests. stop() ends every connection promptly,
// including one whose reply is being held back.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "sandbox/form.h"

namespace tolvane::sandbox {

struct Request {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target up to "?"
    std::string host;    // the Host header, lower-cased, without its port
    Fields query;
    Fields form;  // the body's fields when it is URL-encoded (or has no type), else empty
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
    double received_at = 0;    // on the server's clock, as soon as the request was read
    std::string peer_address;  // the connecting side's IP address, as text

    // The elements of every header named `name` (by case-blind name), split
    // at `separator` and trimmed, in order; empty elements are left out.
    std::vector<std::string_view> header_elements(std::string_view name, char separator) const;
    // The value of the cookie `name` in the Cookie header; nullopt when it is absent.
    std::optional<std::string> cookie(std::string_view name) const;
};

struct Reply {
    enum class Delivery {
        Normal,     // status, type and body as given
        Drop,       // the connection is closed without a reply
        Oversized,  // status 200 with `oversized_bytes` of JSON-looking body, streamed
    };

    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    Delivery delivery = Delivery::Normal;
    // Held back this long before it is written; a stop() meanwhile drops it.
    double delay_seconds = 0;
    // A Normal body written in pieces spread over this long, as a slow link
    // delivers a download; a stop() meanwhile cuts it off.
    double spread_seconds = 0;
    std::uint64_t oversized_bytes = 0;
    // Called once the whole reply has been written to the socket.
    std::function<void()> on_written;
    // Further headers, written after Content-Type in this order (Location, Set-Cookie, ...).
    std::vector<std::pair<std::string, std::string>> headers;

    static Reply json(unsigned status, const core::Json& body);
    static Reply error(unsigned status, const std::string& message);  // {"error": message}
    static Reply html(unsigned status, std::string page);
    // An empty reply whose Location sends the client to `location`.
    static Reply redirect(unsigned status, const std::string& location);
};

class HttpServer {
public:
    using Handler = std::function<Reply(const Request&)>;
    using Clock = std::function<double()>;

    // `handler` runs on the connection's thread, for many connections at once.
    HttpServer(Handler handler, Clock clock);
    ~HttpServer();  // stops

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Throws std::runtime_error when the address cannot be bound, std::logic_error
    // when already running. Returns the bound port.
    std::uint16_t start(const std::string& address, std::uint16_t port);
    void stop();
    // The bound port while running, else 0.
    std::uint16_t port() const;

    // Stops listening and ends every open connection, so that a client finds
    // its connections refused, as a server that is down; once `seconds` have
    // passed (none: until accept_connections), listens on the same port
    // again. Only while running; the future is ready once no connection is
    // taken any more (a handler must not wait for it: it ends the handler's
    // own connection).
    std::future<void> refuse_connections(std::optional<double> seconds);
    // Listens again at once after refuse_connections; the future is ready once it does.
    std::future<void> accept_connections();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tolvane::sandbox
