// The two outside services of the location check as the sandbox plays them:
// an IP echo that tells the caller its public address, and a geolocation
// service that answers, for any address, the reply a test has chosen.
// Every member is safe to call from any thread.
#pragma once

#include <mutex>
#include <string>

#include "core/json.h"
#include "sandbox/http_server.h"
#include "sandbox/router.h"
#include "sandbox/service_hosts.h"

namespace tolvane::sandbox {

class LocationServices {
public:
    // Reads the scenario's "public_ip" and "geolocation"; throws
    // std::invalid_argument when they do not have the shape Sandbox documents.
    LocationServices(const core::Json& scenario, const ServiceHosts& hosts);

    // GET / on the IP echo host and GET /<address>/json/ on the geolocation host.
    void add_routes(Router& router);

    // The reply for every later lookup; its "ip" is replaced by the address
    // asked for. Throws std::invalid_argument unless `reply` is an object.
    void set_geolocation(core::Json reply);

    // The reply of the default scenario: an address in London.
    static core::Json default_geolocation();

private:
    Reply echo(const Request& request) const;
    Reply locate(const Request& request) const;

    ServiceHosts m_hosts;
    std::string m_public_ip;  // empty: the caller's own address

    mutable std::mutex m_mutex;  // guards m_geolocation
    core::Json m_geolocation;
};

}  // namespace tolvane::sandbox
