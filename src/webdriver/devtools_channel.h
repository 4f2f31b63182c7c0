// The DevTools channel of a ChromeDriver session, carried by the session's
// WebDriver BiDi socket, so that the browser keeps no DevTools port that
// another account on the machine could reach: DevTools commands to the
// browser or to a target attached to it, and the DevTools events that
// listeners are registered for, handed to them on the socket's own thread.
// https://chromedevtools.github.io/devtools-protocol/
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/json.h"
#include "webdriver/driver_handle.h"

namespace tolvane::webdriver {

class BidiSocket;

class DevToolsChannel {
public:
    // `bidi_url` is the session's webSocketUrl as chromedriver reports it.
    // Throws Error when it cannot be reached.
    explicit DevToolsChannel(const std::string& bidi_url);
    ~DevToolsChannel();  // closes

    DevToolsChannel(const DevToolsChannel&) = delete;
    DevToolsChannel& operator=(const DevToolsChannel&) = delete;

    // Every event named `method` ("Network.requestWillBeSent") that the
    // browser sends once this returns goes to `listener`. Throws Error when
    // the browser refuses the subscription. Not from a listener.
    void add_listener(const std::string& method, DevToolsListener listener);
    // Safe from inside a listener: no listener is called after this returns,
    // the rest of the current event's listeners included.
    void remove_listeners();

    // Sends the DevTools command `method` to the browser or, when `session`
    // is not empty, to the target of that session (Target.attachToTarget with
    // "flatten"), and returns its result. Throws Error when it fails or takes
    // longer than `timeout_seconds`. Not from a listener.
    core::Json send_command(const std::string& method, const core::Json& params, const std::string& session,
                            double timeout_seconds);

    // Closes the socket and joins its thread; again does nothing. Must not be
    // called from a listener.
    void close();

private:
    void dispatch(const core::Json& event);

    std::mutex m_mutex;
    std::multimap<std::string, DevToolsListener> m_listeners;
    std::set<std::string> m_subscribed;  // guarded by m_subscribe_mutex
    std::mutex m_subscribe_mutex;
    // Bumped by every remove_listeners, so a dispatch under way sees it.
    unsigned long m_generation = 0;
    // Last, so that it is closed before the listeners go.
    std::unique_ptr<BidiSocket> m_socket;
};

}  // namespace tolvane::webdriver
