/*
 * Keeps handlers in two ordered maps, one for exact paths and one for prefixes, each keyed by host
 * and path with a table of methods beneath. A request settles on the first path that matches and
 * only then looks up its method, so a missing method gives 405 even where a less specific route
 * has it. The maps carry no lock, so routes must be in place before other threads dispatch.
 */
#include "sandbox/router.h"

namespace tolvane::sandbox {

void Router::add(std::string host, std::string method, std::string path, Handler handler) {
    m_routes[Key{std::move(host), std::move(path)}][std::move(method)] = std::move(handler);
}

void Router::add_prefix(std::string host, std::string method, std::string prefix, Handler handler) {
    m_prefixes[Key{std::move(host), std::move(prefix)}][std::move(method)] = std::move(handler);
}

const Router::Methods* Router::find_prefix(const std::string& host, const std::string& path) const {
    const Methods* best = nullptr;
    std::size_t best_length = 0;
    // Keys sort by host first and the empty string sorts lowest, so this starts at the host's
    // first prefix and stops at the next host.
    for (auto it = m_prefixes.lower_bound(Key{host, std::string{}}); it != m_prefixes.end() && it->first.first == host;
         ++it) {
        const auto& prefix = it->first.second;
        if (path.starts_with(prefix) && (best == nullptr || prefix.size() > best_length)) {
            best = &it->second;
            best_length = prefix.size();
        }
    }
    return best;
}

Reply Router::dispatch(const Request& request) const {
    const Methods* methods = nullptr;
    for (const auto& host : {request.host, std::string{}}) {
        if (const auto found = m_routes.find(Key{host, request.path}); found != m_routes.end()) {
            methods = &found->second;
            break;
        }
    }
    if (methods == nullptr) {
        methods = find_prefix(request.host, request.path);
    }
    if (methods == nullptr) {
        methods = find_prefix(std::string{}, request.path);
    }
    if (methods == nullptr) {
        return Reply::error(404, "no such path: " + request.path);
    }
    const auto handler = methods->find(request.method);
    if (handler == methods->end()) {
        return Reply::error(405, request.method + " is not allowed on " + request.path);
    }
    return handler->second(request);
}

}  // namespace tolvane::sandbox
