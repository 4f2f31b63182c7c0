/*
 * Accepts connections on one io thread and serves each on a thread of its own with blocking reads
 * and writes. A request goes from serve() through make_request() to the handler, and the handler's
 * reply goes to deliver(), which also plays out delays, drops and oversized bodies. Refusing and
 * accepting again are tasks posted to the io thread, so the acceptor and its timers need no lock
 * while that thread runs. The connection list and the stopping flag are shared by the threads
 * under one mutex. stop() shuts the sockets down to wake blocked threads, then joins the io thread
 * before the connection threads.
 */
#include "sandbox/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text.h"

namespace tolvane::sandbox {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t header_limit = 64 * 1024;
constexpr std::uint64_t body_limit = 16 * 1024 * 1024;
constexpr std::size_t stream_chunk = 64 * 1024;
constexpr std::size_t spread_pieces = 20;  // a spread body's pieces
constexpr auto accept_retry = std::chrono::milliseconds(50);

std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && core::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// "Example.com:8080" -> "example.com", "[::1]:80" -> "[::1]".
std::string host_without_port(std::string_view host) {
    // The colons inside a bracketed IPv6 address are not port separators, so the cut is made after
    // "]". Without a "]" the whole text is kept.
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        return core::ascii_lower(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
    }
    return core::ascii_lower(host.substr(0, host.find(':')));
}

Request make_request(const http::request<http::string_body>& message, double received_at, std::string peer_address) {
    Request request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    const auto question = request.target.find('?');
    // Without a "?" the position is npos, and substr() then takes the whole target as the path.
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) {
        request.query = parse_form(std::string_view(request.target).substr(question + 1));
    }
    request.host = host_without_port(view(message[http::field::host]));
    for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = message.body();
    const auto content_type = view(message[http::field::content_type]);
    // Comparing only the start lets "application/x-www-form-urlencoded; charset=utf-8" pass as a
    // form too. The raw body stays in the request either way.
    if (content_type.empty() || starts_with_nocase(content_type, "application/x-www-form-urlencoded")) {
        request.form = parse_form(request.body);
    }
    request.received_at = received_at;
    request.peer_address = std::move(peer_address);
    return request;
}

// A parse failure of the client's bytes, as opposed to the client going away.
bool is_malformed(const beast::error_code& ec) {
    // Both codes share a category with the real parse errors, so they must be ruled out before the
    // category is compared. They mean that the client closed, between messages or in the middle of
    // one.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
        return false;
    }
    // bad_target serves only to get at the category of the HTTP parser's errors. Socket errors,
    // such as a reset, belong to another one and get no reply.
    return ec.category() == beast::error_code(http::error::bad_target).category();
}

// Oversized bodies open like an order list so that a client must read far
// before it can tell the reply is unusable.
std::string oversized_prefix() {
    return R"({"orders":[{"id":"oversized","instructions":")";
}

}  // namespace

Reply Reply::json(unsigned status, const core::Json& body) {
    Reply reply;
    reply.status = status;
    reply.body = body.dump();
    return reply;
}

Reply Reply::error(unsigned status, const std::string& message) {
    return json(status, core::Json{{"error", message}});
}

Reply Reply::html(unsigned status, std::string page) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=utf-8";
    reply.body = std::move(page);
    return reply;
}

Reply Reply::redirect(unsigned status, const std::string& location) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/plain; charset=utf-8";
    reply.headers.emplace_back("Location", location);
    return reply;
}

// The views point into this request's own headers and must not outlive it. With "," as separator,
// "a, b,,c" gives "a", "b" and "c".
std::vector<std::string_view> Request::header_elements(std::string_view name, char separator) const {
    std::vector<std::string_view> elements;
    for (const auto& [field, value] : headers) {
        if (!core::ascii_iequals(field, name)) {
            continue;
        }
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto end = rest.find(separator);
            if (const auto element = core::trimmed(rest.substr(0, end)); !element.empty()) {
                elements.push_back(element);
            }
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        }
    }
    return elements;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
    // A browser sends every cookie in one header, "a=1; b=2"; HTTP/2 clients
    // may split them over several, so every Cookie header is searched.
    for (const auto piece : header_elements("Cookie", ';')) {
        // Only the first "=" separates, so a value may hold more of them. A piece without "=" is
        // passed over, and the first cookie with the name wins.
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && core::trimmed(piece.substr(0, eq)) == name) {
            return std::string(core::trimmed(piece.substr(eq + 1)));
        }
    }
    return std::nullopt;
}

