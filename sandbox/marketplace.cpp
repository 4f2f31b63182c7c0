/*
 * Answers the order list, user id and bid requests from a scenario's timed orders and keeps the
 * bids and requests for a test to read. The JSON endpoints run inside with_faults, which lets a
 * chosen fault act first, then checks the login, runs the handler and compresses its reply.
 * Whether an order is there is judged by the request's arrival time, not by when the handler runs.
 * Orders, faults and reply changes can be altered while requests are being answered, so m_mutex
 * guards them together with the records. Each logged request gets a serial, by which mark_replied
 * later fills in its outcome.
 */
#include "sandbox/marketplace.h"

#include <zlib.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/text.h"
#include "sandbox/form.h"

namespace tolvane::sandbox {

namespace {

// How many orders one list reply holds; a caller asks for the next page by raising limit_from by
// this much.
constexpr std::size_t page_size = 20;
// Used when the scenario gives no "user_id".
constexpr int default_user_id = 48213;

// Order ids may be numbers or texts in a scenario; a form carries them as text,
// so "101" names both 101 and "101".
std::string id_text(const Json& id) {
    // Dumping a text would keep its quotation marks, and then "101" and 101 would differ.
    return id.is_string() ? id.get<std::string>() : id.dump();
}

// Digits only; nullopt for anything else or an overflow.
std::optional<std::size_t> parse_count(const std::string& text) {
    // Nine digits make at most 999999999, which fits any unsigned long, so stoul cannot throw. The
    // digit test also keeps out the leading blanks and signs that stoul would accept.
    if (text.empty() || text.size() > 9 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoul(text));
}

// The endpoint a request to a faultable route is for; the user id request is
// hit only by a fault aimed at every endpoint.
std::optional<FaultEndpoint> endpoint_of(const Request& request) {
    // The path alone decides, so a bid request with a wrong or missing ajax value still meets a
    // fault aimed at bids.
    if (request.path == "/orders_available") {
        return FaultEndpoint::Bid;
    }
    const auto* ajax = find_field(request.query, "ajax");
    if (ajax != nullptr && *ajax == "listOrders") {
        return FaultEndpoint::OrderList;
    }
    return std::nullopt;
}

// The reply of a fault that answers with an error status: plain text, and the
// fault's Retry-After when it has one.
Reply status_fault(unsigned status, const char* text, const Fault& fault) {
    Reply reply;
    reply.status = status;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = std::string(text) + "\n";
    if (fault.retry_after) {
        reply.headers.emplace_back("Retry-After", *fault.retry_after);
    }
    return reply;
}

// Whether the request's Accept-Encoding lists gzip.
bool accepts_gzip(const Request& request) {
    const auto codings = request.header_elements("Accept-Encoding", ',');
    // Cuts off parameters before comparing, so "GZIP;q=0.8" counts as gzip. Without a semicolon,
    // find returns npos and substr keeps the whole element.
    return std::any_of(codings.begin(), codings.end(), [](std::string_view coding) {
        return core::ascii_iequals(core::trimmed(coding.substr(0, coding.find(';'))), "gzip");
    });
}

// `data` in gzip's format, as a server compresses a reply.
std::string gzip(std::string_view data) {
    // Zeroed fields make zlib use its own allocators and must be in place before deflateInit2.
    z_stream stream{};
    // Window bits past 15 make zlib write the gzip wrapper.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("zlib cannot start a gzip stream");
    }
    // The bound covers the whole output of a single deflate call, so no loop that grows the buffer
    // is needed. It is asked for after the initialisation so that it takes the gzip wrapper into
    // account.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    // zlib only reads its input; its stream type is not const-correct.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH with all the input and enough room ends the stream in one call; any result but
    // Z_STREAM_END means the output is incomplete.
    const int result = deflate(&stream, Z_FINISH);
    // Shrinks the buffer from the bound to the bytes really written.
    out.resize(stream.total_out);
    // Comes before the check of the result, so the stream's memory is freed on the failing path
    // too.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("zlib cannot finish a gzip stream");
    }
    return out;
}

Json headers_to_json(const Request& request) {
    auto out = Json::object();
    for (const auto& [name, value] : request.headers) {
        // Indexing creates a null slot for a new name, and null marks the first value. A repeated
        // header is joined in order: "a" and then "b" become "a, b".
        auto& slot = out[name];
        slot = slot.is_null() ? Json(value) : Json(slot.get<std::string>() + ", " + value);
    }
    return out;
}

