#include "bridge/ui_bridge.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge/error.h"
#include "bridge/messages.h"
#include "bridge/web_folder.h"
#include "core/text.h"
#include "platform/sockets.h"
#include "platform/wake_timer.h"

namespace tolvane::bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Text = std::shared_ptr<const std::string>;

// A page may have this many calls waiting for the dispatcher before its
// socket stops being read, so a page that floods the bridge slows itself down
// instead of filling memory.
constexpr int kMaxWaitingCalls = 64;
constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;
// An HTTP connection that sends no request for this long is closed.
constexpr auto kHttpIdleTimeout = std::chrono::seconds(60);
constexpr auto kWebSocketHandshakeTimeout = std::chrono::seconds(30);
// After a failed accept (most likely out of descriptors), wait this long
// before the next one rather than spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// How long a page call waits before it is sent, with every other call made
// meanwhile. The console's lines are page calls, and a bot thread writes
// them while it reacts to an order: waking the network thread there, and
// through it the page's browser, hands the bot's cores to them in the middle
// of the reaction. Held back, an order's lines leave together once its bid
// is out, at a delay nobody reading the console can see.
constexpr auto kPageCallDelay = std::chrono::milliseconds(5);

// The timer that holds the page calls back.
platform::WakeTimer page_call_timer(asio::io_context& io) {
    try {
        return platform::WakeTimer(io);
    } catch (const std::system_error& e) {
        throw Error("cannot make the page calls' timer: " + e.code().message());
    }
}

// Beast 1.74 speaks boost::string_view.
std::string_view view(beast::string_view text) {
    return {text.data(), text.size()};
}

// The value of the one `field` header, lower-cased; nothing when the header
// is absent or repeated.
std::optional<std::string> single_header(const Request& request, http::field field) {
    if (request.count(field) != 1) {
        return std::nullopt;
    }
    return core::ascii_lower(view(request[field]));
}

// The decoded value of the first `name` parameter of a target's query
// ("/bridge?page=<name>&token=<token>"); nothing when there is none or its
// value is malformed.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
            return percent_decoded(pair.substr(name.size() + 1));
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    return std::nullopt;
}

// 32 random bytes as hexadecimal text.
std::string make_token() {
    if (sodium_init() < 0) {
        throw Error("libsodium cannot be initialised");
    }
    std::array<unsigned char, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string text(2 * bytes.size() + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    text.pop_back();  // the terminating NUL
    sodium_memzero(bytes.data(), bytes.size());
    return text;
}

std::string_view path_of(std::string_view target) {
    return target.substr(0, target.find('?'));
}

}  // namespace

struct UiBridge::Impl {
    struct Connection;
    struct HttpSession;
    struct PageSession;

    // A message on its way to the network thread.
    struct Outgoing {
        std::uint64_t page;  // 0 for every open page
        Text text;
        bool ends_a_call;  // a reply, which frees one of the page's waiting calls
    };

    struct Entry {
        std::size_t arity;
        Operation operation;
    };

    enum class State { Idle, Serving, Done };

    explicit Impl(BridgeOptions bridge_options);

    // Any thread.
    void dispatch(std::function<void()> task);
    void send(std::uint64_t page, std::string text, bool ends_a_call);
    // Has every message made so far sent without waiting for the delay.
    void send_now();
    bool host_allowed(const Request& request) const;
    bool origin_allowed(const Request& request) const;
    bool token_carried(const Request& request) const;
    bool token_presented(const Request& request) const;

    // The dispatcher thread.
    std::string run_call(const PageCall& call);

    // The network thread.
    void accept();
    void wait_for_delay();
    void drain();
    void receive(PageSession& page, std::string_view text);
    void add_page(const std::shared_ptr<PageSession>& page);
    void page_closed(std::uint64_t id, const std::string& name);
    void shut_down_network();