// One accepted connection. It stays in the list after its thread has finished, until a later
// accept or stop() joins that thread.
struct Connection {
    std::thread thread;
    int fd = -1;        // guarded by Impl::mutex; -1 once the thread closes its socket
    bool done = false;  // guarded by Impl::mutex
};

// The server's state behind HttpServer. The acceptor and both timers belong to the io thread while
// it runs; start() sets them up before that thread begins and stop() takes them down after it has
// been joined.
struct HttpServer::Impl {
    Handler handler;
    Clock clock;

    std::mutex lifecycle;  // serialises start() and stop()
    std::mutex mutex;      // guards the fields below it
    std::condition_variable stopping_changed;
    // Ends every hold() and keeps on_accept() from adding connections; stop() clears it again once
    // all threads are joined.
    bool stopping = false;
    std::list<std::unique_ptr<Connection>> connections;

    // Atomic because port() reads it without taking a lock.
    std::atomic<std::uint16_t> bound_port{0};
    // Kept after start() so that reopen() can bind the same address and port again.
    tcp::endpoint endpoint;
    // Null while the server is not running; start() and stop() test it under `lifecycle`.
    std::unique_ptr<asio::io_context> io;
    // Keeps the io thread running while the acceptor is closed for a refusal.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<tcp::acceptor> acceptor;
    // Runs after a failed accept while the acceptor is still open.
    std::unique_ptr<asio::steady_timer> retry_timer;
    // Runs until a timed refusal ends, or until the next attempt when listening again has failed.
    std::unique_ptr<asio::steady_timer> reopen_timer;
    std::thread io_thread;

    Impl(Handler h, Clock c) : handler(std::move(h)), clock(std::move(c)) {}

    // Opens, binds and listens on `endpoint`; throws on failure.
    void listen();
    // On the io thread: the acceptor listens again, or tries again shortly.
    void reopen();
    // Runs `task` on the io thread; the future is ready once it has run.
    std::future<void> on_io_thread(std::function<void()> task);
    void accept_next();
    void on_accept(tcp::socket socket);
    void serve(Connection& connection, tcp::socket socket);
    bool deliver(tcp::socket& socket, Reply& reply, unsigned version, bool keep_alive);
    // Waits `seconds`; false when stop() began meanwhile.
    bool hold(double seconds);
    void stop();
};

void HttpServer::Impl::listen() {
    acceptor->open(endpoint.protocol());
    // Must be set before bind(): connections that have just been closed can otherwise keep the
    // port taken when a refusal ends.
    acceptor->set_option(asio::socket_base::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
}

void HttpServer::Impl::reopen() {
    // An open acceptor already has its accept loop. Going on would start a second one beside it.
    if (acceptor->is_open()) {
        return;
    }
    try {
        listen();
    } catch (const std::exception&) {
        // The port may still be held for a moment: try again shortly.
        beast::error_code ignored;
        // listen() may have failed after open() succeeded, and opening an acceptor that is already
        // open is an error, so the next attempt needs it closed.
        acceptor->close(ignored);
        reopen_timer->expires_after(accept_retry);
        reopen_timer->async_wait([this](beast::error_code ec) {
            // A cancelled wait arrives with an error, so a new refusal or accept_connections()
            // ends this chain of attempts.
            if (!ec) {
                reopen();
            }
        });
        return;
    }
    accept_next();
}

// Needs a running server, as it posts to `io`. If stop() destroys the io_context before the task
// has run, the promise goes with it and get() on the future throws broken_promise.
std::future<void> HttpServer::Impl::on_io_thread(std::function<void()> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(*io, [task = std::move(task), done] {
        task();
        done->set_value();
    });
    return future;
}

// Keeps one accept pending at a time: each completion hands over its socket and then asks for the
// next. The loop ends when the acceptor is closed.
void HttpServer::Impl::accept_next() {
    if (!acceptor->is_open()) {
        return;  // refusing: reopen() starts accepting again
    }
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor aborts the pending accept. The loop must end here, since reopen()
        // starts a new one.
        if (ec == asio::error::operation_aborted) {
            return;
        }
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            retry_timer->expires_after(accept_retry);
            retry_timer->async_wait([this](beast::error_code timer_ec) {
                if (!timer_ec) {
                    accept_next();
                }
            });
            return;
        }
        on_accept(std::move(socket));
        accept_next();
    });
}

