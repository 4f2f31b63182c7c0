// What a launch's proxy says before the browser relies on it: whether it takes
// connections, and whether it takes the user name and password. Only the
// proxy is asked: the request names a host that cannot exist (".invalid"), so
// a proxy that accepts it sends nothing anywhere.
#pragma once

#include <optional>
#include <string>

#include "toolkit/proxy_store.h"

namespace tolvane::toolkit {

enum class ProxyVerdict {
    Usable,              // it took the request and refused nothing in time
    UnknownHost,         // its host name does not resolve
    Refused,             // nothing listens on its address and port
    NoAnswer,            // no connection within the time-out
    CredentialsRefused,  // 407 or 401 to the user name and password
};

struct ProxyAnswer {
    ProxyVerdict verdict = ProxyVerdict::Usable;
    int status = 0;  // the status of its reply; 0 when it gave none
};

// Long enough for a proxy across the world, short enough that a launch
// behind a silent one does not seem to hang.
inline constexpr double kProxyProbeTimeout = 5.0;

// Asks the proxy once, the whole exchange within `timeout_seconds` of real time.
// A request for a host that cannot exist gets 401 from no server but the
// proxy itself: tinyproxy answers wrong credentials so, and 407 missing ones.
ProxyAnswer probe_proxy(const ProxyRecord& proxy, double timeout_seconds = kProxyProbeTimeout);

// The console line for a verdict other than Usable: names the proxy by host
// and port, never by its password.
std::optional<std::string> proxy_fault_line(const ProxyRecord& proxy, const ProxyAnswer& answer);

}  // namespace tolvane::toolkit
