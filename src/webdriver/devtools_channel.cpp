#include "webdriver/devtools_channel.h"

#include <string>
#include <vector>

#include "webdriver/bidi_socket.h"
#include "webdriver/error.h"

namespace tolvane::webdriver {

namespace {

constexpr double kConnectTimeout = 30.0;
constexpr double kSubscribeTimeout = 30.0;
// ChromeDriver names the DevTools events it relays, and the command that
// carries DevTools commands, with this prefix.
constexpr std::string_view kRelayPrefix = "goog:cdp.";

}  // namespace

DevToolsChannel::DevToolsChannel(const std::string& bidi_url)
    : m_socket(std::make_unique<BidiSocket>(bidi_url, kConnectTimeout,
                                            [this](const core::Json& event) { dispatch(event); })) {}

DevToolsChannel::~DevToolsChannel() {
    close();
}

void DevToolsChannel::add_listener(const std::string& method, DevToolsListener listener) {
    {
        std::lock_guard lock(m_mutex);
        m_listeners.emplace(method, std::move(listener));
    }
    std::lock_guard lock(m_subscribe_mutex);
    if (m_subscribed.contains(method)) {
        return;
    }
    // The relayed event is subscribed to by its full name: a whole domain
    // ("goog:cdp.Network") is accepted but delivers nothing. Subscribed
    // before this returns, so that every event after it is reported.
    // https://w3c.github.io/webdriver-bidi/#command-session-subscribe
    m_socket->call("session.subscribe", {{"events", core::Json::array({std::string(kRelayPrefix) + method})}},
                   kSubscribeTimeout);
    m_subscribed.insert(method);
}

void DevToolsChannel::remove_listeners() {
    std::lock_guard lock(m_mutex);
    m_listeners.clear();
    ++m_generation;
}

core::Json DevToolsChannel::send_command(const std::string& method, const core::Json& params,
                                         const std::string& session, double timeout_seconds) {
    core::Json command = {{"method", method}, {"params", params}};
    if (!session.empty()) {
        command["session"] = session;
    }
    return m_socket->call(std::string(kRelayPrefix) + "sendCommand", command, timeout_seconds)
        .value("result", core::Json::object());
}

void DevToolsChannel::dispatch(const core::Json& event) {
    // {"method": "goog:cdp.Network.requestWillBeSent", "params": {"event":
    // "Network.requestWillBeSent", "params": {...}, "session": ...}} reaches
    // the listeners as the DevTools event it carries.
    const std::string& relayed = event["method"].get_ref<const std::string&>();
    if (!relayed.starts_with(kRelayPrefix) || !event["params"].is_object()) {
        return;
    }
    const std::string method = relayed.substr(kRelayPrefix.size());
    const core::Json message = {{"method", method}, {"params", event["params"].value("params", core::Json::object())}};
    std::vector<DevToolsListener> listeners;
    unsigned long generation = 0;
    {
        std::lock_guard lock(m_mutex);
        const auto [first, last] = m_listeners.equal_range(method);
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
            listener(message);
        } catch (...) {
            // A failing listener must not end the channel for the others; its
            // owner reports its own failures.
        }
    }
}

void DevToolsChannel::close() {
    m_socket->close();
}

}  // namespace tolvane::webdriver
