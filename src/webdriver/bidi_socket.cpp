#include "webdriver/bidi_socket.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/sockets.h"
#include "webdriver/error.h"

namespace tolvane::webdriver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

std::chrono::nanoseconds as_duration(double seconds) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

// Everything but the pending answers belongs to the socket's thread once the
// constructor has returned.
struct BidiSocket::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> stream{io};
    beast::flat_buffer buffer;
    std::deque<std::string> outgoing;
    std::string url;
    EventHandler on_event;
    std::thread thread;
    std::atomic<long long> last_id{0};

    std::mutex mutex;
    bool closed = false;  // guarded by mutex, like the answers waited for
    std::map<long long, std::shared_ptr<std::promise<core::Json>>> waiting;

    void read_next() {
        buffer.clear();
        stream.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec) {
                fail("the BiDi socket " + url + " closed: " + ec.message());
                return;
            }
            handle(core::Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false));
            read_next();
        });
    }

    void write_next() {
        stream.async_write(asio::buffer(outgoing.front()), [this](beast::error_code ec, std::size_t) {
            if (ec) {
                fail("writing to the BiDi socket " + url + ": " + ec.message());
                return;
            }
            outgoing.pop_front();
            if (!outgoing.empty()) {
                write_next();
            }
        });
    }

    // https://w3c.github.io/webdriver-bidi/#handle-an-incoming-message: an
    // answer carries the id of its command, an event its method.
    void handle(const core::Json& message) {
        if (!message.is_object()) {
            return;
        }
        if (message.value("type", "") == "event" && message.contains("method") && message["method"].is_string()) {
            try {
                on_event({{"method", message["method"]}, {"params", message.value("params", core::Json::object())}});
            } catch (...) {
                // The handler's owner reports its own failures; the socket
                // goes on for the commands.
            }
            return;
        }
        const auto id = message.find("id");
        if (id == message.end() || !id->is_number_integer()) {
            return;  // an error about a message that had no readable id
        }
        std::lock_guard lock(mutex);
        if (const auto it = waiting.find(id->get<long long>()); it != waiting.end()) {
            it->second->set_value(message);
            waiting.erase(it);
        }
    }

    void fail(const std::string& why) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
        std::lock_guard lock(mutex);
        closed = true;
        for (auto& [id, answer] : waiting) {
            answer->set_exception(std::make_exception_ptr(Error("unknown error", why)));
        }
        waiting.clear();
    }
};

BidiSocket::BidiSocket(const std::string& socket_url, double connect_timeout_seconds, EventHandler on_event)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->url = socket_url;
    m_impl->on_event = std::move(on_event);

    // 1. "ws://host:port/session/<id>"
    const std::string scheme = "ws://";
    if (!socket_url.starts_with(scheme)) {
        throw Error("unknown error", "unexpected BiDi socket URL " + socket_url);
    }
    const auto slash = socket_url.find('/', scheme.size());
    const std::string authority = socket_url.substr(scheme.size(), slash - scheme.size());
    const std::string target = slash == std::string::npos ? "/" : socket_url.substr(slash);
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

    // 2. Connect and hand-shake. Beast sends no Origin header, so the
    // driver's check of allowed origins does not apply.
    tcp::endpoint endpoint;
    try {
        tcp::resolver resolver(m_impl->io);
        endpoint = *resolver.resolve(host, port).begin();
    } catch (const beast::system_error& e) {
        throw Error("unknown error", "BiDi socket " + socket_url + ": " + e.what());
    }
    // Kept from children from its creation, like every socket of the program.
    platform::NativeSocket socket = 0;
    try {
        socket = platform::open_socket(endpoint.protocol().family(), endpoint.protocol().type(),
                                       endpoint.protocol().protocol());
    } catch (const std::system_error& e) {
        throw Error("unknown error", "BiDi socket: " + e.code().message());
    }
    auto& lowest = beast::get_lowest_layer(m_impl->stream);
    lowest.socket().assign(endpoint.protocol(), socket);
    beast::error_code failure = asio::error::timed_out;
    lowest.async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) {
            failure = ec;
            return;
        }
        m_impl->stream.async_handshake(authority, target, [&](beast::error_code handshake) { failure = handshake; });
    });
    m_impl->io.run_for(as_duration(connect_timeout_seconds));
    if (!m_impl->io.stopped()) {
        // Cut short; the handlers still run, with an error, and must have run
        // before the values they write go away.
        beast::error_code ignored;
        lowest.socket().close(ignored);
        m_impl->io.run();
        throw Error("timeout", "the BiDi socket " + socket_url + " did not answer within " +
                                   std::to_string(connect_timeout_seconds) + " s");
    }
    if (failure) {
        throw Error("unknown error", "BiDi socket " + socket_url + ": " + failure.message());
    }
    m_impl->stream.text(true);

    // 3. From here on the socket's thread owns the stream.
    m_impl->io.restart();
    m_impl->read_next();
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

BidiSocket::~BidiSocket() {
    close();
}

// https://w3c.github.io/webdriver-bidi/#protocol-definition: a command is
// {"id", "method", "params"}; its answer {"type": "success", "id", "result"}
// or {"type": "error", "id", "error", "message"}.
core::Json BidiSocket::call(const std::string& method, const core::Json& params, double timeout_seconds) {
    const long long id = ++m_impl->last_id;
    auto answer = std::make_shared<std::promise<core::Json>>();
    auto future = answer->get_future();
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->closed) {
            throw Error("unknown error", method + ": the BiDi socket " + m_impl->url + " is closed");
        }
        m_impl->waiting.emplace(id, answer);
    }
    asio::post(m_impl->io, [impl = m_impl.get(),
                            text = core::Json{{"id", id}, {"method", method}, {"params", params}}.dump()]() mutable {
        impl->outgoing.push_back(std::move(text));
        if (impl->outgoing.size() == 1) {
            impl->write_next();
        }
    });
    if (future.wait_for(as_duration(timeout_seconds)) != std::future_status::ready) {
        std::lock_guard lock(m_impl->mutex);
        m_impl->waiting.erase(id);
        // Answered in the meantime after all: the answer is taken.
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            throw Error("timeout", method + " did not answer within " + std::to_string(timeout_seconds) + " s");
        }
    }
    const core::Json message = future.get();
    if (message.value("type", "") == "error") {
        throw Error(message.value("error", "unknown error"), method + ": " + message.value("message", ""));
    }
    return message.value("result", core::Json::object());
}

void BidiSocket::close() {
    if (!m_impl->thread.joinable()) {
        return;
    }
    // The stream belongs to the socket's thread: closed there, which ends its
    // reading and with it the thread.
    asio::post(m_impl->io, [impl = m_impl.get()] { impl->fail("the BiDi socket " + impl->url + " was closed"); });
    m_impl->thread.join();
}

}  // namespace tolvane::webdriver
