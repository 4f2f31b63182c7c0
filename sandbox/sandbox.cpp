/*
 * Ties the sandbox's services to one HTTP server and one clock. Sandbox's methods and the control
 * routes are two ways into the same Impl. A service request enters through handle(), which records
 * it, routes it, and has the reply's time and status added to the record once written; control
 * requests go straight to the router. All times count from an epoch that start() resets. An outage
 * is either the server refusing connections or handle() dropping every service request.
 */
#include "sandbox/sandbox.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "sandbox/http_server.h"
#include "sandbox/location_services.h"
#include "sandbox/login.h"
#include "sandbox/marketplace.h"
#include "sandbox/router.h"
#include "sandbox/service_hosts.h"
#include "sandbox/test_pages.h"
#include "sandbox/update_service.h"

namespace tolvane::sandbox {

namespace {

constexpr std::string_view control_prefix = "/_control/";

// The steady clock never jumps when the system's time is changed, so scheduled times and outage
// ends keep their distance.
std::int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A control request's body as JSON; throws std::invalid_argument otherwise.
Json parse_body(const Request& request) {
    try {
        return Json::parse(request.body);
    } catch (const Json::parse_error& e) {
        throw std::invalid_argument(std::string("body is not JSON: ") + e.what());
    }
}

// The value that `table` gives `name`; throws std::invalid_argument naming `what` otherwise.
template <typename T, std::size_t N>
T look_up(const std::pair<std::string_view, T> (&table)[N], const std::string& name, const char* what) {
    // The match is exact and case-sensitive: "drop" is found among the fault modes, "Drop" is
    // refused.
    for (const auto& [key, value] : table) {
        if (key == name) {
            return value;
        }
    }
    throw std::invalid_argument(std::string("unknown ") + what + ": " + name);
}

FaultMode parse_mode(const std::string& mode) {
    static const std::pair<std::string_view, FaultMode> modes[] = {
        {"none", FaultMode::None},
        {"status_500", FaultMode::Status500},
        {"status_429", FaultMode::Status429},
        {"status_403", FaultMode::Status403},
        {"status_503", FaultMode::Status503},
        {"not_json", FaultMode::NotJson},
        {"slow", FaultMode::Slow},
        {"drop", FaultMode::Drop},
        {"oversized", FaultMode::Oversized},
    };
    return look_up(modes, mode, "fault mode");
}

FaultEndpoint parse_endpoint(const std::string& endpoint) {
    static const std::pair<std::string_view, FaultEndpoint> endpoints[] = {
        {"all", FaultEndpoint::All},
        {"order_list", FaultEndpoint::OrderList},
        {"bid", FaultEndpoint::Bid},
    };
    return look_up(endpoints, endpoint, "fault endpoint");
}

// {"mode": "none|status_500|status_429|status_403|status_503|not_json|slow|drop|oversized",
// "count": n, "delay": s, "size": bytes, "endpoint": "all|order_list|bid",
// "retry_after": text}; absent keys keep Fault's defaults.
Fault parse_fault(const Json& body) {
    // Only "mode" is required. {"mode": "status_500", "count": 2} gives Status500 with a count of
    // 2, and leaves delay, size, endpoint and retry_after as Fault sets them.
    if (!body.is_object()) {
        throw std::invalid_argument("a fault must be an object");
    }
    Fault fault;
    const auto mode = body.find("mode");
    if (mode == body.end() || !mode->is_string()) {
        throw std::invalid_argument("a fault needs a \"mode\" text");
    }
    fault.mode = parse_mode(mode->get<std::string>());
    if (const auto it = body.find("count"); it != body.end()) {
        // A number written with a fraction is refused even when it is whole: 2 passes, 2.0 does
        // not, as it parses as a floating-point value.
        if (!it->is_number_integer()) {
            throw std::invalid_argument("fault count must be an integer");
        }
        fault.count = it->get<int>();
    }
    if (const auto it = body.find("delay"); it != body.end()) {
        if (!it->is_number()) {
            throw std::invalid_argument("fault delay must be a number of seconds");
        }
        fault.delay_seconds = it->get<double>();
    }
    if (const auto it = body.find("size"); it != body.end()) {
        // The parser stores integers without a minus sign as unsigned, so 0 and 4096 pass while -1
        // and 1.5 are refused.
        if (!it->is_number_unsigned()) {
            throw std::invalid_argument("fault size must be a count of bytes");
        }
        fault.size_bytes = it->get<std::uint64_t>();
    }
    if (const auto it = body.find("endpoint"); it != body.end()) {
        if (!it->is_string()) {
            throw std::invalid_argument("fault endpoint must be a text");
        }
        fault.endpoint = parse_endpoint(it->get<std::string>());
    }
    if (const auto it = body.find("retry_after"); it != body.end()) {
        if (!it->is_string()) {
            throw std::invalid_argument("fault retry_after must be the header's text");
        }
        fault.retry_after = it->get<std::string>();
    }
    return fault;
}

OutageMode parse_outage_mode(const std::string& mode) {
    static const std::pair<std::string_view, OutageMode> modes[] = {
        {"refuse", OutageMode::Refuse},
        {"shut", OutageMode::Shut},
    };
    return look_up(modes, mode, "outage mode");
}

// The "seconds" of an outage's control body; none when absent.
std::optional<double> outage_seconds(const Json& body) {
    const auto it = body.find("seconds");
    if (it == body.end()) {
        // No value means an outage without an end of its own. shut_for() turns that into infinity,
        // and the outage route refuses it for a refusal.
        return std::nullopt;
    }
    // The type test must come first: get<double>() on a text throws Json's own exception, which
    // the outage route does not turn into a 400. Zero passes and gives a shut that is over at
    // once.
    if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0) {
        throw std::invalid_argument("outage seconds must be a number of seconds, at least 0");
    }
    return it->get<double>();
}

}  // namespace

