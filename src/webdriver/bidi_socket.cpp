#include "webdriver/devtools_socket.h"

#include <chrono>
#include <optional>
#include <system_error>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/sockets.h"
#include "webdriver/error.h"
#include "webdriver/wire.h"

namespace tolvane::webdriver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct DevToolsSocket::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket{io};
    beast::flat_buffer buffer;
    std::string url;
    double timeout_seconds = 0;
    int last_id = 0;
};

namespace {

core::Json parse_message(const beast::flat_buffer& buffer) {
    return core::Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
}

}  // namespace

std::vector<DevToolsTarget> devtools_targets(const std::string& debugger_address) {
    const HttpReply reply = http_request("GET", "http://" + debugger_address + "/json/list", "", 5.0);
    const core::Json list = core::Json::parse(reply.body, nullptr, false);
    if (!list.is_array()) {
        throw Error("unknown error", "no DevTools target list at " + debugger_address);
    }
    std::vector<DevToolsTarget> targets;
    for (const auto& item : list) {
        if (item.is_object() && item.contains("webSocketDebuggerUrl") && item["webSocketDebuggerUrl"].is_string()) {
            targets.push_back({item.value("type", ""), item.value("url", ""), item["webSocketDebuggerUrl"]});
        }
    }
    return targets;
}

DevToolsSocket::DevToolsSocket(const std::string& socket_url, double timeout_seconds)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->url = socket_url;
    m_impl->timeout_seconds = timeout_seconds;

    // 1. "ws://host:port/devtools/<kind>/<id>"
    const std::string scheme = "ws://";
    if (!socket_url.starts_with(scheme)) {
        throw Error("unknown error", "unexpected DevTools socket URL " + socket_url);
    }
    const auto slash = socket_url.find('/', scheme.size());
    const std::string authority = socket_url.substr(scheme.size(), slash - scheme.size());
    const std::string target = slash == std::string::npos ? "/" : socket_url.substr(slash);
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

    // 2. Connect and hand-shake. Beast sends no Origin header, which is what
    // Chromium needs to accept a DevTools client it was not told of.
    tcp::endpoint endpoint;
    try {
        tcp::resolver resolver(m_impl->io);
        endpoint = *resolver.resolve(host, port).begin();
    } catch (const beast::system_error& e) {
        throw Error("unknown error", "DevTools socket " + socket_url + ": " + e.what());
    }
    // Kept from children from its creation, like every socket of the program.
    platform::NativeSocket socket = 0;
    try {
        socket = platform::open_socket(endpoint.protocol().family(), endpoint.protocol().type(),
                                       endpoint.protocol().protocol());
    } catch (const std::system_error& e) {
        throw Error("unknown error", "DevTools socket: " + e.code().message());
    }
    beast::get_lowest_layer(m_impl->socket).socket().assign(endpoint.protocol(), socket);
    beast::error_code failure;
    beast::get_lowest_layer(m_impl->socket).async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) {
            failure = ec;
            return;
        }
        m_impl->socket.async_handshake(authority, target, [&](beast::error_code handshake) { failure = handshake; });
    });
    finish("the DevTools socket " + socket_url);
    if (failure) {
        throw Error("unknown error", "DevTools socket " + socket_url + ": " + failure.message());
    }
    m_impl->socket.text(true);
}

DevToolsSocket::~DevToolsSocket() = default;

void DevToolsSocket::finish(const std::string& what) {
    m_impl->io.restart();
    m_impl->io.run_for(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(m_impl->timeout_seconds)));
    if (m_impl->io.stopped()) {
        return;
    }
    // Cut the work short; its handlers still run, with an error, and must
    // have run before the values they write go away.
    beast::error_code ignored;
    beast::get_lowest_layer(m_impl->socket).socket().close(ignored);
    m_impl->io.run();
    throw Error("timeout", what + " did not answer within " + std::to_string(m_impl->timeout_seconds) + " s");
}

core::Json DevToolsSocket::call(const std::string& method, const core::Json& params) {
    const int id = ++m_impl->last_id;
    const std::string request = core::Json{{"id", id}, {"method", method}, {"params", params}}.dump();
    std::optional<core::Json> answer;
    beast::error_code failure;
    std::function<void()> read_answer = [&] {
        m_impl->buffer.clear();
        m_impl->socket.async_read(m_impl->buffer, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec;
                return;
            }
            core::Json message = parse_message(m_impl->buffer);
            if (message.is_object() && message.contains("id") && message["id"].is_number_integer() &&
                message["id"].get<int>() == id) {
                answer = std::move(message);
                return;
            }
            read_answer();  // an event, or an answer to an earlier command
        });
    };
    m_impl->socket.async_write(asio::buffer(request), [&](beast::error_code ec, std::size_t) {
        if (ec) {
            failure = ec;
            return;
        }
        read_answer();
    });
    finish(method);
    if (!answer) {
        throw Error("unknown error", method + " over " + m_impl->url + ": " + failure.message());
    }
    if (answer->contains("error")) {
        throw Error("unknown error", method + ": " + (*answer)["error"].dump());
    }
    return answer->value("result", core::Json::object());
}

void DevToolsSocket::read_events(const std::function<void(const core::Json& event)>& on_event) {
    std::function<void()> read_next = [&] {
        m_impl->buffer.clear();
        m_impl->socket.async_read(m_impl->buffer, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                return;  // closed by us or by the browser
            }
            const core::Json message = parse_message(m_impl->buffer);
            if (message.is_object() && message.contains("method") && message["method"].is_string()) {
                on_event({{"method", message["method"]}, {"params", message.value("params", core::Json::object())}});
            }
            read_next();
        });
    };
    read_next();
    m_impl->io.restart();
    m_impl->io.run();
}

void DevToolsSocket::close() {
    // The socket belongs to the thread that runs its work: closed there.
    asio::post(m_impl->io, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(m_impl->socket).socket().close(ignored);
    });
}

}  // namespace tolvane::webdriver