    const BridgeOptions options;
    const WebFolder folder;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_retry{io};
    std::uint16_t port = 0;
    const std::string token = make_token();
    // The Host and Origin values that this bridge's own pages send.
    std::vector<std::string> own_hosts;
    std::vector<std::string> own_origins;

    std::mutex table_mutex;
    std::map<std::string, Entry, std::less<>> table;
    CloseCallback close_callback;
    ShowCallback show_callback;

    std::mutex dispatch_mutex;
    std::condition_variable dispatch_changed;
    std::deque<std::function<void()>> tasks;
    State state = State::Idle;
    bool stop_requested = false;
    std::exception_ptr network_failure;

    // One queue for every outgoing message, whatever thread makes it, so that
    // one thread's messages reach the network thread in that thread's order.
    std::mutex outbox_mutex;
    std::vector<Outgoing> outbox;
    bool drain_posted = false;
    bool delay_armed = false;
    bool outbox_closed = false;
    // A timer that the thread making a page call arms, which costs it one
    // system call and wakes nobody; its expiry wakes the network thread. Only
    // armed under outbox_mutex while the outbox is open, and closed once it
    // is shut.
    platform::WakeTimer delay_timer{page_call_timer(io)};
    std::atomic<std::size_t> open_pages{0};
    // Messages made but not yet in a page's queue, and those in a queue not
    // yet written: a flush waits for both to run out.
    std::atomic<std::size_t> in_flight{0};
    std::atomic<std::size_t> unwritten{0};

    // The network thread's own.
    std::uint64_t next_connection = 1;
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
    std::map<std::uint64_t, std::shared_ptr<PageSession>> pages;  // by connection order
    bool shutting_down = false;
};

// Anything the bridge closes when it stops.
struct UiBridge::Impl::Connection {
    virtual ~Connection() = default;
    virtual void shut() = 0;
};

// One page's socket, https://www.rfc-editor.org/rfc/rfc6455. Reads calls and
// hands them to the dispatcher; writes replies and page calls from its own
// queue, one frame at a time.
struct UiBridge::Impl::PageSession : Connection, std::enable_shared_from_this<PageSession> {
    PageSession(Impl& owner, tcp::socket socket, std::uint64_t connection, std::string page_name)
        : bridge(owner), ws(std::move(socket)), id(connection), name(std::move(page_name)) {}

    void start(Request request) {
        upgrade_request = std::move(request);
        // No idle timeout and no pings: on loopback a page that goes away
        // always closes its socket, while a page that is merely quiet (a panel
        // nobody touches) must never be taken for a closed one.
        ws.set_option(
            websocket::stream_base::timeout{kWebSocketHandshakeTimeout, websocket::stream_base::none(), false});
        ws.read_message_max(bridge.options.max_message_bytes);
        ws.async_accept(upgrade_request, [self = shared_from_this()](beast::error_code error) {
            if (error) {
                self->shut();
                return;
            }
            self->bridge.add_page(self);
            self->read();
        });
    }