// Holds every service, the router and the server for one Sandbox. Handlers and callbacks capture
// `this`, so an Impl has to stay at one address for as long as the server can call them.
struct Sandbox::Impl {
    // Nanoseconds of the steady clock at start(); every time the sandbox
    // reports or schedules by counts from it.
    std::atomic<std::int64_t> epoch_ns{steady_ns()};
    // Members are built in the order declared here, whatever the initialiser list says. The hosts
    // come first because login, location and updates are built from them, and login precedes
    // marketplace, which keeps a reference to it.
    ServiceHosts hosts;
    Login login;
    Marketplace marketplace;
    LocationServices location;
    UpdateService updates;
    Router router;
    HttpServer server;

    // Guards shut_until, which handlers read on each service request while a control request or a
    // Sandbox method may be changing it.
    std::mutex outage_mutex;
    // Until when, on now()'s clock, every connection is taken and shut; in the past when none is.
    double shut_until = -1;

    explicit Impl(const Json& scenario)
        : hosts(ServiceHosts::from_scenario(scenario)),
          login(scenario, hosts),
          marketplace(scenario, login),
          location(scenario, hosts),
          updates(scenario, hosts),
          server([this](const Request& request) { return handle(request); }, [this] { return now(); }) {
        // Every route is registered here, before start() can let a request in, because the
        // router's tables have no lock.
        marketplace.add_routes(router);
        login.add_routes(router);
        location.add_routes(router);
        updates.add_routes(router);
        add_test_pages(router);
        add_control_routes();
    }

    // With the epoch at 2,000,000,000 ns and the clock at 5,500,000,000 ns this gives 3.5 seconds.
    // The epoch is atomic because start() writes it while other threads may be asking for the
    // time.
    double now() const { return static_cast<double>(steady_ns() - epoch_ns.load()) / 1e9; }

    bool shutting() {
        std::lock_guard lock(outage_mutex);
        // The end itself is outside the outage: a shut of 2 seconds begun at 10 drops requests up
        // to, but not at, 12. The resting value of -1 lies before any time since the epoch.
        return now() < shut_until;
    }

    void shut_for(std::optional<double> seconds) {
        std::lock_guard lock(outage_mutex);
        // A new call replaces the previous end instead of extending it: 10 seconds asked for at 5
        // ends at 15, and 2 more asked for at 6 brings the end forward to 8.
        shut_until = seconds ? now() + *seconds : std::numeric_limits<double>::infinity();
    }