// The back-office's order list page. Like the real one, it loads its orders
// with its own script, so a browser on it sends the order list request with
// its own headers and cookies. The form is the one the bot sends.
constexpr const char* orders_page_html = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Available orders</title></head><body>
<h1>Available orders</h1>
<p id="orders-status">Loading orders...</p>
<table id="orders">
<thead><tr><th>Order</th><th>Topic</th><th>Pages</th><th>Price</th></tr></thead>
<tbody></tbody>
</table>
<script>
async function post(url, fields) {
  const reply = await fetch(url, {
    method: 'POST',
    credentials: 'same-origin',
    headers: {
      'Accept': 'application/json, text/javascript, */*; q=0.01',
      'Content-Type': 'application/x-www-form-urlencoded; charset=UTF-8',
      'X-Requested-With': 'XMLHttpRequest',
    },
    body: new URLSearchParams(fields),
  });
  if (!reply.ok) throw new Error('status ' + reply.status);
  return reply.json();
}
async function load() {
  const page = await post('/available_orders', [['ajax_load_page', 'true']]);
  const wind = String(page.variables.current_user.id);
  const list = await post('/available_orders?ajax=listOrders', [
    ['wind', wind], ['query_string', ''], ['type_of_work[]', 'any'], ['type_of_paper[]', 'any'],
    ['subject[]', 'any'], ['deadline[]', 'any'], ['pages_from', '1'], ['pages_to', ''],
    ['academic_level[]', 'any'], ['preferences[]', 'any'], ['sort', 'writer_default'], ['sort_dir', 'asc'],
    ['limit_from', '0'],
  ]);
  if (list.error) throw new Error(list.error);
  const rows = document.querySelector('#orders tbody');
  for (const order of list.orders) {
    const row = rows.insertRow();
    for (const value of [order.id, order.topic, order.pages, order.writer_price]) {
      row.insertCell().textContent = value ?? '';
    }
  }
  document.getElementById('orders-status').textContent = list.all_orders_count + ' orders available';
}
load().catch((error) => {
  document.getElementById('orders-status').textContent = 'Could not load the orders: ' + error.message;
});
</script>
</body></html>
)";

}  // namespace

Marketplace::Marketplace(const Json& scenario, const Login& login) : m_login(login) {
    // Null counts as an empty scenario: the default user id and no orders. Any other value that is
    // not an object is refused.
    if (!scenario.is_null() && !scenario.is_object()) {
        throw std::invalid_argument("scenario must be a JSON object");
    }
    m_user_id = default_user_id;
    if (scenario.is_null()) {
        return;
    }
    if (const auto it = scenario.find("user_id"); it != scenario.end()) {
        if (it->is_null()) {
            throw std::invalid_argument("scenario user_id must not be null");
        }
        m_user_id = *it;
    }
    if (const auto it = scenario.find("bid_applied"); it != scenario.end()) {
        if (!it->is_boolean()) {
            throw std::invalid_argument("scenario bid_applied must be true or false");
        }
        // The answer to bids on orders whose entry has no "applied" of its own.
        m_bid_applied = it->get<bool>();
    }
    if (const auto it = scenario.find("orders"); it != scenario.end()) {
        if (!it->is_array()) {
            throw std::invalid_argument("scenario orders must be a list");
        }
        // A bad entry throws out of the constructor, so no Marketplace exists with half a
        // scenario. No lock is needed, as no other thread can know the object yet.
        for (const auto& entry : *it) {
            m_entries.push_back(parse_entry(entry));
        }
    }
}

// Each refusal quotes the entry, so that the bad one can be found in a long scenario.
Marketplace::Entry Marketplace::parse_entry(const Json& entry) {
    if (!entry.is_object()) {
        throw std::invalid_argument("an order entry must be an object: " + entry.dump());
    }
    const auto order = entry.find("order");
    if (order == entry.end() || !order->is_object()) {
        throw std::invalid_argument("an order entry needs an \"order\" object: " + entry.dump());
    }
    Entry out;
    // The order's own fields are not checked. One without an "id" is still listed, but it can be
    // neither bid on nor removed.
    out.order = *order;
    // Infinity stands for an order that stays, which lets visible compare without a special case.
    out.disappear_at = std::numeric_limits<double>::infinity();
    if (const auto it = entry.find("appear_at"); it != entry.end()) {
        if (!it->is_number()) {
            throw std::invalid_argument("appear_at must be a number of seconds: " + entry.dump());
        }
        out.appear_at = it->get<double>();
    }
    // A null disappear_at means the same as none. A null appear_at, by contrast, is refused above
    // as not a number.
    if (const auto it = entry.find("disappear_at"); it != entry.end() && !it->is_null()) {
        if (!it->is_number()) {
            throw std::invalid_argument("disappear_at must be a number of seconds: " + entry.dump());
        }
        out.disappear_at = it->get<double>();
    }
    // Stays unset when the key is missing, so that record_bid can fall back to the scenario's
    // bid_applied.
    if (const auto it = entry.find("applied"); it != entry.end()) {
        if (!it->is_boolean()) {
            throw std::invalid_argument("applied must be true or false: " + entry.dump());
        }
        out.applied = it->get<bool>();
    }
    return out;
}