    void read() {
        ws.async_read(buffer,
                      [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
    }

    void on_read(beast::error_code error) {
        // A close frame, a dropped socket and a message over the limit all
        // end the connection; Beast has already sent the close frame.
        if (error) {
            end();
            return;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        bridge.receive(*this, text);
        if (ended) {
            return;
        }
        if (waiting_calls >= kMaxWaitingCalls) {
            reading_paused = true;
        } else {
            read();
        }
    }

    void deliver(const Text& text, bool ends_a_call) {
        if (ends_a_call) {
            --waiting_calls;
            if (reading_paused && waiting_calls < kMaxWaitingCalls && !ended) {
                reading_paused = false;
                read();
            }
        }
        if (ended) {
            return;
        }
        // A page that has stopped reading is cut off rather than held for
        // without end; a message alone in the queue is always taken, so no
        // single message is too big to send.
        if (!queue.empty() && queued_bytes + text->size() > bridge.options.max_queued_bytes) {
            end();
            return;
        }
        queued_bytes += text->size();
        queue.push_back(text);
        ++bridge.unwritten;
        if (!writing) {
            write_next();
        }
    }

    void write_next() {
        writing = true;
        ws.text(true);
        ws.async_write(asio::buffer(*queue.front()),
                       [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_written(error); });
    }

    void on_written(beast::error_code error) {
        writing = false;
        if (error) {
            end();
            return;
        }
        queued_bytes -= queue.front()->size();
        queue.pop_front();
        if (!ended) {
            --bridge.unwritten;
        }
        if (!queue.empty() && !ended) {
            write_next();
        }
    }

    void end() {
        if (ended) {
            return;
        }
        ended = true;
        // What waits here is never sent; a flush must not wait for it.
        bridge.unwritten -= queue.size();
        shut();
        bridge.page_closed(id, name);
    }

    void shut() override { beast::get_lowest_layer(ws).close(); }

    Impl& bridge;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    Request upgrade_request;  // kept until the handshake is answered
    const std::uint64_t id;
    const std::string name;
    std::deque<Text> queue;
    std::size_t queued_bytes = 0;
    bool writing = false;
    int waiting_calls = 0;
    bool reading_paused = false;
    bool ended = false;
};

// One HTTP connection: file requests until it closes, or one upgrade to a page socket.
struct UiBridge::Impl::HttpSession : Connection, std::enable_shared_from_this<HttpSession> {
    HttpSession(Impl& owner, tcp::socket socket) : bridge(owner), stream(std::move(socket)) {}

    void read() {
        parser.emplace();
        parser->header_limit(kMaxRequestHeaderBytes);
        parser->body_limit(kMaxRequestBodyBytes);
        stream.expires_after(kHttpIdleTimeout);
        http::async_read(stream, buffer, *parser,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_read(error); });
    }

    void on_read(beast::error_code error) {
        if (error == http::error::end_of_stream) {
            shut();
        } else if (error && &error.category() == &http::make_error_code(http::error::bad_target).category()) {
            refuse(http::status::bad_request, 11);
        } else if (error) {
            shut();
        } else {
            handle(parser->release());
        }
    }

    void handle(Request request) {
        // DNS rebinding: a foreign site whose name now points at 127.0.0.1
        // still sends its own name as the Host.
        if (!bridge.host_allowed(request)) {
            refuse(http::status::forbidden, request.version());
            return;
        }
        if (websocket::is_upgrade(request)) {
            upgrade(std::move(request));
            return;
        }
        if (path_of(view(request.target())) == kShowPath) {
            show(std::move(request));
            return;
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            refuse(http::status::method_not_allowed, request.version());
            return;
        }
        const WebFile file = bridge.folder.find(view(request.target()));
        if (file.status != 200) {
            refuse(static_cast<http::status>(file.status), request.version(), request.keep_alive());
            return;
        }
        beast::error_code error;
        http::file_body::value_type body;
        // Beast takes the name in UTF-8 on every system.
        body.open(reinterpret_cast<const char*>(file.path.u8string().c_str()), beast::file_mode::scan, error);
        if (error) {
            refuse(http::status::not_found, request.version(), request.keep_alive());
            return;
        }
        if (request.method() == http::verb::head) {
            http::response<http::empty_body> response{http::status::ok, request.version()};
            describe(response, file.content_type, request.keep_alive());
            response.content_length(body.size());
            write(std::move(response));
            return;
        }
        const auto size = body.size();
        http::response<http::file_body> response{std::piecewise_construct, std::make_tuple(std::move(body)),
                                                 std::make_tuple(http::status::ok, request.version())};
        describe(response, file.content_type, request.keep_alive());
        response.content_length(size);
        write(std::move(response));
    }

    void upgrade(Request request) {
        if (path_of(view(request.target())) != kSocketPath) {
            refuse(http::status::not_found, request.version());
            return;
        }
        // Any web page the user visits may open a socket to localhost; only
        // our own pages may reach the operations. And any local account can
        // find the port and send our own Origin: only whoever holds this
        // run's token may.
        if (!bridge.origin_allowed(request) || !bridge.token_carried(request)) {
            refuse(http::status::forbidden, request.version());
            return;
        }
        stream.expires_never();
        auto page = std::make_shared<PageSession>(bridge, stream.release_socket(), bridge.next_connection++,
                                                  query_value(view(request.target()), "page").value_or(""));
        bridge.connections.emplace(page->id, page);
        page->start(std::move(request));
    }

    // Another start of the program asks for the window. It carries the
    // token in a header, never in the address, and gets its answer once the
    // serve() thread has given it.
    void show(Request request) {
        if (request.method() != http::verb::post) {
            refuse(http::status::method_not_allowed, request.version());
            return;
        }
        if (!bridge.token_presented(request)) {
            refuse(http::status::forbidden, request.version());
            return;
        }
        const unsigned version = request.version();
        bridge.dispatch([self = shared_from_this(), version] {
            ShowCallback callback;
            {
                std::lock_guard lock(self->bridge.table_mutex);
                callback = self->bridge.show_callback;
            }
            bool shown = false;
            try {
                shown = callback && callback();
            } catch (const std::exception&) {
                // A window that cannot be brought forward is "not shown".
            }
            asio::post(self->bridge.io, [self, version, shown] {
                http::response<http::string_body> response{http::status::ok, version};
                describe(response, "text/plain; charset=utf-8", false);
                response.body() = shown ? "shown\n" : "not shown\n";
                response.prepare_payload();
                self->write(std::move(response));
            });
        });
    }

    template <typename Body>
    static void describe(http::response<Body>& response, const std::string& content_type, bool keep_alive) {
        response.set(http::field::content_type, content_type);
        // The panel's files change with the program; a cached old script would
        // talk to a new program.
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        response.keep_alive(keep_alive);
    }

    // A short plain-text reply with `status`; the connection closes after it
    // unless `keep_alive`.
    void refuse(http::status status, unsigned version, bool keep_alive = false) {
        http::response<http::string_body> response{status, version};
        describe(response, "text/plain; charset=utf-8", keep_alive);
        response.body() =
            std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status)) + "\n";
        response.prepare_payload();
        write(std::move(response));
    }

