// The DevTools event channel: one WebSocket to the page target of a running
// Chrome, with the Network domain enabled, whose events are handed to the
// listeners registered for their method on a thread of the channel's own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "webdriver/driver_handle.h"

namespace tolvane::webdriver {

class DevToolsSocket;

class DevToolsChannel {
public:
    // `debugger_address` is "host:port" as chromedriver reports it. Returns
    // once the Network domain is enabled. Throws Error on any failure.
    explicit DevToolsChannel(const std::string& debugger_address);
    ~DevToolsChannel();  // closes

    DevToolsChannel(const DevToolsChannel&) = delete;
    DevToolsChannel& operator=(const DevToolsChannel&) = delete;

    void add_listener(const std::string& method, DevToolsListener listener);
    // Safe from inside a listener: no listener is called after this returns,
    // the rest of the current event's listeners included.
    void remove_listeners();
    // Closes the socket and joins the event thread; again does nothing. Must
    // not be called from a listener.
    void close();

private:
    void dispatch(const core::Json& event);

    std::unique_ptr<DevToolsSocket> m_socket;
    bool m_closed = false;
    std::mutex m_mutex;
    std::multimap<std::string, DevToolsListener> m_listeners;
    // Bumped by every remove_listeners, so a dispatch under way sees it.
    unsigned long m_generation = 0;
    std::thread m_thread;
};

}  // namespace tolvane::webdriver
