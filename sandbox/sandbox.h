// The sandbox plays, on loopback, every outside service Tolvane talks to, so
// tests, benchmarks and the demo never leave the machine. Today it plays the
// marketplace's JSON endpoints; a test drives it through this class in-process
// or through its /_control/ endpoints over HTTP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/json.h"

namespace tolvane::sandbox {

using core::Json;

// How the marketplace endpoints misbehave, for failure tests.
enum class FaultMode {
    None,
    Status500,  // status 500 with a plain-text body
    NotJson,    // status 200 with an HTML body
    Slow,       // the reply is held back for `delay_seconds`
    Drop,       // the connection is closed without a reply
    Oversized,  // status 200 with a body of `size_bytes` bytes
};

struct Fault {
    FaultMode mode = FaultMode::None;
    // How many marketplace requests it hits; negative means until cleared.
    int count = -1;
    double delay_seconds = 5.0;
    std::uint64_t size_bytes = 64ull * 1024 * 1024;
};

class Sandbox {
public:
    // `scenario`: {"user_id": ..., "bid_applied": true, "orders": [{"order": {...},
    // "appear_at": s, "disappear_at": s, "applied": bool}, ...]} with times in
    // seconds since start(); absent keys take defaults (user id 48213, every
    // order listed from the start until removed, bids applied).
    explicit Sandbox(Json scenario = Json::object());
    ~Sandbox();  // stops

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Binds and starts serving; port 0 picks a free one. Returns the bound port.
    std::uint16_t start(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
    // Closes the listener and every open connection, and joins the server's threads.
    void stop();
    std::uint16_t port() const;

    // Adds one scenario entry (same shape as an element of "orders") while running.
    void add_order(Json entry);
    void remove_order(const Json& id);
    void set_fault(Fault fault);

    // Every bid received, in arrival order: {"order", "has_resources_access",
    // "reason", "bid", "fields": [[name, value], ...], "received_at": s, "applied": bool}.
    Json bids() const;
    // Every marketplace request received, in arrival order: {"method", "target",
    // "headers": {name: value}, "fields": [[name, value], ...], "received_at": s,
    // "replied_at": s}. Times are seconds on the sandbox's steady clock.
    Json requests() const;
    // Forgets the recorded bids and requests.
    void clear_records();
    // Seconds on the clock that "received_at" and "replied_at" use.
    double now() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace tolvane::sandbox