    template <typename Body>
    void write(http::response<Body> response) {
        auto shared = std::make_shared<http::response<Body>>(std::move(response));
        http::async_write(stream, *shared, [self = shared_from_this(), shared](beast::error_code error, std::size_t) {
            if (error || shared->need_eof()) {
                self->shut();
                return;
            }
            self->read();
        });
    }

    void shut() override {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream.close();
    }

    Impl& bridge;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
};

UiBridge::Impl::Impl(BridgeOptions bridge_options) : options(std::move(bridge_options)), folder(options.web_folder) {
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
    beast::error_code error;
    // Kept from children from its creation, so no program started meanwhile
    // (the bot's driver, the window) holds the port after this program has ended.
    try {
        const platform::NativeSocket listener = platform::open_socket(
            endpoint.protocol().family(), endpoint.protocol().type(), endpoint.protocol().protocol());
        acceptor.assign(endpoint.protocol(), listener, error);
        if (error) {
            platform::close_socket(listener);
        }
    } catch (const std::system_error& e) {
        error.assign(e.code().value(), boost::system::generic_category());
    }
    if (!error) {
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor.bind(endpoint, error);
    }
    if (!error) {
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw Error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + error.message());
    }
    port = acceptor.local_endpoint().port();
    for (const char* name : {"localhost", "127.0.0.1"}) {
        const std::string authority = std::string(name) + ":" + std::to_string(port);
        own_hosts.push_back(authority);
        own_origins.push_back("http://" + authority);
        // A browser leaves the scheme's default port out.
        if (port == 80) {
            own_hosts.push_back(name);
            own_origins.push_back(std::string("http://") + name);
        }
    }
}

