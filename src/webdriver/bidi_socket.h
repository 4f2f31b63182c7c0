// One WebSocket straight to a DevTools target of a running Chrome (a page, an
// extension's service worker): commands sent one at a time, each answered
// before the next, and then, when wanted, the target's events read until the
// socket closes. What goes over it passes through no other process.
// https://chromedevtools.github.io/devtools-protocol/
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace tolvane::webdriver {

// A target as http://<debugger address>/json/list reports it.
// https://chromedevtools.github.io/devtools-protocol/#endpoints
struct DevToolsTarget {
    std::string type;  // "page", "service_worker", ...
    std::string url;
    std::string socket_url;  // "ws://host:port/devtools/page/<id>"
};

// The targets of the browser at `debugger_address` ("host:port") that offer
// a socket. Throws Error when the list cannot be read.
std::vector<DevToolsTarget> devtools_targets(const std::string& debugger_address);

class DevToolsSocket {
public:
    // Connects to `socket_url`. Every later call() waits at most
    // `timeout_seconds` for its answer. Throws Error on any failure.
    DevToolsSocket(const std::string& socket_url, double timeout_seconds);
    ~DevToolsSocket();

    DevToolsSocket(const DevToolsSocket&) = delete;
    DevToolsSocket& operator=(const DevToolsSocket&) = delete;

    // Sends one command and returns the `result` of its answer; events that
    // arrive before the answer are dropped. Throws Error when the target
    // answers with an error, the socket fails, or no answer comes in time
    // (the socket is closed then).
    core::Json call(const std::string& method, const core::Json& params = core::Json::object());

    // Hands every event ({"method": ..., "params": ...}) to `on_event` on the
    // calling thread until the socket closes, by close() or by the browser.
    // No call() after this.
    void read_events(const std::function<void(const core::Json& event)>& on_event);

    // Closes the socket, which ends read_events; safe from any thread.
    void close();

private:
    struct Impl;
    // Runs the socket's pending work to its end; throws Error "timeout" when
    // it takes longer than the timeout, after closing the socket.
    void finish(const std::string& what);

    std::unique_ptr<Impl> m_impl;
};

}  // namespace tolvane::webdriver