void HttpServer::Impl::on_accept(tcp::socket socket) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);

    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard lock(mutex);
        // An accept can complete just before a refusal closes the acceptor, with its handler still
        // queued. Testing `stopping` under the lock that also covers the insertion means stop()
        // either finds the new connection in the list or none is added.
        if (stopping || !acceptor->is_open()) {
            return;  // the socket closes as it goes out of scope
        }
        for (auto it = connections.begin(); it != connections.end();) {
            // Taken before the splice, which moves the node into `finished`; stepping on from `it`
            // afterwards would walk the wrong list.
            auto next = std::next(it);
            if ((*it)->done) {
                finished.splice(finished.end(), connections, it);
            }
            it = next;
        }
        auto connection = std::make_unique<Connection>();
        // The handle has to be read before the socket is moved into the thread. stop() and
        // refuse_connections() use it to wake that thread.
        connection->fd = socket.native_handle();
        Connection& ref = *connection;
        connections.push_back(std::move(connection));
        // Started while the lock is held, so whoever finds the connection in the list also finds a
        // thread that can be joined. `ref` stays valid because the list owns the object through a
        // pointer.
        ref.thread = std::thread([this, &ref, s = std::move(socket)]() mutable { serve(ref, std::move(s)); });
    }
    // Joined after the lock is released, so that other connections need not wait for it.
    for (auto& connection : finished) {
        connection->thread.join();
    }
}

// Runs on the connection's own thread and handles its requests one after another until the client
// leaves, a reply fails or either side ends keep-alive.
void HttpServer::Impl::serve(Connection& connection, tcp::socket socket) {
    // Lives across requests: a read may already have fetched the start of the next request, which
    // must not be lost.
    beast::flat_buffer buffer;
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string peer_address = ec ? std::string() : peer.address().to_string();
    ec = {};
    for (;;) {
        // A parser takes a single message, so every round needs a new one.
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);

        http::read_header(socket, buffer, parser, ec);
        // The header is read on its own so that an expected "100 Continue" can go out before the
        // body is awaited. A request without a body is already done here.
        if (!ec && !parser.is_done()) {
            // Without the interim reply a client such as curl waits a second
            // before it sends a large body.
            if (core::ascii_iequals(view(parser.get()[http::field::expect]), "100-continue")) {
                static constexpr std::string_view proceed = "HTTP/1.1 100 Continue\r\n\r\n";
                asio::write(socket, asio::buffer(proceed.data(), proceed.size()), ec);
            }
            if (!ec) {
                http::read(socket, buffer, parser, ec);
            }
        }
        if (ec) {
            // Exceeding the header or body limit counts as malformed too and is answered with 400.
            if (is_malformed(ec)) {
                auto reply = Reply::error(400, "bad request: " + ec.message());
                // 11 stands for HTTP/1.1. The connection cannot be kept, because after a parse
                // error it is unknown where the next request begins.
                deliver(socket, reply, 11, false);
            }
            break;
        }

        const double received_at = clock();
        const auto& message = parser.get();
        const bool keep_alive = message.keep_alive();
        const unsigned version = message.version();
        Reply reply;
        // An exception that left the thread function would end the whole process, so a handler's
        // std::exception becomes a 500 reply.
        try {
            reply = handler(make_request(message, received_at, peer_address));
        } catch (const std::exception& e) {
            reply = Reply::error(500, std::string("sandbox handler failed: ") + e.what());
        }
        if (!deliver(socket, reply, version, keep_alive) || !keep_alive) {
            break;
        }
    }

    socket.shutdown(tcp::socket::shutdown_both, ec);
    {
        std::lock_guard lock(mutex);
        // Cleared before close(): the system may give the same number to a new socket at once, and
        // stop() or a refusal would then shut down a stranger's connection.
        connection.fd = -1;
    }
    socket.close(ec);
    std::lock_guard lock(mutex);
    // Set as the last step, so that on_accept() joins only threads that have nothing left to do
    // but return.
    connection.done = true;
}