    void end_shut() {
        std::lock_guard lock(outage_mutex);
        shut_until = -1;
    }

    Reply handle(const Request& request) {
        // Control requests are neither recorded nor dropped, so they leave the records as the
        // tested program made them, and a shut can still be ended over HTTP.
        if (request.path.starts_with(control_prefix)) {
            return router.dispatch(request);
        }
        // Recording comes before the shut test and the dispatch, so a request that gets no answer
        // is still on record. The serial ties the later reply to this entry.
        const auto serial = marketplace.record_request(request);
        if (shutting()) {
            // Read, recorded, and never answered.
            Reply shut;
            shut.delivery = Reply::Delivery::Drop;
            return shut;
        }
        Reply reply = router.dispatch(request);
        // Status and headers are copied because the reply has been handed to the server by the
        // time this runs. A callback that the route's handler set is moved into `next`, so it is
        // kept and runs after the record is complete.
        reply.on_written = [this, serial, status = reply.status, headers = reply.headers,
                            next = std::move(reply.on_written)] {
            marketplace.mark_replied(serial, now(), status, headers);
            // Calling an empty std::function throws, and a handler need not have set one.
            if (next) {
                next();
            }
        };
        return reply;
    }

    // Control routes answer on any host, mirror Sandbox's members, and turn a
    // malformed body into a 400.
    void add_control(const char* method, const char* path, std::function<Json(const Request&)> f) {
        router.add("", method, path, [f = std::move(f)](const Request& request) {
            try {
                return Reply::json(200, f(request));
            } catch (const std::invalid_argument& e) {
                return Reply::error(400, e.what());
            } catch (const Json::exception& e) {
                // Json's exceptions do not derive from std::invalid_argument, so a wrong type or a
                // missing key met while reading the body needs this second handler to become a
                // 400.
                return Reply::error(400, e.what());
            }
        });
    }