bool Marketplace::visible(const Entry& entry, double at) const {
    // The start counts and the end does not: with 5 and 10, an order is there at 5 and at 9.9 but
    // not at 10. Equal times make an order that is never there.
    return entry.appear_at <= at && at < entry.disappear_at;
}

void Marketplace::add_routes(Router& router) {
    // The page stands outside the fault modes, which stand for the JSON
    // endpoints failing; a test that needs the page to fail has no use for it.
    router.add("", "GET", "/available_orders", [this](const Request& request) { return orders_page(request); });
    // The order list and the user id request share this route; available_orders tells them apart.
    router.add("", "POST", "/available_orders", with_faults(&Marketplace::available_orders));
    router.add("", "POST", "/orders_available", with_faults(&Marketplace::apply));
}

void Marketplace::add_order(const Json& entry) {
    add_orders({entry});
}

void Marketplace::add_orders(const std::vector<Json>& entries) {
    std::vector<Entry> parsed;
    parsed.reserve(entries.size());
    for (const auto& entry : entries) {
        // Parses every entry before taking the lock, so a bad one throws before any has been
        // added.
        parsed.push_back(parse_entry(entry));
    }
    std::lock_guard lock(m_mutex);
    // All go in under one lock, so a list request sees the whole batch or none of it.
    m_entries.insert(m_entries.end(), parsed.begin(), parsed.end());
}

// Removes each entry whose id has the same text, whether or not it is visible now, and returns how
// many there were; 101 also removes "101". Earlier bids on the order stay recorded.
std::size_t Marketplace::remove_order(const Json& id) {
    const auto text = id_text(id);
    std::lock_guard lock(m_mutex);
    return std::erase_if(m_entries, [&](const Entry& entry) {
        const auto own = entry.order.find("id");
        return own != entry.order.end() && id_text(*own) == text;
    });
}

void Marketplace::set_fault(Fault fault) {
    // A fault that should hit zero requests is stored as no fault, since take_fault counts down
    // from positive numbers and would not end it.
    if (fault.count == 0) {
        fault.mode = FaultMode::None;
    }
    // NaN and infinity are refused along with negative delays, for any mode. These checks come
    // before m_fault is touched, so a refused fault leaves the former one in force.
    if (!std::isfinite(fault.delay_seconds) || fault.delay_seconds < 0) {
        throw std::invalid_argument("fault delay must be a finite number of seconds, at least 0");
    }
    // A line break would end the Retry-After header early and begin another one.
    if (fault.retry_after && fault.retry_after->find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("fault retry_after must be one line");
    }
    std::lock_guard lock(m_mutex);
    m_fault = fault;
}

void Marketplace::set_reply_change(ReplyChange change) {
    std::lock_guard lock(m_mutex);
    // Replaces the former change as a whole; the two are not merged.
    m_change = std::move(change);
}

Fault Marketplace::take_fault(const Request& request) {
    std::lock_guard lock(m_mutex);
    // A request for another endpoint returns before the countdown, so it uses up none of the
    // fault's hits. The user id request has no endpoint, and an empty optional equals none, so it
    // passes just for All.
    if (m_fault.endpoint != FaultEndpoint::All && endpoint_of(request) != m_fault.endpoint) {
        return {};
    }
    // Copied before the countdown, so the last hit still returns its fault. With a count of 2, the
    // first request leaves 1, the second leaves 0 and switches the stored mode off, and the third
    // runs normally.
    const Fault hit = m_fault;
    if (m_fault.mode != FaultMode::None && m_fault.count > 0 && --m_fault.count == 0) {
        m_fault.mode = FaultMode::None;
    }
    return hit;
}

