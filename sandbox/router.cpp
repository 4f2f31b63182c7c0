#include "sandbox/router.h"

namespace tolvane::sandbox {

void Router::add(std::string host, std::string method, std::string path, Handler handler) {
    m_routes[Key{std::move(host), std::move(path)}][std::move(method)] = std::move(handler);
}

Reply Router::dispatch(const Request& request) const {
    auto found = m_routes.find(Key{request.host, request.path});
    if (found == m_routes.end()) {
        found = m_routes.find(Key{std::string{}, request.path});
    }
    if (found == m_routes.end()) {
        return Reply::error(404, "no such path: " + request.path);
    }
    const auto handler = found->second.find(request.method);
    if (handler == found->second.end()) {
        return Reply::error(405, request.method + " is not allowed on " + request.path);
    }
    return handler->second(request);
}

}  // namespace tolvane::sandbox
