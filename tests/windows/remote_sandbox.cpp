// sandbox::Sandbox for the test programs that run under Wine: the same class,
// whose sandbox is a real one in the Linux sandbox host beside the program
// (sandbox_host.cpp, at TOLVANE_SANDBOX_HOST), so the suites and their
// fixtures are the same on both systems. The host makes, starts, stops and
// times each sandbox; the rest goes to the sandbox's own /_control/ routes,
// which it answers once it serves.

#include <curl/curl.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "sandbox/sandbox.h"

namespace tolvane::sandbox {

namespace {

size_t append_body(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The JSON reply to `method` `url` with `body`. A 400 becomes
// std::invalid_argument with its reason, as the sandbox in-process throws
// for what it refuses; no reply or another status, std::runtime_error.
Json exchange(const char* method, const std::string& url, const std::string& body = {}, long timeout_seconds = 30) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        throw std::runtime_error("cannot make a libcurl handle");
    }
    std::string reply;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    if (std::string_view(method) == "POST") {
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (result != CURLE_OK) {
        throw std::runtime_error(std::string(method) + " " + url + ": " + curl_easy_strerror(result));
    }
    const Json answer = Json::parse(reply, nullptr, false);
    if (status == 400) {
        throw std::invalid_argument(answer.is_object() ? answer.value("error", reply) : reply);
    }
    if (status != 200 || answer.is_discarded()) {
        throw std::runtime_error(std::string(method) + " " + url + " answered " + std::to_string(status) + ": " +
                                 reply);
    }
    return answer;
}

std::string host_address() {
    const char* address = std::getenv("TOLVANE_SANDBOX_HOST");
    if (address == nullptr || *address == '\0') {
        throw std::runtime_error("TOLVANE_SANDBOX_HOST is not set: run the program with tests/windows/wine-run");
    }
    return address;
}

const char* mode_name(FaultMode mode) {
    switch (mode) {
        case FaultMode::None:
            return "none";
        case FaultMode::Status500:
            return "status_500";
        case FaultMode::Status429:
            return "status_429";
        case FaultMode::Status403:
            return "status_403";
        case FaultMode::Status503:
            return "status_503";
        case FaultMode::NotJson:
            return "not_json";
        case FaultMode::Slow:
            return "slow";
        case FaultMode::Drop:
            return "drop";
        case FaultMode::Oversized:
            return "oversized";
    }
    throw std::invalid_argument("unknown fault mode");
}

const char* endpoint_name(FaultEndpoint endpoint) {
    switch (endpoint) {
        case FaultEndpoint::All:
            return "all";
        case FaultEndpoint::OrderList:
            return "order_list";
        case FaultEndpoint::Bid:
            return "bid";
    }
    throw std::invalid_argument("unknown fault endpoint");
}

}  // namespace

struct Sandbox::Impl {
    std::string host = "http://" + host_address() + "/sandboxes/";
    std::string id;
    std::uint16_t port = 0;

    Json call_host(const char* method, const std::string& name, const Json& body = Json::object(),
                   long timeout_seconds = 30) const {
        return exchange(method, host + id + "/" + name, body.dump(), timeout_seconds);
    }

    Json control(const char* method, const std::string& path, const std::string& body = "{}") const {
        if (port == 0) {
            throw std::logic_error("the sandbox takes /_control/ calls only while it serves");
        }
        return exchange(method, "http://127.0.0.1:" + std::to_string(port) + "/_control/" + path, body);
    }
};

Sandbox::Sandbox(Json scenario) : m_impl(std::make_unique<Impl>()) {
    const Json made = exchange("POST", m_impl->host.substr(0, m_impl->host.size() - 1), scenario.dump());
    m_impl->id = std::to_string(made.at("id").get<int>());
}

Sandbox::~Sandbox() {
    try {
        m_impl->call_host("POST", "close");
    } catch (const std::exception&) {
        // The host ends with the program in any case, and its sandboxes with it.
    }
}

std::uint16_t Sandbox::start(std::uint16_t port, const std::string& address) {
    if (m_impl->port != 0) {
        throw std::logic_error("sandbox is already running");
    }
    m_impl->port =
        m_impl->call_host("POST", "start", {{"port", port}, {"address", address}}).at("port").get<std::uint16_t>();
    return m_impl->port;
}

void Sandbox::stop() {
    m_impl->call_host("POST", "stop");
    m_impl->port = 0;
}

std::uint16_t Sandbox::port() const {
    return m_impl->port;
}

void Sandbox::add_order(Json entry) {
    // Through the host: a test adds orders during an outage too.
    m_impl->call_host("POST", "add_order", entry);
}

void Sandbox::remove_order(const Json& id) {
    m_impl->control("POST", "orders/remove", Json{{"id", id}}.dump());
}

void Sandbox::set_fault(Fault fault) {
    Json body = {{"mode", mode_name(fault.mode)},
                 {"count", fault.count},
                 {"delay", fault.delay_seconds},
                 {"size", fault.size_bytes},
                 {"endpoint", endpoint_name(fault.endpoint)}};
    if (fault.retry_after) {
        body["retry_after"] = *fault.retry_after;
    }
    m_impl->control("POST", "fault", body.dump());
}

// Through the host, which takes the call while the sandbox answers nothing.
void Sandbox::begin_outage(OutageMode mode, std::optional<double> seconds) {
    Json body = {{"mode", mode == OutageMode::Shut ? "shut" : "refuse"}};
    if (seconds) {
        body["seconds"] = *seconds;
    }
    m_impl->call_host("POST", "outage", body);
}

void Sandbox::end_outage() {
    m_impl->call_host("POST", "end_outage");
}

void Sandbox::set_geolocation(Json reply) {
    m_impl->control("POST", "geolocation", reply.dump());
}

void Sandbox::set_update(Json update) {
    m_impl->control("POST", "update", update.dump());
}

void Sandbox::set_update_file(const std::string& name, std::string bytes) {
    char* escaped = curl_easy_escape(nullptr, name.c_str(), static_cast<int>(name.size()));
    const std::string query = escaped == nullptr ? name : escaped;
    curl_free(escaped);
    m_impl->control("POST", "update/file?name=" + query, bytes);
}

std::size_t Sandbox::forget_sessions() {
    return m_impl->control("POST", "sessions/forget").at("forgotten").get<std::size_t>();
}

Json Sandbox::bids() const {
    return m_impl->control("GET", "bids");
}

bool Sandbox::wait_for_bids(std::size_t count, double timeout_seconds) const {
    return m_impl
        ->call_host("POST", "wait_for_bids", {{"count", count}, {"timeout", timeout_seconds}},
                    static_cast<long>(timeout_seconds) + 30)
        .at("arrived")
        .get<bool>();
}

Json Sandbox::requests() const {
    return m_impl->control("GET", "requests");
}

void Sandbox::clear_records() {
    m_impl->control("POST", "reset");
}

double Sandbox::now() const {
    return m_impl->call_host("GET", "now").at("now").get<double>();
}

}  // namespace tolvane::sandbox