Router::Handler Marketplace::with_faults(Reply (Marketplace::*handler)(const Request&)) {
    // The handler captures this, so the Marketplace must outlive the routes it adds.
    return [this, handler](const Request& request) {
        // The login is the endpoint's own business, so it is checked only
        // once a fault has had its chance to fail the marketplace as a whole.
        // Like a real server, the endpoints compress their replies when the
        // request accepts gzip and send them as they are otherwise.
        const auto run = [&] {
            Reply reply = m_login.signed_in(request) ? (this->*handler)(request)
                                                     : Reply::error(401, "not signed in: no live session cookie");
            // Applies to the 401 reply as well. The status faults below do not pass through here,
            // so they go out uncompressed.
            if (accepts_gzip(request)) {
                reply.body = gzip(reply.body);
                reply.headers.emplace_back("Content-Encoding", "gzip");
            }
            return reply;
        };
        // Taken before the login check, so a request that is not signed in also uses up one of the
        // fault's hits.
        const Fault fault = take_fault(request);
        Reply reply;
        switch (fault.mode) {
            case FaultMode::None:
                return run();
            case FaultMode::Slow:
                // The request takes effect now (a bid is recorded on arrival);
                // only its reply is late.
                reply = run();
                // The handler does not sleep; it leaves the wait to whoever sends the reply.
                reply.delay_seconds = fault.delay_seconds;
                return reply;
            // The other faults stand for a marketplace that failed before doing
            // anything, so the endpoint itself does not run.
            case FaultMode::Status500:
                return status_fault(500, "Internal Server Error", fault);
            case FaultMode::Status429:
                return status_fault(429, "Too Many Requests", fault);
            case FaultMode::Status403:
                // Not the login page: a refusal that leaves the session alive.
                return status_fault(403, "Forbidden: too many requests from this account", fault);
            case FaultMode::Status503:
                return status_fault(503, "Service Unavailable", fault);
            case FaultMode::NotJson:
                reply.content_type = "text/html; charset=utf-8";
                reply.body =
                    "<html><head><title>Maintenance</title></head>"
                    "<body><h1>We will be back shortly</h1></body></html>";
                return reply;
            case FaultMode::Drop:
                // Marks the reply and no more: the sending side acts on the delivery kind, here as
                // for Oversized.
                reply.delivery = Reply::Delivery::Drop;
                return reply;
            case FaultMode::Oversized:
                reply.delivery = Reply::Delivery::Oversized;
                reply.oversized_bytes = fault.size_bytes;
                return reply;
        }
        // Reached just for a mode value outside the listed ones. The switch has no default case,
        // so a compiler can warn when a new mode is not handled.
        return Reply::error(500, "unknown fault mode");
    };
}

