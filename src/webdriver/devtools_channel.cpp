#include "webdriver/devtools_channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "webdriver/error.h"
#include "webdriver/wire.h"

namespace tolvane::webdriver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct DevToolsChannel::Impl {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket{io};
    beast::flat_buffer buffer;
    bool closed = false;
};

namespace {

// The WebSocket URL of the first page target, from /json/list.
// https://chromedevtools.github.io/devtools-protocol/#endpoints
std::string page_socket_url(const std::string& debugger_address) {
    const HttpReply reply = http_request("GET", "http://" + debugger_address + "/json/list", "", 5.0);
    const core::Json targets = core::Json::parse(reply.body, nullptr, false);
    if (targets.is_array()) {
        for (const auto& target : targets) {
            if (target.value("type", "") == "page" && target.contains("webSocketDebuggerUrl")) {
                return target["webSocketDebuggerUrl"].get<std::string>();
            }
        }
    }
    throw Error("unknown error", "no DevTools page target at " + debugger_address);
}

}  // namespace

DevToolsChannel::DevToolsChannel(const std::string& debugger_address) : m_impl(std::make_unique<Impl>()) {
    // 1. Find the page target's socket: "ws://host:port/devtools/page/<id>".
    const std::string url = page_socket_url(debugger_address);
    const std::string scheme = "ws://";
    if (!url.starts_with(scheme)) {
        throw Error("unknown error", "unexpected DevTools socket URL " + url);
    }
    const auto slash = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), slash - scheme.size());
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    const auto colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);

    try {
        // 2. Connect and hand-shake. Beast sends no Origin header, which is
        // what Chromium needs to accept a DevTools client it was not told of.
        tcp::resolver resolver(m_impl->io);
        const tcp::endpoint endpoint = *resolver.resolve(host, port).begin();
        // Close-on-exec from its creation, like every socket of the program.
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            throw Error("unknown error", std::string("DevTools socket: ") + std::strerror(errno));
        }
        beast::get_lowest_layer(m_impl->socket).socket().assign(endpoint.protocol(), fd);
        beast::get_lowest_layer(m_impl->socket).connect(endpoint);
        m_impl->socket.handshake(authority, target);

        // 3. Enable the Network domain and wait for its answer, so that every
        // request after the constructor returns is reported.
        // https://chromedevtools.github.io/devtools-protocol/tot/Network/#method-enable
        m_impl->socket.text(true);
        m_impl->socket.write(asio::buffer(core::Json{{"id", 1}, {"method", "Network.enable"}}.dump()));
        while (true) {
            m_impl->buffer.clear();
            m_impl->socket.read(m_impl->buffer);
            const core::Json message =
                core::Json::parse(beast::buffers_to_string(m_impl->buffer.data()), nullptr, false);
            if (message.is_object() && message.value("id", 0) == 1) {
                if (message.contains("error")) {
                    throw Error("unknown error", "Network.enable: " + message["error"].dump());
                }
                break;
            }
        }
    } catch (const beast::system_error& e) {
        throw Error("unknown error", "DevTools socket " + url + ": " + e.what());
    }

    // 4. From here on the event thread owns the socket.
    m_thread = std::thread([this] {
        std::function<void()> read_next;
        read_next = [this, &read_next] {
            m_impl->buffer.clear();
            m_impl->socket.async_read(m_impl->buffer, [this, &read_next](beast::error_code ec, std::size_t) {
                if (ec) {
                    return;  // closed by us or by the browser
                }
                const core::Json message =
                    core::Json::parse(beast::buffers_to_string(m_impl->buffer.data()), nullptr, false);
                if (message.is_object() && message.contains("method")) {
                    dispatch(message);
                }
                read_next();
            });
        };
        read_next();
        m_impl->io.run();
    });
}

DevToolsChannel::~DevToolsChannel() {
    close();
}

void DevToolsChannel::add_listener(const std::string& method, DevToolsListener listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.emplace(method, std::move(listener));
}

void DevToolsChannel::remove_listeners() {
    std::lock_guard lock(m_mutex);
    m_listeners.clear();
    ++m_generation;
}

void DevToolsChannel::dispatch(const core::Json& message) {
    std::vector<DevToolsListener> listeners;
    unsigned long generation = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto [first, last] = m_listeners.equal_range(message["method"].get<std::string>());
        for (auto it = first; it != last; ++it) {
            listeners.push_back(it->second);
        }
        generation = m_generation;
    }
    const core::Json event = {{"method", message["method"]}, {"params", message.value("params", core::Json::object())}};
    for (const auto& listener : listeners) {
        {
            std::lock_guard lock(m_mutex);
            if (m_generation != generation) {
                return;
            }
        }
        try {
            listener(event);
        } catch (...) {
            // A failing listener must not end the channel for the others; its
            // owner reports its own failures.
        }
    }
}

void DevToolsChannel::close() {
    if (!m_impl || m_impl->closed) {
        return;
    }
    m_impl->closed = true;
    // The socket belongs to the event thread: close it there.
    asio::post(m_impl->io, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(m_impl->socket).socket().close(ignored);
    });
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace tolvane::webdriver
