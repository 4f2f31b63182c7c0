/*
 * Answers two kinds of lookup from settings held in memory: which public address the caller has,
 * and where a given address lies. The constructor takes the settings from the scenario,
 * add_routes() ties echo() and locate() to their hosts, and set_geolocation() can swap the
 * location while requests are served. A mutex guards that swap against locate().
 */
#include "sandbox/location_services.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "sandbox/form.h"

namespace tolvane::sandbox {

namespace {

bool is_ip_address(const std::string& text) {
    // Sized for an IPv6 address, the larger of the two forms tried.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// The constructor and set_geolocation() both go through this check, so locate() can rely on an
// object when it walks the keys.
core::Json checked_reply(core::Json reply) {
    if (!reply.is_object()) {
        throw std::invalid_argument("a geolocation reply must be an object: " + reply.dump());
    }
    return reply;
}

}  // namespace

core::Json LocationServices::default_geolocation() {
    return {
        {"country_code", "GB"}, {"country_name", "United Kingdom"}, {"city", "London"},
        {"region", "England"},  {"timezone", "Europe/London"},
    };
}

LocationServices::LocationServices(const core::Json& scenario, const ServiceHosts& hosts)
    : m_hosts(hosts), m_geolocation(default_geolocation()) {
    // A scenario of another type, null for instance, leaves the defaults in place.
    if (!scenario.is_object()) {
        return;
    }
    if (const auto it = scenario.find("public_ip"); it != scenario.end()) {
        if (!it->is_string() || it->get<std::string>().empty()) {
            throw std::invalid_argument("scenario public_ip must be a non-empty text");
        }
        m_public_ip = it->get<std::string>();
    }
    if (const auto it = scenario.find("geolocation"); it != scenario.end()) {
        m_geolocation = checked_reply(*it);
    }
}

void LocationServices::add_routes(Router& router) {
    router.add(m_hosts.ip_echo, "GET", "/", [this](const Request& request) { return echo(request); });
    // The address is part of the path, so one prefix route takes them all.
    router.add_prefix(m_hosts.geolocation, "GET", "/", [this](const Request& request) { return locate(request); });
}

void LocationServices::set_geolocation(core::Json reply) {
    // Checked before the lock is taken: a bad reply throws and the old one stays in use.
    auto checked = checked_reply(std::move(reply));
    std::lock_guard lock(m_mutex);
    m_geolocation = std::move(checked);
}

Reply LocationServices::echo(const Request& request) const {
    // Without a public_ip in the scenario, the caller gets the address it connected from.
    const std::string ip = m_public_ip.empty() ? request.peer_address : m_public_ip;
    const auto* format = find_field(request.query, "format");
    if (format != nullptr && *format == "json") {
        return Reply::json(200, core::Json{{"ip", ip}});
    }
    Reply reply;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = ip + "\n";
    return reply;
}

Reply LocationServices::locate(const Request& request) const {
    // "/<address>/json/", the closing slash optional.
    std::string_view path = request.path;
    path.remove_prefix(1);
    const auto slash = path.find('/');
    const auto rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (slash == 0 || (rest != "/json" && rest != "/json/")) {
        return Reply::error(404, "expected /<address>/json/, not " + request.path);
    }
    // An IPv6 address may come with its colons encoded: "%3A%3A1" becomes "::1".
    const std::string ip = url_decode(path.substr(0, slash));
    if (!is_ip_address(ip)) {
        return Reply::error(400, "not an IP address: " + ip);
    }
    core::Json reply = {{"ip", ip}};
    std::lock_guard lock(m_mutex);
    for (const auto& [key, value] : m_geolocation.items()) {
        // An "ip" in the configured location is passed over, so the reply names the address that
        // was asked for.
        if (key != "ip") {
            reply[key] = value;
        }
    }
    return Reply::json(200, reply);
}

}  // namespace tolvane::sandbox