Reply Marketplace::orders_page(const Request& request) {
    // Redirects where the JSON endpoints answer 401, because a browser opening the page should
    // land on the login form.
    if (!m_login.signed_in(request)) {
        return Reply::redirect(302, Login::login_path);
    }
    auto reply = Reply::html(200, orders_page_html);
    // Without a stored copy, a browser has to ask again, and once its session has been forgotten
    // it is sent to the login.
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

Reply Marketplace::available_orders(const Request& request) {
    const auto* ajax = find_field(request.query, "ajax");
    // The query decides first: when it has an ajax value, the form's ajax_load_page is not looked
    // at.
    if (ajax != nullptr) {
        if (*ajax == "listOrders") {
            return list_orders(request);
        }
        return Reply::error(400, "unknown ajax action: " + *ajax);
    }
    const auto* load_page = find_field(request.form, "ajax_load_page");
    if (load_page != nullptr && *load_page == "true") {
        return user_id(request);
    }
    return Reply::error(400, "expected ajax=listOrders or ajax_load_page=true");
}

Reply Marketplace::list_orders(const Request& request) {
    const auto* wind = find_field(request.form, "wind");
    // Any text will do as long as it is not empty; it is not compared with m_user_id.
    if (wind == nullptr || wind->empty()) {
        // The marketplace answers a missing user id with an error body, not a status.
        return Reply::json(200, Json{{"error", "wind is required"}});
    }
    // A missing or empty limit_from means the first page, while "-20" or "abc" is answered with
    // 400.
    std::size_t from = 0;
    if (const auto* limit_from = find_field(request.form, "limit_from");
        limit_from != nullptr && !limit_from->empty()) {
        const auto parsed = parse_count(*limit_from);
        if (!parsed) {
            return Reply::error(400, "limit_from must be a count: " + *limit_from);
        }
        from = *parsed;
    }
    std::vector<std::string> levels;
    for (const auto& level : field_values(request.form, "academic_level[]")) {
        levels.push_back(core::ascii_lower(level));
    }
    // True for an empty list too, so a request without levels is not filtered. With "any" and
    // "college" together the filter applies, and just "college" orders and those without a level
    // pass.
    const bool any_level = std::all_of(levels.begin(), levels.end(), [](const auto& l) { return l == "any"; });
    const auto level_matches = [&](const Json& order) {
        if (any_level) {
            return true;
        }
        const auto level = order.find("academic_level");
        // An order that names no level passes every filter.
        if (level == order.end()) {
            return true;
        }
        return std::find(levels.begin(), levels.end(), core::ascii_lower(id_text(*level))) != levels.end();
    };

    auto page = Json::array();
    std::size_t count = 0;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_entries) {
            // Time and level are tested before counting, so limit_from skips matching orders, not
            // raw entries.
            if (!visible(entry, request.received_at) || !level_matches(entry.order)) {
                continue;
            }
            // Counting goes on past the page, because the reply reports the total. With 45
            // matching orders and limit_from 40, the page holds the last 5 and the total is 45.
            if (count >= from && count < from + page_size) {
                page.push_back(entry.order);
            }
            ++count;
        }
    }
    ReplyChange change;
    {
        std::lock_guard lock(m_mutex);
        // Copied so that the rewriting below runs without the lock. It works on the copies in
        // page, so the stored orders stay unchanged.
        change = m_change;
    }
    // Stands where bytes that are not UTF-8 go once the body is text: the
    // JSON value itself must stay valid until then.
    static constexpr std::string_view not_utf8_mark = "@@not-utf8@@";
    // The steps build on each other: fields are dropped, then changed in kind, then renamed, so
    // the first two go by the original names. The id is looked up last, so an order whose id was
    // dropped or renamed gets no broken text.
    for (auto& order : page) {
        for (const auto& field : change.drop_fields) {
            order.erase(field);
        }
        // A number becomes its text, so 5 turns into "5", and anything else becomes the number 7.
        // Either way the new value has a different JSON type from the old one.
        for (const auto& field : change.change_kind) {
            if (const auto it = order.find(field); it != order.end()) {
                *it = it->is_number() ? Json(it->dump()) : Json(7);
            }
        }
        for (const auto& [old_key, new_key] : change.rename_order_keys) {
            if (const auto it = order.find(old_key); it != order.end()) {
                // Copied before the erase, which destroys the value the iterator points to. A
                // value already stored under the new key is overwritten.
                Json value = *it;
                order.erase(old_key);
                order[new_key] = std::move(value);
            }
        }
        const auto id = order.find("id");
        if (id != order.end() &&
            std::find(change.not_utf8.begin(), change.not_utf8.end(), *id) != change.not_utf8.end()) {
            // An order without a topic gets one that is just the mark.
            order["topic"] = order.value("topic", std::string()) + std::string(not_utf8_mark);
        }
    }
    Json body;
    body["orders"] = std::move(page);
    body["all_orders_count"] = count;
    // Runs once the body is filled, so it can rename "orders" and "all_orders_count" themselves.
    for (const auto& [old_key, new_key] : change.rename_list_keys) {
        if (const auto it = body.find(old_key); it != body.end()) {
            Json value = *it;
            body.erase(old_key);
            body[new_key] = std::move(value);
        }
    }
    Reply reply = Reply::json(200, body);
    // C3 opens a two-byte sequence that 28 cannot continue, and FF occurs nowhere in UTF-8, so a
    // strict decoder rejects the body. This has to happen before with_faults compresses the reply.
    for (auto at = reply.body.find(not_utf8_mark); at != std::string::npos; at = reply.body.find(not_utf8_mark, at)) {
        reply.body.replace(at, not_utf8_mark.size(), "\xC3\x28\xFF");
    }
    return reply;
}

Reply Marketplace::user_id(const Request&) {
    // The nesting is what the orders page's script reads as variables.current_user.id before it
    // asks for the list.
    return Reply::json(200, Json{{"variables", {{"current_user", {{"id", m_user_id}}}}}});
}

Reply Marketplace::apply(const Request& request) {
    Reply reply = record_bid(request);
    // Called after record_bid has released the lock, so a woken waiter can take it. A request that
    // recorded no bid notifies too, which is harmless because the waiter counts again.
    m_bid_recorded.notify_all();
    return reply;
}

