// The vendor's update service as the sandbox plays it, on its own host: the
// version request, the binary request, and the files their links name, each
// served beside its detached signature (the same name followed by ".sig") when
// the test gave one, or made with the scenario's signing key when it has one.
// What the service answers is the scenario's "update" object, which a test may
// replace while the sandbox runs. Every member is safe to call from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"
#include "sandbox/http_server.h"
#include "sandbox/router.h"
#include "sandbox/service_hosts.h"

namespace tolvane::sandbox {

class UpdateService {
public:
    // Reads the scenario's "update" object; throws std::invalid_argument when
    // it does not have the shape that Sandbox documents.
    UpdateService(const core::Json& scenario, const ServiceHosts& hosts);

    // GET /software/check_update, GET /software/binary and GET /files/<name>
    // on the update host.
    void add_routes(Router& router);

    // Replaces the "update" object; the files given with set_file stay.
    // Throws std::invalid_argument, changing nothing, for a malformed one.
    void set_update(const core::Json& update);

    // Serves `bytes` as /files/<name> from now on, in place of a file of that
    // name in the files folder.
    void set_file(const std::string& name, std::string bytes);

private:
    struct Scenario {
        core::Json version = 2.14;
        std::optional<core::Json> updater_link;  // absent: the key is left out of the reply
        std::optional<std::string> binary_down_link;
        bool not_json = false;
        bool drop_downloads = false;
        double download_seconds = 0;  // how long each /files/ body takes to arrive
        std::filesystem::path files_folder;  // empty: in-memory files only
        std::optional<std::string> signing_key;  // Ed25519 secret key, hex; none: no signature unless given
    };

    static Scenario parse(const core::Json& update);

    Reply check_update(const Request& request) const;
    Reply binary(const Request& request) const;
    Reply file(const Request& request) const;
    // The bytes of /files/<name>, from memory or from the files folder; the
    // caller holds the mutex.
    std::optional<std::string> served_bytes(const std::string& name) const;

    ServiceHosts m_hosts;
    mutable std::mutex m_mutex;  // guards everything below
    Scenario m_scenario;
    std::map<std::string, std::string> m_files;
};

}  // namespace tolvane::sandbox