// Returns true when the whole reply was written, so that the connection may carry another request.
// A drop, a write error or a stop() during a wait gives false, and on_written is then not called.
// The delay comes before every kind of delivery, a drop included.
bool HttpServer::Impl::deliver(tcp::socket& socket, Reply& reply, unsigned version, bool keep_alive) {
    if (reply.delay_seconds > 0 && !hold(reply.delay_seconds)) {
        return false;
    }
    beast::error_code ec;
    switch (reply.delivery) {
        case Reply::Delivery::Drop:
            return false;
        case Reply::Delivery::Oversized: {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
            // The announced length is exact, so a client that reads the whole body can go on using
            // the connection. The reply's own status, type and headers are not used here.
            head += "Content-Length: " + std::to_string(reply.oversized_bytes) + "\r\n";
            head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
            asio::write(socket, asio::buffer(head), ec);
            std::string chunk = oversized_prefix();
            chunk.resize(stream_chunk, 'x');
            std::uint64_t left = reply.oversized_bytes;
            bool first = true;
            while (!ec && left > 0) {
                // 150000 bytes go out as chunks of 65536, 65536 and 18928, so memory use does not
                // grow with the size asked for.
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, stream_chunk));
                asio::write(socket, asio::buffer(chunk.data(), n), ec);
                left -= n;
                if (first) {
                    // The opening belongs in the first chunk only. Filler follows to the end, so
                    // the JSON text is never closed.
                    std::fill(chunk.begin(), chunk.end(), 'x');
                    first = false;
                }
            }
            break;
        }
        case Reply::Delivery::Normal: {
            http::response<http::string_body> response;
            response.version(version);
            response.result(reply.status);
            response.set(http::field::server, "tolvane-sandbox");
            response.set(http::field::content_type, reply.content_type);
            for (const auto& [name, value] : reply.headers) {
                // insert() adds a line where set() would replace one, so several Set-Cookie
                // headers all reach the client.
                response.insert(name, value);
            }
            response.keep_alive(keep_alive);
            response.body() = std::move(reply.body);
            // Derives Content-Length from the body and therefore has to follow its assignment.
            response.prepare_payload();
            if (reply.spread_seconds <= 0 || response.body().empty()) {
                http::write(socket, response, ec);
                break;
            }
            http::response_serializer<http::string_body> serializer(response);
            http::write_header(socket, serializer, ec);
            const std::string& body = response.body();
            // Rounded up, so there are at most 20 pieces: 45 bytes give pieces of 3 bytes, 15 in
            // all, and a spread of 3 seconds makes each pause 0.2 seconds. A body under 20 bytes
            // goes byte by byte.
            const std::size_t piece = std::max<std::size_t>(1, (body.size() + spread_pieces - 1) / spread_pieces);
            const double pause = reply.spread_seconds / static_cast<double>((body.size() + piece - 1) / piece);
            for (std::size_t at = 0; !ec && at < body.size(); at += piece) {
                // The first piece follows the header at once; the pauses lie between pieces.
                if (at > 0 && !hold(pause)) {
                    return false;
                }
                asio::write(socket, asio::buffer(body.data() + at, std::min(piece, body.size() - at)), ec);
            }
            break;
        }
    }
    if (ec) {
        return false;
    }
    if (reply.on_written) {
        reply.on_written();
    }
    return true;
}

bool HttpServer::Impl::hold(double seconds) {
    std::unique_lock lock(mutex);
    // The predicate covers early wake-ups and a stop that began before the wait. A refusal does
    // not end the wait; it shuts the socket down, and the write that follows fails.
    return !stopping_changed.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping; });
}

// Does nothing when the server is not running, so it can be called repeatedly. It must not be
// called from a handler, whose own thread it would join.
void HttpServer::Impl::stop() {
    std::lock_guard life(lifecycle);
    if (!io) {
        return;
    }
    // 1. Refuse new connections and wake every blocked read, write and hold.
    {
        std::lock_guard lock(mutex);
        stopping = true;
        for (auto& connection : connections) {
            if (connection->fd >= 0) {
                ::shutdown(connection->fd, SHUT_RDWR);
            }
        }
    }
    stopping_changed.notify_all();
    // 2. End the accept loop; nothing runs on the io_context after this.
    work.reset();
    io->stop();
    // With the io thread gone no on_accept() can add a connection, so the swap below catches them
    // all.
    io_thread.join();
    beast::error_code ignored;
    acceptor->close(ignored);
    // 3. Join the connection threads. They close their sockets, which belong
    // to the io_context, so it goes last.
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex);
        // The threads are joined without the mutex, because serve() takes it on its way out and
        // would otherwise wait forever.
        all.swap(connections);
    }
    for (auto& connection : all) {
        connection->thread.join();
    }
    // The timers and the acceptor refer to the io_context and have to go before it.
    retry_timer.reset();
    reopen_timer.reset();
    acceptor.reset();
    io.reset();
    bound_port = 0;
    std::lock_guard lock(mutex);
    // Cleared only now, when no thread is left in hold(), so that a later start() accepts
    // connections again.
    stopping = false;
}

