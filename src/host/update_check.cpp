#include "host/update_check.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "core/console.h"
#include "core/number_format.h"
#include "core/text.h"
#include "host/error.h"
#include "host/startup.h"

namespace tolvane::host {

using core::trimmed;

namespace {

double finite(double value, const core::Json& version) {
    if (!std::isfinite(value)) {
        throw Error("The latest version is not a finite number: " + version.dump());
    }
    return value;
}

}  // namespace

double version_number(const core::Json& version) {
    if (version.is_number()) {
        return finite(version.get<double>(), version);
    }
    if (version.is_string()) {
        std::string_view text = trimmed(version.get_ref<const std::string&>());
        if (!text.empty() && text.front() == '+') {
            text.remove_prefix(1);
        }
        double value = 0;
        const auto [end, error] =
            std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
        if (!text.empty() && error == std::errc() && end == text.data() + text.size()) {
            return finite(value, version);
        }
    }
    throw Error("The latest version is not a number: " + version.dump());
}

std::string version_line(double latest, double own) {
    return "Latest version: " + core::format_number(latest) + " >> Your version: " + core::format_number(own);
}

UpdateCheck::UpdateCheck(const core::Settings& settings, net::HttpClient& session, ShellProvisioning& provisioning,
                         PageCall page, ThreadStarter start_thread)
    : m_settings(settings),
      m_session(session),
      m_provisioning(provisioning),
      m_page(std::move(page)),
      m_start_thread(std::move(start_thread)) {}

void UpdateCheck::check_set_version() {
    m_page("set_version", core::Json::array({current_version}));
    m_start_thread([this] { check_update(); });
}

void UpdateCheck::check_update() {
    // A build made without an update service has nothing to ask, and says
    // nothing about it: the version on the page is all there is.
    if (m_settings.update_service_origin.empty()) {
        return;
    }
    m_provisioning.generate_electron_exe();
    check_version_update();
}

void UpdateCheck::check_version_update() {
    try {
        // 1. The body is read as JSON whatever the status.
        const core::Json reply = m_session
                                     .get(m_settings.update_service_origin + "/software/check_update?software=" +
                                          net::url_encode(std::string(account_name)))
                                     .json();
        if (!reply.is_object()) {
            throw Error("The update service's reply is not a record: " + reply.dump());
        }
        // 2. A missing version is as unusable as a malformed one.
        const auto version = reply.find("version");
        if (version == reply.end()) {
            throw Error("The update service's reply has no version");
        }
        const double latest = version_number(*version);
        // 3. Written for every usable version, newer or not.
        core::print(version_line(latest, current_version));
        // 4. A newer version needs the key; only its value may be null.
        if (latest > current_version) {
            const auto link = reply.find("updater_link");
            if (link == reply.end()) {
                throw Error("The update service's reply has no updater link");
            }
            if (link->is_null()) {
                return;
            }
            if (!link->is_string()) {
                throw Error("The updater link is not a text: " + link->dump());
            }
            m_page("set_update", core::Json::array({latest, *link}));
        }
    } catch (const std::exception&) {
        // 5. The check's failures, of whatever kind, reach the user as one line.
        core::print(update_check_error);
    }
}

}  // namespace tolvane::host
