// The sandbox's routing table: one handler per host, path and method. Every
// service the sandbox plays adds its routes here. A route with an empty host
// answers on any Host header; a route for the request's exact host wins.
// Prefix routes catch whole path families (a path that carries an address).
#pragma once

#include <map>
#include <string>
#include <utility>

#include "sandbox/http_server.h"

namespace tolvane::sandbox {

class Router {
public:
    using Handler = HttpServer::Handler;

    // `host` lower-case without port, or empty for any host; `path` without query.
    void add(std::string host, std::string method, std::string path, Handler handler);
    // Answers every path that starts with `prefix`. Exact routes win over
    // prefix routes, whatever their host; among prefix routes the request's
    // own host wins, then the longest prefix.
    void add_prefix(std::string host, std::string method, std::string prefix, Handler handler);

    // The matching route's reply; a JSON 404 for an unknown path and a JSON 405
    // for a known path asked with another method.
    Reply dispatch(const Request& request) const;

private:
    using Key = std::pair<std::string, std::string>;  // host, path or prefix
    using Methods = std::map<std::string, Handler>;
    const Methods* find_prefix(const std::string& host, const std::string& path) const;

    std::map<Key, Methods> m_routes;
    std::map<Key, Methods> m_prefixes;
};

}  // namespace tolvane::sandbox
