// One WebSocket to the WebDriver BiDi endpoint of a ChromeDriver session: the
// commands of any thread sent over it, each waiting for its own answer, and
// the events the session subscribed to handed to one handler on the socket's
// own thread. ChromeDriver relays DevTools commands and events over it, so the
// browser needs no DevTools port of its own.
// https://w3c.github.io/webdriver-bidi/#transport
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/json.h"

namespace tolvane::webdriver {

class BidiSocket {
public:
    // Receives one event: {"method": ..., "params": {...}}.
    using EventHandler = std::function<void(const core::Json& event)>;

    // Connects to `socket_url` ("ws://host:port/session/<id>", the session's
    // webSocketUrl capability) within `connect_timeout_seconds`; from then on
    // every event goes to `on_event`, on the socket's thread. Throws Error on
    // any failure.
    BidiSocket(const std::string& socket_url, double connect_timeout_seconds, EventHandler on_event);
    ~BidiSocket();  // closes

    BidiSocket(const BidiSocket&) = delete;
    BidiSocket& operator=(const BidiSocket&) = delete;

    // Sends one command and returns the `result` of its answer. Safe from any
    // thread but the socket's own (an event handler): the handler would wait
    // for an answer that only its own thread can read. Throws Error with the
    // answer's error code when the command fails, "timeout" when no answer
    // comes within `timeout_seconds`, and "unknown error" once the socket is
    // closed.
    core::Json call(const std::string& method, const core::Json& params, double timeout_seconds);

    // Closes the socket and joins its thread; calls under way fail. Again does
    // nothing. Must not be called from an event handler.
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tolvane::webdriver