    void add_control_routes() {
        add_control("POST", "/_control/orders", [this](const Request& request) {
            const auto body = parse_body(request);
            std::vector<Json> entries;
            // A single order is treated as a list of one, so both forms take the same path. An
            // empty array is accepted and reports 0 added.
            if (body.is_array()) {
                entries.assign(body.begin(), body.end());
            } else {
                entries.push_back(body);
            }
            // One call for the whole list keeps it all or nothing: if the third of three entries
            // is malformed, none is added and the reply is a 400.
            marketplace.add_orders(entries);
            return Json{{"added", entries.size()}};
        });
        add_control("POST", "/_control/orders/remove", [this](const Request& request) {
            const auto body = parse_body(request);
            // `body` is const, and operator[] on a const object requires the key to exist, so
            // contains() has to come first. An id that matches no order is no error and reports 0
            // removed.
            if (!body.is_object() || !body.contains("id")) {
                throw std::invalid_argument("expected {\"id\": ...}");
            }
            return Json{{"removed", marketplace.remove_order(body["id"])}};
        });
        add_control("POST", "/_control/fault", [this](const Request& request) {
            marketplace.set_fault(parse_fault(parse_body(request)));
            return Json{{"ok", true}};
        });
        // {"mode": "refuse" | "shut" | "none", "seconds": N}. A refusal asked
        // for here needs its seconds, as nothing can reach the control to end
        // it; it begins once this reply has gone out.
        router.add("", "POST", "/_control/outage", [this](const Request& request) {
            try {
                const auto body = parse_body(request);
                if (!body.is_object() || !body.contains("mode") || !body["mode"].is_string()) {
                    throw std::invalid_argument("an outage needs a \"mode\" text");
                }
                const auto seconds = outage_seconds(body);
                // Tested before parse_outage_mode(), which knows only "refuse" and "shut". It ends
                // a shut; a refusal asked for here runs out by its own seconds.
                if (body["mode"] == "none") {
                    end_shut();
                    return Reply::json(200, Json{{"ok", true}});
                }
                const OutageMode mode = parse_outage_mode(body["mode"].get<std::string>());
                Reply reply = Reply::json(200, Json{{"ok", true}});
                if (mode == OutageMode::Shut) {
                    // The reply to this request still goes out, since handle() lets control paths
                    // through before it looks at the shut.
                    shut_for(seconds);
                } else if (!seconds) {
                    throw std::invalid_argument("a refusal over HTTP needs its \"seconds\"");
                } else {
                    // Clears any shut first, so that once the refusal is over requests are
                    // answered again and not dropped by an older outage.
                    end_shut();
                    reply.on_written = [this, seconds] { server.refuse_connections(seconds); };
                }
                return reply;
            } catch (const std::invalid_argument& e) {
                return Reply::error(400, e.what());
            }
        });
        add_control("POST", "/_control/reply_change", [this](const Request& request) {
            // The whole body is parsed before either service is touched, so a malformed change
            // leaves both as they were.
            auto change = ReplyChange::from_json(parse_body(request));
            login.set_form_changed(change.login_form_changed);
            marketplace.set_reply_change(std::move(change));
            return Json{{"ok", true}};
        });
        add_control("POST", "/_control/geolocation", [this](const Request& request) {
            location.set_geolocation(parse_body(request));
            return Json{{"ok", true}};
        });
        add_control("POST", "/_control/update", [this](const Request& request) {
            updates.set_update(parse_body(request));
            return Json{{"ok", true}};
        });
        // The body is the file's bytes as they are, named by the query's "name".
        add_control("POST", "/_control/update/file", [this](const Request& request) {
            const auto* name = find_field(request.query, "name");
            // A name that is absent and one that is empty, as in "?name=", are both refused.
            if (name == nullptr || name->empty()) {
                throw std::invalid_argument("expected ?name=<file name>");
            }
            updates.set_file(*name, request.body);
            return Json{{"ok", true}};
        });
        add_control("POST", "/_control/sessions/forget", [this](const Request&) {
            return Json{{"forgotten", login.forget_sessions()}};
        });
        add_control("GET", "/_control/bids", [this](const Request&) { return marketplace.bids(); });
        add_control("GET", "/_control/requests", [this](const Request&) { return marketplace.requests(); });
        add_control("POST", "/_control/reset", [this](const Request&) {
            // Only the marketplace's records are cleared. Login sessions and a running shut are
            // not touched from here.
            marketplace.clear_records();
            return Json{{"ok", true}};
        });
    }
};

// An exception from a service that rejects the scenario leaves this constructor, so no Sandbox
// exists with only part of its services.
Sandbox::Sandbox(Json scenario) : m_impl(std::make_unique<Impl>(scenario)) {}

Sandbox::~Sandbox() {
    // Stops the server while all members still exist. Handlers lock outage_mutex, which is
    // declared after the server and would otherwise be destroyed before it.
    stop();
}

std::uint16_t Sandbox::start(std::uint16_t port, const std::string& address) {
    // Port 0 stands for a server that is not running; begin_outage() and end_outage() use the same
    // test.
    if (m_impl->server.port() != 0) {
        throw std::logic_error("sandbox is already running");
    }
    // The scenario's times count from here.
    m_impl->epoch_ns = steady_ns();
    // The server starts only after the epoch is set, so no request is stamped with a time counted
    // from construction.
    return m_impl->server.start(address, port);
}

void Sandbox::stop() {
    m_impl->server.stop();
}

std::uint16_t Sandbox::port() const {
    return m_impl->server.port();
}

void Sandbox::add_order(Json entry) {
    m_impl->marketplace.add_order(entry);
}

void Sandbox::remove_order(const Json& id) {
    m_impl->marketplace.remove_order(id);
}

void Sandbox::set_fault(Fault fault) {
    m_impl->marketplace.set_fault(fault);
}

void Sandbox::set_reply_change(ReplyChange change) {
    // The flag is read before `change` is moved from on the next step.
    m_impl->login.set_form_changed(change.login_form_changed);
    m_impl->marketplace.set_reply_change(std::move(change));
}

