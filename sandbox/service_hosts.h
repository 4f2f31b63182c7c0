// The host names under which the sandbox plays the services whose paths could
// collide with the marketplace's: the e-mail code page, the IP echo, the
// geolocation service and the update service. The marketplace itself answers on any host.
#pragma once

#include <string>

#include "core/json.h"

namespace tolvane::sandbox {

struct ServiceHosts {
    std::string email_code = "auth.sandbox-market.com";
    std::string ip_echo = "ip.sandbox-market.com";
    std::string geolocation = "geo.sandbox-market.com";
    std::string update = "updates.sandbox-market.com";

    // From the scenario's "hosts" object, {"email_code", "ip_echo", "geolocation", "update"};
    // absent keys keep the defaults, names are lower-cased. Throws
    // std::invalid_argument for an unknown key or a value that is not a bare host name.
    static ServiceHosts from_scenario(const core::Json& scenario);
};

}  // namespace tolvane::sandbox
