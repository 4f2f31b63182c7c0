#include "webdriver/devtools_channel.h"

#include <string>

#include "webdriver/devtools_socket.h"
#include "webdriver/error.h"

namespace tolvane::webdriver {

namespace {

constexpr double kCommandTimeout = 30.0;

// The socket URL of the first page target.
std::string page_socket_url(const std::string& debugger_address) {
    for (const auto& target : devtools_targets(debugger_address)) {
        if (target.type == "page") {
            return target.socket_url;
        }
    }
    throw Error("unknown error", "no DevTools page target at " + debugger_address);
}

}  // namespace

DevToolsChannel::DevToolsChannel(const std::string& debugger_address)
    : m_socket(std::make_unique<DevToolsSocket>(page_socket_url(debugger_address), kCommandTimeout)) {
    // Network enabled before the constructor returns, so that every request
    // after it is reported.
    // https://chromedevtools.github.io/devtools-protocol/tot/Network/#method-enable
    m_socket->call("Network.enable");

    // From here on the event thread owns the socket.
    m_thread = std::thread([this] { m_socket->read_events([this](const core::Json& event) { dispatch(event); }); });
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

void DevToolsChannel::dispatch(const core::Json& event) {
    std::vector<DevToolsListener> listeners;
    unsigned long generation = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto [first, last] = m_listeners.equal_range(event["method"].get<std::string>());
        for (auto it = first; it != last; ++it) {
            listeners.push_back(it->second);
        }
        generation = m_generation;
    }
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
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_socket->close();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace tolvane::webdriver