void UiBridge::Impl::dispatch(std::function<void()> task) {
    {
        std::lock_guard lock(dispatch_mutex);
        if (stop_requested) {
            return;
        }
        tasks.push_back(std::move(task));
    }
    dispatch_changed.notify_all();
}

void UiBridge::Impl::send(std::uint64_t page, std::string text, bool ends_a_call) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    bool post_drain = false;
    {
        std::lock_guard lock(outbox_mutex);
        if (outbox_closed) {
            return;
        }
        outbox.push_back({page, std::move(shared), ends_a_call});
        ++in_flight;
        if (ends_a_call) {
            // A reply goes at once, and takes the page calls before it along.
            post_drain = !std::exchange(drain_posted, true);
        } else if (!drain_posted && !std::exchange(delay_armed, true)) {
            delay_timer.arm(kPageCallDelay);
        }
    }
    if (post_drain) {
        asio::post(io, [this] { drain(); });
    }
}

void UiBridge::Impl::send_now() {
    bool post_drain = false;
    {
        std::lock_guard lock(outbox_mutex);
        post_drain = !outbox.empty() && !outbox_closed && !std::exchange(drain_posted, true);
    }
    if (post_drain) {
        asio::post(io, [this] { drain(); });
    }
}

bool UiBridge::Impl::host_allowed(const Request& request) const {
    const auto host = single_header(request, http::field::host);
    return host && std::find(own_hosts.begin(), own_hosts.end(), *host) != own_hosts.end();
}

bool UiBridge::Impl::origin_allowed(const Request& request) const {
    const auto origin = single_header(request, http::field::origin);
    return origin && std::find(own_origins.begin(), own_origins.end(), *origin) != own_origins.end();
}

bool UiBridge::Impl::token_carried(const Request& request) const {
    const auto given = query_value(view(request.target()), "token");
    // Compared in constant time, so that the reply's timing tells nothing of
    // how much of a guess was right; the length is no secret.
    return given && given->size() == token.size() && sodium_memcmp(given->data(), token.data(), token.size()) == 0;
}

bool UiBridge::Impl::token_presented(const Request& request) const {
    constexpr std::string_view kScheme = "Bearer ";
    if (request.count(http::field::authorization) != 1) {
        return false;
    }
    const std::string_view given = view(request[http::field::authorization]);
    if (!given.starts_with(kScheme) || given.size() != kScheme.size() + token.size()) {
        return false;
    }
    return sodium_memcmp(given.data() + kScheme.size(), token.data(), token.size()) == 0;
}

std::string UiBridge::Impl::run_call(const PageCall& call) {
    Entry entry;
    {
        std::lock_guard lock(table_mutex);
        const auto found = table.find(call.name);
        if (found == table.end()) {
            return error_message(call.id, "unknown operation: " + call.name);
        }
        entry = found->second;
    }
    if (call.args.size() != entry.arity) {
        return error_message(call.id, call.name + " takes " + std::to_string(entry.arity) + " arguments, got " +
                                          std::to_string(call.args.size()));
    }
    try {
        return result_message(call.id, entry.operation(call.args));
    } catch (const std::exception& e) {
        return error_message(call.id, e.what());
    } catch (...) {
        // Something that is no std::exception carries no message, but the
        // page is still owed an answer.
        return error_message(call.id, "operation failed");
    }
}

void UiBridge::Impl::accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
        if (shutting_down) {
            return;
        }
        if (error) {
            accept_retry.expires_after(kAcceptRetryDelay);
            accept_retry.async_wait([this](beast::error_code wait_error) {
                if (!wait_error && !shutting_down) {
                    accept();
                }
            });
            return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        // The page's connection must end with this program: a child that
        // inherited it would keep the page from seeing the program go.
        platform::keep_from_children(socket.native_handle());
        std::erase_if(connections, [](const auto& entry) { return entry.second.expired(); });
        auto session = std::make_shared<HttpSession>(*this, std::move(socket));
        connections.emplace(next_connection++, session);
        session->read();
        accept();
    });
}

