// The sandbox plays, on loopback, every outside service Tolvane talks to, so
// tests, benchmarks and the demo never leave the machine: the marketplace's
// back-office with its login side, the IP echo, the geolocation service and
// the update service. A
// test drives it through this class in-process or through its /_control/
// endpoints over HTTP.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tolvane::sandbox {

using core::Json;

// How the marketplace endpoints misbehave, for failure tests.
enum class FaultMode {
    None,
    Status500,  // status 500 with a plain-text body
    Status429,  // status 429 Too Many Requests with a plain-text body
    Status403,  // status 403 with a plain-text refusal, not the login page
    Status503,  // status 503 Service Unavailable with a plain-text body
    NotJson,    // status 200 with an HTML body
    Slow,       // the reply is held back for `delay_seconds`
    Drop,       // the connection is closed without a reply
    Oversized,  // status 200 with a body of `size_bytes` bytes
};

// Which marketplace endpoints a fault hits. A request to any other passes
// untouched and does not use up the fault's count.
enum class FaultEndpoint {
    All,        // the user id, the order list and the bid
    OrderList,  // POST /available_orders?ajax=listOrders
    Bid,        // POST /orders_available
};

struct Fault {
    FaultMode mode = FaultMode::None;
    // How many marketplace requests it hits; negative means until cleared.
    int count = -1;
    double delay_seconds = 5.0;
    std::uint64_t size_bytes = 64ull * 1024 * 1024;
    FaultEndpoint endpoint = FaultEndpoint::All;
    // The Retry-After header of a status fault's reply (500, 429, 403, 503), as
    // written: delta-seconds, an HTTP date or anything else. None: no header.
    std::optional<std::string> retry_after{};
};

// How the marketplace's replies differ from the shape the bot reads, as a
// marketplace that changed its pages without notice: {"rename_list_keys":
// {"orders": "items"} (keys of the order list reply), "rename_order_keys":
// {"writer_price": "price"} (keys of each listed order), "drop_fields":
// ["pages"] (left out of each order), "change_kind": ["writer_price"] (a
// number becomes its text, a text or anything else the number 7),
// "not_utf8": [order ids] (those orders' topic ends in bytes that are not
// UTF-8), "login_form": "changed" (the sign-in inputs carry other ids and
// names) or "usual"}. Each key optional; an empty object brings back the
// usual shape.
struct ReplyChange {
    std::vector<std::pair<std::string, std::string>> rename_list_keys;
    std::vector<std::pair<std::string, std::string>> rename_order_keys;
    std::vector<std::string> drop_fields;
    std::vector<std::string> change_kind;
    std::vector<Json> not_utf8;
    bool login_form_changed = false;

    // Throws std::invalid_argument when `change` does not have the shape above.
    static ReplyChange from_json(const Json& change);
};

// How the sandbox answers nothing during an outage.
enum class OutageMode {
    Refuse,  // nothing listens: every connection is refused, and the open ones end
    Shut,    // every connection is taken, its request read, and closed without a reply
};

class Sandbox {
public:
    // `scenario`: {"user_id": ..., "bid_applied": true, "orders": [{"order": {...},
    // "appear_at": s, "disappear_at": s, "applied": bool}, ...]} with times in
    // seconds since start(); absent keys take defaults (user id 48213, every
    // order listed from the start until removed, bids applied).
    //
    // The login side: "account": {"email", "password", "phone_digits" (optional;
    // non-empty asks for the digits after the password), "variant": "form"
    // (default, e-mail and password on one page) or "two_step" (the password on
    // a page of its own)}. With an account the order list page sends a
    // signed-out browser to /auth/login and the JSON endpoints answer 401
    // without the "market_session" cookie; without one, the back-office is
    // open and any sign-in succeeds. "marketplace_origin" (default
    // "http://writers.sandbox-market.com") is where the e-mail code page sends
    // the browser with its sign-in link.
    //
    // The location services: "public_ip" (what the IP echo reports; default
    // the caller's own address) and "geolocation" (the object the geolocation
    // service answers for every address, its "ip" replaced by the address
    // asked for; default a reply for London, GB).
    //
    // The update service, on its own host: "update": {"version" (any JSON
    // value, default 2.14), "updater_link" (a text or null; absent leaves the
    // key out of the version reply), "binary_down_link" (a text; absent leaves
    // it out of the binary reply), "not_json" (true: both requests answer an
    // HTML page), "files_folder" (an absolute folder whose files /files/<name>
    // serves), "drop_downloads" (true: every /files/ request loses its
    // connection), "download_seconds" (each /files/ body arrives in pieces
    // over this many seconds, default 0), "signing_key" (an Ed25519 secret key
    // of 128 hex digits, as platform::SigningKeys holds it: /files/<name>.sig
    // then answers the signature over /files/<name> made with it, unless that
    // name is served itself)}. /files/<name> takes the name with its query, so
    // a link and the same link followed by ".sig" name a file and its signature.
    //
    // "hosts": {"email_code", "ip_echo", "geolocation", "update"} names the
    // hosts of the services whose paths would collide with the marketplace's
    // (defaults auth., ip., geo. and updates.sandbox-market.com); the
    // marketplace answers on any host.
    //
    // Throws std::invalid_argument when a key has the wrong shape.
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
    // The replies' shape from now on (ReplyChange); also POST /_control/reply_change.
    void set_reply_change(ReplyChange change);
    // For `seconds` (none: until end_outage) no service of the sandbox
    // answers: a marketplace, or a network, that is down. The control routes
    // still answer during a Shut outage; a Refuse outage refuses them too.
    // Returns once the outage is in force. A new outage replaces the one before.
    void begin_outage(OutageMode mode, std::optional<double> seconds = std::nullopt);
    // Ends the outage at once. Returns once the sandbox answers again.
    void end_outage();
    // The geolocation service's reply from now on, as the scenario's
    // "geolocation"; throws std::invalid_argument unless it is an object.
    void set_geolocation(Json reply);
    // The update service's "update" object from now on, as the scenario's;
    // throws std::invalid_argument, changing nothing, when it is malformed.
    void set_update(Json update);
    // Serves `bytes` as /files/<name> of the update host, before any file of
    // the files folder.
    void set_update_file(const std::string& name, std::string bytes);

    // Ends every login session: the next request with an old session cookie
    // is signed out (the JSON endpoints answer 401). Returns how many ended.
    std::size_t forget_sessions();

    // Every bid received, in arrival order: {"order", "has_resources_access",
    // "reason", "bid", "fields": [[name, value], ...], "received_at": s, "applied": bool}.
    Json bids() const;
    // Waits until at least `count` bids are recorded (since the last
    // clear_records()), for at most `timeout_seconds`; true when they are.
    bool wait_for_bids(std::size_t count, double timeout_seconds) const;
    // Every request received but the control ones, whichever service it was
    // for, in arrival order: {"method", "host", "target", "headers": {name:
    // value}, "fields": [[name, value], ...], "received_at": s, "replied_at": s,
    // "status": n, "content_encoding": the reply's, e.g. "gzip"}; "replied_at",
    // "status" and "content_encoding" stay null until the reply is written, and
    // "content_encoding" too when the reply is not compressed. The marketplace's
    // JSON endpoints compress their replies with gzip when the request's
    // Accept-Encoding lists it. Times are seconds on the sandbox's steady clock.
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
