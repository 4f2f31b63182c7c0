// One HTTP cookie as the browser driver reports it and the HTTP client's jar
// holds it, so that the two layers hand cookies over without a conversion.
#pragma once

#include <string>

namespace tolvane::core {

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // a leading "." makes it valid for subdomains too
    std::string path = "/";
    bool secure = false;
    bool http_only = false;
    long long expiry = 0;  // seconds since the epoch; 0 for a session cookie
};

}  // namespace tolvane::core