void UiBridge::Impl::wait_for_delay() {
    delay_timer.async_wait([this] {
        if (shutting_down) {
            return;
        }
        // A call that armed the timer again since it expired is only sent early.
        drain();
        wait_for_delay();
    });
}

void UiBridge::Impl::drain() {
    std::vector<Outgoing> batch;
    {
        std::lock_guard lock(outbox_mutex);
        batch.swap(outbox);
        drain_posted = false;
        delay_armed = false;
    }
    for (const auto& message : batch) {
        // Copies, since a delivery that overflows a page ends it and takes it
        // out of `pages`.
        std::vector<std::shared_ptr<PageSession>> targets;
        if (message.page == 0) {
            for (const auto& [id, page] : pages) {
                targets.push_back(page);
            }
        } else if (const auto found = pages.find(message.page); found != pages.end()) {
            targets.push_back(found->second);
        }
        for (const auto& page : targets) {
            page->deliver(message.text, message.ends_a_call);
        }
        --in_flight;
    }
}

void UiBridge::Impl::receive(PageSession& page, std::string_view text) {
    auto message = read_page_message(text);
    if (const auto* bad = std::get_if<BadMessage>(&message)) {
        page.deliver(std::make_shared<const std::string>(error_message(bad->id, bad->reason)), false);
        return;
    }
    ++page.waiting_calls;
    dispatch([this, id = page.id, call = std::get<PageCall>(std::move(message))] { send(id, run_call(call), true); });
}

void UiBridge::Impl::add_page(const std::shared_ptr<PageSession>& page) {
    if (shutting_down) {
        page->shut();
        return;
    }
    pages.emplace(page->id, page);
    {
        std::lock_guard lock(dispatch_mutex);
        ++open_pages;
    }
    dispatch_changed.notify_all();
}

void UiBridge::Impl::page_closed(std::uint64_t id, const std::string& name) {
    if (pages.erase(id) == 0) {
        return;  // it never got past the handshake, or the bridge is stopping
    }
    --open_pages;
    std::vector<std::string> still_open;
    for (const auto& [other, page] : pages) {
        still_open.push_back(page->name);
    }
    dispatch([this, name, still_open = std::move(still_open)] {
        CloseCallback callback;
        {
            std::lock_guard lock(table_mutex);
            callback = close_callback;
        }
        if (callback) {
            callback(name, still_open);
        }
    });
}

void UiBridge::Impl::shut_down_network() {
    shutting_down = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_retry.cancel();
    delay_timer.close();
    pages.clear();
    open_pages = 0;
    for (const auto& [id, weak] : connections) {
        if (const auto connection = weak.lock()) {
            connection->shut();
        }
    }
    connections.clear();
}

UiBridge::UiBridge(BridgeOptions options) : m_impl(std::make_unique<Impl>(std::move(options))) {}

UiBridge::~UiBridge() {
    stop();
    std::unique_lock lock(m_impl->dispatch_mutex);
    m_impl->dispatch_changed.wait(lock, [this] { return m_impl->state != Impl::State::Serving; });
}

std::uint16_t UiBridge::port() const {
    return m_impl->port;
}

const std::string& UiBridge::token() const {
    return m_impl->token;
}

void UiBridge::expose(const std::string& name, std::size_t arity, Operation operation) {
    if (!operation) {
        throw Error("operation " + name + " has no handler");
    }
    std::lock_guard lock(m_impl->table_mutex);
    if (!m_impl->table.emplace(name, Impl::Entry{arity, std::move(operation)}).second) {
        throw Error("operation " + name + " is already exposed");
    }
}

