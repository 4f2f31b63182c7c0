// The bot session: one bot run for one marketplace account. It owns the run's
// HTTP client and worker pool and every field the engine works on. An idle
// session, built without a settings record, only holds the defaults.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/worker_pool.h"
#include "engine/seen_orders.h"
#include "net/http_client.h"

namespace tolvane::engine {

class Browser {
public:
    static constexpr std::size_t kWorkers = 6;

    // With a record, computes the cover messages and the poll pause and makes
    // the worker pool; throws SettingsError when `refresh_rate` is missing or
    // not a number, before any thread exists. The record must not change.
    Browser(const core::Settings& settings, core::Clock& clock,
            std::shared_ptr<const core::Json> data = nullptr);

    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The cover messages: `bid_message` split at every "#", empty pieces dropped.
    std::vector<std::string> get_messages() const;

    // The academic level filter of the record's `levels`, for one order list request.
    net::FormValue get_levels() const;

    // The raw orders listed now: the first page and, when more than 20 are
    // listed, the second. No list at all in browse-only mode. Throws on a
    // failed request or a reply without `orders` or `all_orders_count`.
    std::optional<std::vector<core::Json>> get_available_order_ids();

    // Marks every order listed at the start as seen, so it is never bid on,
    // and writes how many are available.
    void blacklist_initial_orders();

    // Fields, in the order the constructor sets them.
    std::unique_ptr<net::HttpClient> session;
    std::shared_ptr<const core::Json> data_input;
    std::atomic<bool> running{false};
    SeenOrders blacklisted_ids;
    core::Json user_id = "";
    double adjustible_refresh_rate = 0.0;  // guarded by refresh_mutex
    std::atomic<bool> bid_current_order{true};
    std::atomic<bool> driver_started{false};
    std::atomic<bool> software_started_running{false};
    std::atomic<long long> orders_bid{0};
    std::string domain_name;
    std::atomic<long long> driver_pid{0};

    // Only a session built with a record has these.
    std::vector<std::string> messages;
    double refresh_rate = 0.0;
    double time_reset_refresh = 0.0;  // guarded by refresh_mutex
    std::unique_ptr<core::WorkerPool> executor;

    // Guards adjustible_refresh_rate together with time_reset_refresh.
    std::mutex refresh_mutex;

private:
    const core::Json& record() const;

    core::Clock& m_clock;
};

}  // namespace tolvane::engine
