/*
 * Answers the version request, the binary request and file downloads from one parsed scenario and
 * a map of in-memory files, both guarded by a single mutex. The handlers read that state afresh on
 * each request, so a replaced scenario or an added file shows in the next reply without touching
 * the routes. Parsing is kept apart from storing, so a malformed scenario is refused before
 * anything changes. A download looks for served bytes first and makes a signature only when none
 * were found under the requested name.
 */
#include "sandbox/update_service.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "platform/code_signature.h"
#include "sandbox/form.h"

namespace tolvane::sandbox {

namespace {

constexpr std::string_view files_prefix = "/files/";

// What a service that has broken down sends in place of JSON.
Reply not_json_reply() {
    return Reply::html(200, "<!doctype html><title>Service unavailable</title><p>Try again later.</p>");
}

// A file that cannot be opened gives nullopt and ends as a 404, while an empty file gives an empty
// string and is served with status 200. Binary mode keeps the bytes unchanged on every platform,
// which the signature made over them depends on.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes a throwaway signature and takes a std::runtime_error as the sign of an unusable key. Any
// other exception passes through to the caller of parse.
bool usable_signing_key(const std::string& secret_key_hex) {
    try {
        platform::signature_over("", secret_key_hex);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

// Starts from a fresh Scenario, so a new object replaces the old one rather than merging with it:
// after {"version": 3} an earlier signing key or files folder is gone. Null gives plain defaults.
UpdateService::Scenario UpdateService::parse(const core::Json& update) {
    Scenario scenario;
    if (update.is_null()) {
        return scenario;
    }
    if (!update.is_object()) {
        throw std::invalid_argument("scenario update must be an object");
    }
    for (const auto& [key, value] : update.items()) {
        if (key == "version") {
            // Any JSON value: the program's handling of a text, a null or a
            // list is exactly what the tests look at.
            scenario.version = value;
        } else if (key == "updater_link") {
            if (!value.is_null() && !value.is_string()) {
                throw std::invalid_argument("scenario update.updater_link must be a text or null");
            }
            // Keeps a null as a value of its own: "updater_link": null is sent as null in the
            // version reply, whereas an absent key leaves the optional empty and the reply without
            // that key.
            scenario.updater_link = value;
        } else if (key == "binary_down_link") {
            if (!value.is_string()) {
                throw std::invalid_argument("scenario update.binary_down_link must be a text");
            }
            scenario.binary_down_link = value.get<std::string>();
        } else if (key == "not_json" || key == "drop_downloads") {
            if (!value.is_boolean()) {
                throw std::invalid_argument("scenario update." + key + " must be true or false");
            }
            (key == "not_json" ? scenario.not_json : scenario.drop_downloads) = value.get<bool>();
        } else if (key == "download_seconds") {
            if (!value.is_number() || value.get<double>() < 0 || value.get<double>() > 60) {
                throw std::invalid_argument("scenario update.download_seconds must be a number from 0 to 60");
            }
            scenario.download_seconds = value.get<double>();
        } else if (key == "signing_key") {
            // Tried once here, so that a key of the wrong shape is refused with
            // the scenario rather than by every signature request.
            if (!value.is_string() || !usable_signing_key(value.get<std::string>())) {
                throw std::invalid_argument(
                    "scenario update.signing_key must be an Ed25519 secret key of 128 hex digits");
            }
            scenario.signing_key = value.get<std::string>();
        } else if (key == "files_folder") {
            // A relative path would depend on the working directory of the process. Whether the
            // folder exists is not checked here; a missing one shows up as a 404 for each file
            // asked of it.
            if (!value.is_string() || !std::filesystem::path(value.get<std::string>()).is_absolute()) {
                throw std::invalid_argument("scenario update.files_folder must be an absolute path");
            }
            scenario.files_folder = value.get<std::string>();
        } else {
            throw std::invalid_argument("scenario update has an unknown key: " + key);
        }
    }
    return scenario;
}

UpdateService::UpdateService(const core::Json& scenario, const ServiceHosts& hosts) : m_hosts(hosts) {
    if (scenario.is_object()) {
        if (const auto it = scenario.find("update"); it != scenario.end()) {
            m_scenario = parse(*it);
        }
    }
}

// The handlers capture this, so the service must outlive the router's use of them. The host is
// fixed at registration; set_update cannot move the service to another.
void UpdateService::add_routes(Router& router) {
    router.add(m_hosts.update, "GET", "/software/check_update",
               [this](const Request& request) { return check_update(request); });
    router.add(m_hosts.update, "GET", "/software/binary", [this](const Request& request) { return binary(request); });
    router.add_prefix(m_hosts.update, "GET", std::string(files_prefix),
                      [this](const Request& request) { return file(request); });
}

void UpdateService::set_update(const core::Json& update) {
    // Parsed before the lock is taken: a throw leaves the current scenario in place, and requests
    // are not held up while the new one is checked.
    Scenario parsed = parse(update);
    std::lock_guard lock(m_mutex);
    m_scenario = std::move(parsed);
}

void UpdateService::set_file(const std::string& name, std::string bytes) {
    std::lock_guard lock(m_mutex);
    // The name is matched against the decoded request, so it is given unescaped: "a b.zip" answers
    // /files/a%20b.zip. A second call with the same name replaces the bytes.
    m_files[name] = std::move(bytes);
}

Reply UpdateService::check_update(const Request& request) const {
    std::lock_guard lock(m_mutex);
    // Tested before the parameters, so during a simulated breakdown even a request that would earn
    // a 400 or 404 gets the HTML page with status 200.
    if (m_scenario.not_json) {
        return not_json_reply();
    }
    const auto* software = find_field(request.query, "software");
    if (software == nullptr) {
        return Reply::error(400, "the software parameter is missing");
    }
    if (*software != "tolvane") {
        return Reply::error(404, "unknown software: " + *software);
    }
    core::Json reply = {{"software", *software}, {"version", m_scenario.version}};
    if (m_scenario.updater_link) {
        reply["updater_link"] = *m_scenario.updater_link;
    }
    return Reply::json(200, reply);
}

Reply UpdateService::binary(const Request& request) const {
    std::lock_guard lock(m_mutex);
    if (m_scenario.not_json) {
        return not_json_reply();
    }
    const auto* name = find_field(request.query, "binary_name");
    if (name == nullptr) {
        return Reply::error(400, "the binary_name parameter is missing");
    }
    if (*name != "electron") {
        return Reply::error(404, "unknown binary: " + *name);
    }
    core::Json reply = {{"binary_name", *name}};
    if (m_scenario.binary_down_link) {
        reply["binary_down_link"] = *m_scenario.binary_down_link;
    }
    return Reply::json(200, reply);
}

std::optional<std::string> UpdateService::served_bytes(const std::string& name) const {
    // Memory is searched first and takes any name, so "sub/a.zip" can be served from here, though
    // the folder lookup below refuses a name with a slash.
    if (const auto it = m_files.find(name); it != m_files.end()) {
        return it->second;
    }
    if (!m_scenario.files_folder.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
        !name.empty()) {
        return read_whole_file(m_scenario.files_folder / name);
    }
    return std::nullopt;
}

Reply UpdateService::file(const Request& request) const {
    // The name is everything after the prefix, a query included, so a link
    // that carries one and its ".sig" beside it name two different files.
    const std::string name = url_decode(std::string_view(request.target).substr(files_prefix.size()));
    std::lock_guard lock(m_mutex);
    // Comes before the lookup, so a name that does not exist loses its connection too instead of
    // getting a 404.
    if (m_scenario.drop_downloads) {
        Reply dropped;
        dropped.delivery = Reply::Delivery::Drop;
        return dropped;
    }
    std::optional<std::string> bytes = served_bytes(name);
    // With a signing key every file comes with its signature, unless the
    // test gave one of its own under that name.
    constexpr std::string_view sig = ".sig";
    if (!bytes && m_scenario.signing_key && name.ends_with(sig)) {
        // For "app.zip?v=2.sig" the last four characters are cut and the bytes of "app.zip?v=2"
        // are signed. This happens on every request, so the signature follows a file that set_file
        // has replaced. When the file itself is not served, bytes stays empty and the reply is a
        // 404.
        if (const auto signed_bytes = served_bytes(name.substr(0, name.size() - sig.size()))) {
            bytes = platform::signature_over(*signed_bytes, *m_scenario.signing_key);
        }
    }
    if (!bytes) {
        return Reply::error(404, "no file " + name);
    }
    Reply reply;
    reply.content_type = "application/octet-stream";
    reply.body = std::move(*bytes);
    // Only the wish for a slow delivery is recorded here. The mutex is released on return, so a
    // download spread over many seconds does not block set_update or other requests meanwhile.
    reply.spread_seconds = m_scenario.download_seconds;
    return reply;
}

}  // namespace tolvane::sandbox
