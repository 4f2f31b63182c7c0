// The sandbox host: makes sandboxes for the test programs that run under
// Wine, which cannot start a Linux process themselves (tests/windows/wine-run
// starts this program beside each). Every sandbox is the real one, in this
// process; a program drives it through the calls below (remote_sandbox.cpp),
// and through the sandbox's own /_control/ routes once it serves.
//   POST /sandboxes                      the scenario             -> {"id": n}
//   POST /sandboxes/<id>/start           {"port", "address"}      -> {"port": n}
//   POST /sandboxes/<id>/stop                                     -> {}
//   POST /sandboxes/<id>/close           stops it and forgets it  -> {}
//   POST /sandboxes/<id>/wait_for_bids   {"count", "timeout"}     -> {"arrived": bool}
//   GET  /sandboxes/<id>/now                                      -> {"now": s}
// A body or scenario of the wrong shape answers 400 with the reason, an
// unknown sandbox or call 404, a port that cannot be bound 500.
//
// Prints "sandbox host listening on 127.0.0.1:<port>" once it serves, and
// serves until SIGTERM or SIGINT, which it is also sent when its parent ends.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.h"
#include "sandbox/http_server.h"
#include "sandbox/router.h"
#include "sandbox/sandbox.h"

namespace tolvane::sandbox {
namespace {

using core::Json;

Json body_of(const Request& request) {
    if (request.body.empty()) {
        return Json::object();
    }
    try {
        return Json::parse(request.body);
    } catch (const Json::parse_error& e) {
        throw std::invalid_argument(std::string("body is not JSON: ") + e.what());
    }
}

class SandboxHost {
public:
    SandboxHost() {
        m_router.add("", "POST", "/sandboxes",
                     [this](const Request& request) { return answer([&] { return create(body_of(request)); }); });
        for (const char* method : {"GET", "POST"}) {
            m_router.add_prefix("", method, "/sandboxes/", [this](const Request& request) { return call(request); });
        }
    }

    Reply handle(const Request& request) { return m_router.dispatch(request); }

private:
    using Call = Json (*)(Sandbox&, const Json& body);

    // The calls on one sandbox, by method and name.
    static const std::map<std::pair<std::string_view, std::string_view>, Call>& calls() {
        static const std::map<std::pair<std::string_view, std::string_view>, Call> table = {
            {{"POST", "start"},
             [](Sandbox& sandbox, const Json& body) {
                 const auto port = sandbox.start(body.value("port", std::uint16_t{0}),
                                                 body.value("address", std::string("127.0.0.1")));
                 return Json{{"port", port}};
             }},
            {{"POST", "stop"},
             [](Sandbox& sandbox, const Json&) {
                 sandbox.stop();
                 return Json::object();
             }},
            {{"POST", "outage"},
             [](Sandbox& sandbox, const Json& body) {
                 const auto mode = body.at("mode").get<std::string>() == "shut" ? OutageMode::Shut : OutageMode::Refuse;
                 std::optional<double> seconds;
                 if (body.contains("seconds")) {
                     seconds = body.at("seconds").get<double>();
                 }
                 sandbox.begin_outage(mode, seconds);
                 return Json::object();
             }},
            {{"POST", "end_outage"},
             [](Sandbox& sandbox, const Json&) {
                 sandbox.end_outage();
                 return Json::object();
             }},
            // Through the host rather than the sandbox's /_control/ route,
            // which an outage closes with the rest of its port.
            {{"POST", "add_order"},
             [](Sandbox& sandbox, const Json& body) {
                 sandbox.add_order(body);
                 return Json::object();
             }},
            {{"POST", "wait_for_bids"},
             [](Sandbox& sandbox, const Json& body) {
                 return Json{{"arrived", sandbox.wait_for_bids(body.at("count").get<std::size_t>(),
                                                               body.at("timeout").get<double>())}};
             }},
            {{"GET", "now"},
             [](Sandbox& sandbox, const Json&) {
                 return Json{{"now", sandbox.now()}};
             }},
        };
        return table;
    }

    // The reply to `make`'s result; its failures as the header says.
    template <typename Make>
    static Reply answer(Make make) {
        try {
            return Reply::json(200, make());
        } catch (const std::invalid_argument& e) {
            return Reply::error(400, e.what());
        } catch (const Json::exception& e) {
            return Reply::error(400, e.what());
        } catch (const std::exception& e) {
            return Reply::error(500, e.what());
        }
    }

    Json create(const Json& scenario) {
        auto sandbox = std::make_shared<Sandbox>(scenario);
        std::lock_guard lock(m_mutex);
        const int id = ++m_last_id;
        m_sandboxes[id] = std::move(sandbox);
        return Json{{"id", id}};
    }

    // "/sandboxes/<id>/<name>"
    Reply call(const Request& request) {
        const std::string_view rest = std::string_view(request.path).substr(std::string_view("/sandboxes/").size());
        const auto slash = rest.find('/');
        int id = 0;
        try {
            id = std::stoi(std::string(rest.substr(0, slash)));
        } catch (const std::exception&) {
            return Reply::error(404, "no sandbox " + std::string(rest.substr(0, slash)));
        }
        const std::string_view name = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        std::shared_ptr<Sandbox> sandbox;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_sandboxes.find(id);
            if (it == m_sandboxes.end()) {
                return Reply::error(404, "no sandbox " + std::to_string(id));
            }
            sandbox = it->second;
            if (request.method == "POST" && name == "close") {
                m_sandboxes.erase(it);
            }
        }
        if (name == "close") {
            // Stopped here rather than by whichever thread lets go of it last.
            sandbox->stop();
            return Reply::json(200, Json::object());
        }
        const auto it = calls().find({request.method, name});
        if (it == calls().end()) {
            return Reply::error(404, "no call " + request.method + " " + std::string(name));
        }
        return answer([&] { return it->second(*sandbox, body_of(request)); });
    }

    Router m_router;
    std::mutex m_mutex;
    int m_last_id = 0;
    std::map<int, std::shared_ptr<Sandbox>> m_sandboxes;
};

}  // namespace
}  // namespace tolvane::sandbox

int main() {
    // Blocked before any thread starts, so every thread inherits the mask and
    // the signals reach only the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) {
        return 0;  // the parent ended before it could be watched
    }

    try {
        tolvane::sandbox::SandboxHost host;
        tolvane::sandbox::HttpServer server([&host](const auto& request) { return host.handle(request); },
                                            [] { return 0.0; });
        const auto port = server.start("127.0.0.1", 0);
        std::cout << "sandbox host listening on 127.0.0.1:" << port << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "sandbox_host: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