ReplyChange ReplyChange::from_json(const Json& change) {
    if (!change.is_object()) {
        throw std::invalid_argument("a reply change must be a JSON object");
    }
    ReplyChange parsed;
    // Adds one pair for each member, so {"a": "b"} becomes ("a", "b"). An absent key leaves the
    // list empty, just as an empty object does.
    const auto renames = [&](const char* key, std::vector<std::pair<std::string, std::string>>& into) {
        if (const auto it = change.find(key); it != change.end()) {
            if (!it->is_object()) {
                throw std::invalid_argument(std::string("reply change ") + key + " must map names to names");
            }
            for (const auto& [from, to] : it->items()) {
                if (!to.is_string()) {
                    throw std::invalid_argument(std::string("reply change ") + key + " must map names to names");
                }
                into.emplace_back(from, to.get<std::string>());
            }
        }
    };
    const auto names = [&](const char* key, std::vector<std::string>& into) {
        if (const auto it = change.find(key); it != change.end()) {
            if (!it->is_array()) {
                throw std::invalid_argument(std::string("reply change ") + key + " must be a list of names");
            }
            for (const auto& name : *it) {
                if (!name.is_string()) {
                    throw std::invalid_argument(std::string("reply change ") + key + " must be a list of names");
                }
                into.push_back(name.get<std::string>());
            }
        }
    };
    renames("rename_list_keys", parsed.rename_list_keys);
    renames("rename_order_keys", parsed.rename_order_keys);
    names("drop_fields", parsed.drop_fields);
    names("change_kind", parsed.change_kind);
    if (const auto it = change.find("not_utf8"); it != change.end()) {
        if (!it->is_array()) {
            throw std::invalid_argument("reply change not_utf8 must be a list of order ids");
        }
        // The ids are kept as Json with no check of their kind, so numbers and texts both work.
        parsed.not_utf8.assign(it->begin(), it->end());
    }
    if (const auto it = change.find("login_form"); it != change.end()) {
        // Comparing Json with a text is false for any other type, so true or null is refused here
        // without a separate type test.
        if (*it != "changed" && *it != "usual") {
            throw std::invalid_argument("reply change login_form must be \"changed\" or \"usual\"");
        }
        parsed.login_form_changed = *it == "changed";
    }
    return parsed;
}

void Sandbox::begin_outage(OutageMode mode, std::optional<double> seconds) {
    if (port() == 0) {
        throw std::logic_error("the sandbox is not running");
    }
    // The two modes exclude each other. A shut needs connections to be accepted, so any refusal is
    // ended, and waited for, before the shut begins.
    if (mode == OutageMode::Shut) {
        m_impl->server.accept_connections().wait();
        m_impl->shut_for(seconds);
    } else {
        // Without this, a shut with no end would still be in force when the refusal ran out. The
        // wait on the next step holds the caller until the server has dealt with the request to
        // refuse.
        m_impl->end_shut();
        m_impl->server.refuse_connections(seconds).wait();
    }
}

void Sandbox::end_outage() {
    m_impl->end_shut();
    // A stopped server is no error here, unlike in begin_outage(): the shut is cleared and there
    // are no connections to reopen.
    if (port() != 0) {
        m_impl->server.accept_connections().wait();
    }
}

void Sandbox::set_geolocation(Json reply) {
    m_impl->location.set_geolocation(std::move(reply));
}

void Sandbox::set_update(Json update) {
    m_impl->updates.set_update(update);
}

void Sandbox::set_update_file(const std::string& name, std::string bytes) {
    m_impl->updates.set_file(name, std::move(bytes));
}

std::size_t Sandbox::forget_sessions() {
    return m_impl->login.forget_sessions();
}

Json Sandbox::bids() const {
    return m_impl->marketplace.bids();
}

bool Sandbox::wait_for_bids(std::size_t count, double timeout_seconds) const {
    // Blocks only the calling thread. No lock of Impl is held meanwhile, so handlers can go on to
    // record the bids being waited for.
    return m_impl->marketplace.wait_for_bids(count, timeout_seconds);
}

Json Sandbox::requests() const {
    return m_impl->marketplace.requests();
}

void Sandbox::clear_records() {
    m_impl->marketplace.clear_records();
}

double Sandbox::now() const {
    // Counts from construction until start() is called, and each successful pass through start()
    // sets it back to zero.
    return m_impl->now();
}

}  // namespace tolvane::sandbox
