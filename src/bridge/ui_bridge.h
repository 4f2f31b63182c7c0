// The UI bridge: a local HTTP server for the control panel's web folder, and
// one WebSocket per open page over which the page calls the program's exposed
// operations by name and the program calls the page's functions. It listens on
// 127.0.0.1 only and answers only requests that its own pages can make: the
// page files to anyone who names the bridge's own host, the WebSocket only to
// a page of its own origin that also carries the bridge's secret of this run,
// which only whoever started the program can know.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tolvane::bridge {

// The WebSocket's path. A page connects to
// "/bridge?page=<its name>&token=<the bridge's token>".
inline constexpr std::string_view kSocketPath = "/bridge";

// Where another start of the program asks for the window: a POST with
// "Authorization: Bearer <the bridge's token>". The reply is 200 with
// "shown" or "not shown", and 403 without the token.
inline constexpr std::string_view kShowPath = "/show";

// Runs with the JSON array of the call's positional arguments, whose length
// has been checked against the operation's arity. Its result is the reply; an
// exception it throws becomes an error reply carrying the exception's message.
using Operation = std::function<core::Json(const core::Json& args)>;

// `page` is the closing connection's page name; `still_open` the names of the
// page connections still open, in the order they connected.
using CloseCallback = std::function<void(const std::string& page, const std::vector<std::string>& still_open)>;

// Brings the page's window to the front; true when it did.
using ShowCallback = std::function<bool()>;

struct BridgeOptions {
    // A relative folder is taken from the current working folder when the
    // bridge is made.
    std::filesystem::path web_folder;
    // 0 lets the system pick a free port; port() tells which.
    std::uint16_t port = 0;
    // A bigger message from a page closes that page's connection.
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    // A page that stops reading is disconnected once more than this waits for
    // it; a single message of any size is still sent.
    std::size_t max_queued_bytes = 64 * 1024 * 1024;
};

class UiBridge {
public:
    // Binds 127.0.0.1 at once, so port() is known before serve(). Throws Error
    // when the web folder is not a folder or the port cannot be bound.
    explicit UiBridge(BridgeOptions options);
    // Stops, and waits for a serve() on another thread to return.
    ~UiBridge();

    UiBridge(const UiBridge&) = delete;
    UiBridge& operator=(const UiBridge&) = delete;

    std::uint16_t port() const;

    // The secret of this bridge, made when it is: 32 random bytes as 64
    // lower-case hexadecimal digits. An upgrade to the WebSocket whose target
    // does not carry it as `token` is refused with 403 and reaches nothing.
    // Hand it only to the page's own window, never on a command line, which
    // every local account can read.
    const std::string& token() const;

    // Adds an operation to the dispatch table; a page calls it with exactly
    // `arity` arguments. Throws Error when `name` is already taken. Safe from
    // any thread, an operation included.
    void expose(const std::string& name, std::size_t arity, Operation operation);

    // Replaces the close callback. It runs on the thread of serve().
    void on_close(CloseCallback callback);

    // Replaces what answers a request for the window at kShowPath that
    // carries the token. It runs on the thread of serve(), like an operation;
    // without one, or when it throws, the answer is "not shown".
    void on_show(ShowCallback callback);

    // Sends a call of the page function `function` to every open page
    // connection and returns at once: it never waits for a page, and wakes no
    // other thread. Calls leave together 5 ms after the first of them, or with
    // the next reply to the page, whichever comes first. Calls made on one
    // thread arrive in that thread's order. A call made while no page is
    // connected, or after stop(), is dropped. Throws Error when `args` is not
    // an array. Safe from any thread.
    void call_page(const std::string& function, core::Json args = core::Json::array());

    // Waits until every message made so far (page calls, replies) has been
    // handed to the system for sending, for at most `timeout`; true when all
    // have. For an exit that must not outrun its last word to the page. Safe
    // from any thread, an operation included: the bridge sends on a thread of
    // its own.
    bool flush(std::chrono::milliseconds timeout);

    // Waits until a page is connected, for at most `timeout`; true when one
    // is. A page that reloads connects again within a moment of closing, so
    // the close callback can tell a reload from a closed window. Returns at
    // once after stop(). Safe from any thread, the close callback included.
    bool wait_for_page(std::chrono::milliseconds timeout);

    // Serves until stop(). The exposed operations and the close callback run
    // here, on the calling thread, one at a time in arrival order; page calls
    // that an operation makes do not wait for this thread. An exception thrown
    // by the close callback ends serving and is rethrown here. A second call,
    // or a call after stop(), returns at once.
    void serve();

    // Ends serve() after the operation or callback under way, closing every
    // connection; no operation or callback starts after it. Safe from any
    // thread, an operation and the close callback included.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tolvane::bridge
