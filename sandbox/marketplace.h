// The marketplace's back-office as the sandbox plays it: a scenario of orders
// that appear and disappear over time, the order list page with its own
// script, the order list, user id and bid endpoints behind the login, the
// record of every request and bid, and the fault modes that its endpoints
// suffer. Every member is safe to call from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/json.h"
#include "sandbox/http_server.h"
#include "sandbox/login.h"
#include "sandbox/router.h"
#include "sandbox/sandbox.h"

namespace tolvane::sandbox {

class Marketplace {
public:
    // Throws std::invalid_argument when `scenario` does not have the shape that
    // Sandbox documents. `login` decides who is signed in; it must outlive this.
    Marketplace(const Json& scenario, const Login& login);

    // The order list page and the order list, user id and bid endpoints, on any host.
    void add_routes(Router& router);

    // Each throws std::invalid_argument, adding nothing, when an entry is malformed.
    void add_order(const Json& entry);
    void add_orders(const std::vector<Json>& entries);
    // Returns how many entries had that id.
    std::size_t remove_order(const Json& id);

    void set_fault(Fault fault);
    void set_reply_change(ReplyChange change);

    // Records `request` and returns the serial that mark_replied() takes.
    std::uint64_t record_request(const Request& request);
    // Adds the reply's time, status and Content-Encoding (from `headers`) to the record.
    void mark_replied(std::uint64_t serial, double at, unsigned status,
                      const std::vector<std::pair<std::string, std::string>>& headers);

    Json bids() const;
    // Waits until at least `count` bids are recorded, for at most `timeout_seconds`.
    bool wait_for_bids(std::size_t count, double timeout_seconds) const;
    Json requests() const;
    void clear_records();

private:
    struct Entry {
        Json order;
        double appear_at = 0;
        double disappear_at = 0;
        std::optional<bool> applied;
    };

    static Entry parse_entry(const Json& entry);
    bool visible(const Entry& entry, double at) const;

    Reply orders_page(const Request& request);
    Reply available_orders(const Request& request);
    Reply list_orders(const Request& request);
    Reply user_id(const Request& request);
    Reply apply(const Request& request);
    Reply record_bid(const Request& request);
    // Wraps a handler so that the current fault, when one is set, hits it.
    Router::Handler with_faults(Reply (Marketplace::*handler)(const Request&));
    // The current fault when it is aimed at `request`'s endpoint, counted as used; else no fault.
    Fault take_fault(const Request& request);

    const Login& m_login;
    Json m_user_id;
    bool m_bid_applied = true;

    mutable std::mutex m_mutex;  // guards everything below
    std::vector<Entry> m_entries;
    Fault m_fault;
    ReplyChange m_change;
    std::vector<Json> m_bids;
    mutable std::condition_variable m_bid_recorded;
    std::deque<Json> m_requests;
    std::uint64_t m_first_serial = 0;  // serial of m_requests.front()
};

}  // namespace tolvane::sandbox