Reply Marketplace::record_bid(const Request& request) {
    const auto* ajax = find_field(request.query, "ajax");
    if (ajax == nullptr || *ajax != "apply") {
        return Reply::error(400, "expected ajax=apply");
    }
    Json bid;
    // Each field must be present but may be empty. A request that lacks one gets 400 and leaves no
    // bid behind.
    for (const char* name : {"order", "has_resources_access", "reason", "bid"}) {
        const auto* value = find_field(request.form, name);
        if (value == nullptr) {
            return Reply::error(400, std::string(name) + " is required");
        }
        bid[name] = *value;
    }
    // Keeps the whole form as well, so fields beyond the four required ones can be examined.
    bid["fields"] = fields_to_json(request.form);
    bid["received_at"] = request.received_at;

    const auto order_id = bid["order"].get<std::string>();
    // Held from the search to the record, so the order cannot be removed between the two.
    std::lock_guard lock(m_mutex);
    // Takes the first entry with this id that was visible when the request arrived. The same id
    // may therefore appear in several entries with different times.
    const auto entry = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
        const auto id = e.order.find("id");
        return id != e.order.end() && id_text(*id) == order_id && visible(e, request.received_at);
    });
    if (entry == m_entries.end()) {
        // A bid on an order that is gone or unknown is recorded as well, so it counts for
        // wait_for_bids.
        bid["applied"] = false;
        m_bids.push_back(std::move(bid));
        return Reply::json(200, Json{{"applied", false}, {"error", "Order is not available"}});
    }
    // The entry's own answer wins over the scenario's. The order stays listed after a bid, and a
    // second bid on it is recorded like the first.
    const bool applied = entry->applied.value_or(m_bid_applied);
    bid["applied"] = applied;
    m_bids.push_back(std::move(bid));
    return Reply::json(200, Json{{"applied", applied}});
}

std::uint64_t Marketplace::record_request(const Request& request) {
    Json record;
    record["method"] = request.method;
    record["host"] = request.host;
    record["target"] = request.target;
    record["headers"] = headers_to_json(request);
    record["fields"] = fields_to_json(request.form);
    record["received_at"] = request.received_at;
    // Null until mark_replied fills them in, so a record without a reply has the same keys as the
    // others.
    record["replied_at"] = nullptr;
    record["status"] = nullptr;
    record["content_encoding"] = nullptr;
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(record));
    // A serial is the record's position plus the serial of the first one kept: if that is 3, the
    // second record gets 3 + 2 - 1 = 4.
    return m_first_serial + m_requests.size() - 1;
}

void Marketplace::mark_replied(std::uint64_t serial, double at, unsigned status,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    std::lock_guard lock(m_mutex);
    // A record forgotten by clear_records() in the meantime stays forgotten.
    if (serial >= m_first_serial && serial - m_first_serial < m_requests.size()) {
        auto& record = m_requests[serial - m_first_serial];
        record["replied_at"] = at;
        record["status"] = status;
        // The field stays null when the reply carried no such header, which tells plain replies
        // from compressed ones.
        for (const auto& [name, value] : headers) {
            if (core::ascii_iequals(name, "Content-Encoding")) {
                record["content_encoding"] = value;
            }
        }
    }
}

Json Marketplace::bids() const {
    // Returns a copy made under the lock, so the caller can go through it while further bids
    // arrive.
    std::lock_guard lock(m_mutex);
    return Json(m_bids);
}

bool Marketplace::wait_for_bids(std::size_t count, double timeout_seconds) const {
    std::unique_lock lock(m_mutex);
    // The wait gives up the lock, so record_bid can add meanwhile. Returns true at once when
    // enough bids are there already and false when the time runs out. It counts the bids since the
    // last clear_records.
    return m_bid_recorded.wait_for(lock, std::chrono::duration<double>(timeout_seconds),
                                   [&] { return m_bids.size() >= count; });
}

Json Marketplace::requests() const {
    std::lock_guard lock(m_mutex);
    auto out = Json::array();
    for (const auto& record : m_requests) {
        out.push_back(record);
    }
    return out;
}

void Marketplace::clear_records() {
    std::lock_guard lock(m_mutex);
    // Must come before the clear, which sets the size to 0. With first serial 0 and three records
    // it becomes 3: a late mark_replied for serial 2 is then ignored, and the next request gets 3,
    // so no serial is used twice.
    m_first_serial += m_requests.size();
    m_requests.clear();
    m_bids.clear();
}

}  // namespace tolvane::sandbox