HttpServer::HttpServer(Handler handler, Clock clock)
    : m_impl(std::make_unique<Impl>(std::move(handler), std::move(clock))) {}

HttpServer::~HttpServer() {
    stop();
}

std::uint16_t HttpServer::start(const std::string& address, std::uint16_t port) {
    std::lock_guard life(m_impl->lifecycle);
    if (m_impl->io) {
        throw std::logic_error("sandbox server is already running");
    }
    // Kept in a local until listening has succeeded, so that a failed start() leaves the server
    // marked as not running.
    auto io = std::make_unique<asio::io_context>();
    m_impl->acceptor = std::make_unique<tcp::acceptor>(*io);
    try {
        m_impl->endpoint = tcp::endpoint(asio::ip::make_address(address), port);
        m_impl->listen();
    } catch (const std::exception& e) {
        // The acceptor must go before the local io_context it refers to, which is destroyed as the
        // exception leaves.
        m_impl->acceptor.reset();
        throw std::runtime_error("sandbox cannot listen on " + address + ":" + std::to_string(port) + ": " + e.what());
    }
    // With `port` 0 the system picks a free port, which is read back here.
    m_impl->bound_port = m_impl->acceptor->local_endpoint().port();
    // A refusal that ends listens on the port the system chose at the start.
    m_impl->endpoint.port(m_impl->bound_port);
    m_impl->retry_timer = std::make_unique<asio::steady_timer>(*io);
    m_impl->reopen_timer = std::make_unique<asio::steady_timer>(*io);
    m_impl->work.emplace(io->get_executor());
    m_impl->io = std::move(io);
    // The first accept is queued before the io thread exists, so nothing else can touch the
    // acceptor yet.
    m_impl->accept_next();
    m_impl->io_thread = std::thread([impl = m_impl.get()] { impl->io->run(); });
    return m_impl->bound_port;
}

void HttpServer::stop() {
    m_impl->stop();
}

std::uint16_t HttpServer::port() const {
    return m_impl->bound_port;
}

std::future<void> HttpServer::refuse_connections(std::optional<double> seconds) {
    Impl& impl = *m_impl;
    return impl.on_io_thread([&impl, seconds] {
        beast::error_code ignored;
        // Also aborts the pending accept, which ends the accept loop.
        impl.acceptor->close(ignored);
        impl.retry_timer->cancel();
        // A timer left from an earlier refusal would otherwise end this one too soon.
        impl.reopen_timer->cancel();
        {
            // Kept-alive connections go too: a server that is down holds none.
            std::lock_guard lock(impl.mutex);
            for (auto& connection : impl.connections) {
                // The socket is shut down but not closed, as it belongs to the connection's
                // thread; that thread sees its read or write fail and closes it.
                if (connection->fd >= 0) {
                    ::shutdown(connection->fd, SHUT_RDWR);
                }
            }
        }
        if (seconds) {
            // A negative time counts as 0. Even then the port is reopened by the timer, after this
            // task has finished.
            impl.reopen_timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(std::max(*seconds, 0.0))));
            impl.reopen_timer->async_wait([&impl](beast::error_code ec) {
                if (!ec) {
                    impl.reopen();
                }
            });
        }
    });
}

std::future<void> HttpServer::accept_connections() {
    Impl& impl = *m_impl;
    return impl.on_io_thread([&impl] {
        // The end of a timed refusal is brought forward, so its timer is no longer wanted. If the
        // server is listening already, reopen() changes nothing.
        impl.reopen_timer->cancel();
        impl.reopen();
    });
}

}  // namespace tolvane::sandbox