void UiBridge::on_close(CloseCallback callback) {
    std::lock_guard lock(m_impl->table_mutex);
    m_impl->close_callback = std::move(callback);
}

void UiBridge::on_show(ShowCallback callback) {
    std::lock_guard lock(m_impl->table_mutex);
    m_impl->show_callback = std::move(callback);
}

void UiBridge::call_page(const std::string& function, core::Json args) {
    if (!args.is_array()) {
        throw Error("the arguments of page function " + function + " are not a list");
    }
    // The console may be routed to the page long before one is open, and
    // such calls are dropped anyway: skip the serialising.
    if (m_impl->open_pages == 0) {
        return;
    }
    m_impl->send(0, page_call_message(function, args), false);
}

bool UiBridge::flush(std::chrono::milliseconds timeout) {
    // Polled: the counters move on the network thread, and a flush happens
    // once, at the program's end.
    constexpr auto kLook = std::chrono::milliseconds(2);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    m_impl->send_now();
    while (m_impl->in_flight > 0 || m_impl->unwritten > 0) {
        {
            std::lock_guard lock(m_impl->dispatch_mutex);
            if (m_impl->stop_requested) {
                return false;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kLook);
    }
    return true;
}

bool UiBridge::wait_for_page(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_impl->dispatch_mutex);
    m_impl->dispatch_changed.wait_for(lock, timeout,
                                      [this] { return m_impl->open_pages > 0 || m_impl->stop_requested; });
    return m_impl->open_pages > 0 && !m_impl->stop_requested;
}

void UiBridge::serve() {
    Impl& impl = *m_impl;
    {
        std::lock_guard lock(impl.dispatch_mutex);
        if (impl.state != Impl::State::Idle || impl.stop_requested) {
            return;
        }
        impl.state = Impl::State::Serving;
    }

    // 1. The network thread owns every socket; this thread only runs tasks.
    auto work = asio::make_work_guard(impl.io);
    asio::post(impl.io, [&impl] {
        impl.accept();
        impl.wait_for_delay();
    });
    std::thread network([&impl] {
        try {
            impl.io.run();
        } catch (...) {
            // A failure on the network thread ends serving; serve() rethrows it.
            {
                std::lock_guard lock(impl.dispatch_mutex);
                impl.network_failure = std::current_exception();
                impl.stop_requested = true;
            }
            impl.dispatch_changed.notify_all();
        }
    });

    // 2. Operations and close callbacks, one at a time, until stop().
    std::exception_ptr failure;
    while (true) {
        std::function<void()> task;
        {
            std::unique_lock lock(impl.dispatch_mutex);
            impl.dispatch_changed.wait(lock, [&impl] { return impl.stop_requested || !impl.tasks.empty(); });
            if (impl.stop_requested) {
                break;
            }
            task = std::move(impl.tasks.front());
            impl.tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // Only the close callback can throw here; operations answer with
            // their failure instead.
            failure = std::current_exception();
            break;
        }
    }

    // 3. Refuse new messages, close every connection, and let the network
    // thread run out of work.
    {
        std::lock_guard lock(impl.outbox_mutex);
        impl.outbox_closed = true;
        impl.outbox.clear();
    }
    asio::post(impl.io, [&impl] { impl.shut_down_network(); });
    work.reset();
    network.join();

    {
        std::lock_guard lock(impl.dispatch_mutex);
        impl.stop_requested = true;
        impl.tasks.clear();
        impl.state = Impl::State::Done;
        if (!failure) {
            failure = impl.network_failure;
        }
        // Under the lock: once it is released, the destructor may free `impl`.
        impl.dispatch_changed.notify_all();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void UiBridge::stop() {
    {
        std::lock_guard lock(m_impl->dispatch_mutex);
        m_impl->stop_requested = true;
    }
    m_impl->dispatch_changed.notify_all();
}

}  // namespace tolvane::bridge
