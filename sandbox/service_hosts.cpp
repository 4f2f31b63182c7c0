/*
 * Builds the set of host names from the defaults in ServiceHosts, overwriting only those that the
 * scenario's "hosts" object gives. Each value passes through one check that also brings it to
 * lower case. The work is done on a local object, so a caller gets a complete set or an exception,
 * nothing half filled.
 */
#include "sandbox/service_hosts.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/text.h"

namespace tolvane::sandbox {

namespace {

// A name the router can match against a Host header: no scheme, port, path
// or white space, since the router compares the header without its port.
std::string host_name(const std::string& key, const core::Json& value) {
    if (!value.is_string() || value.get<std::string>().empty()) {
        throw std::invalid_argument("scenario hosts." + key + " must be a host name");
    }
    std::string name = value.get<std::string>();
    // One character outside the set refuses the whole name: "updates.test:8080" fails at the
    // colon. The parameter is unsigned char because std::isalnum is undefined for negative values.
    const bool bare = std::all_of(name.begin(), name.end(),
                                  [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
    if (!bare) {
        throw std::invalid_argument("scenario hosts." + key +
                                    " must be a bare host name, without scheme or port: " + name);
    }
    return core::ascii_lower(name);
}

}  // namespace

ServiceHosts ServiceHosts::from_scenario(const core::Json& scenario) {
    ServiceHosts hosts;
    if (!scenario.is_object()) {
        return hosts;
    }
    const auto found = scenario.find("hosts");
    if (found == scenario.end()) {
        return hosts;
    }
    if (!found->is_object()) {
        throw std::invalid_argument("scenario hosts must be an object");
    }
    for (const auto& [key, value] : found->items()) {
        if (key == "email_code") {
            hosts.email_code = host_name(key, value);
        } else if (key == "ip_echo") {
            hosts.ip_echo = host_name(key, value);
        } else if (key == "geolocation") {
            hosts.geolocation = host_name(key, value);
        } else if (key == "update") {
            hosts.update = host_name(key, value);
        } else {
            // Refused rather than skipped, since a misspelt key such as "geo" would otherwise
            // leave the default host silently in force.
            throw std::invalid_argument("scenario hosts has an unknown key: " + key);
        }
    }
    return hosts;
}

}  // namespace tolvane::sandbox
