// The version check: the page is told the program's own version at once, and
// a worker thread first provisions a missing shell runtime and then asks the
// update service for the latest version, writes both versions as one console
// line and offers a newer one to the page. Versions compare as decimal
// numbers, so 2.2 is newer than 2.14 and 2.140 is the same version.
#pragma once

#include <string>

#include "core/json.h"
#include "core/settings.h"
#include "host/bot_lifecycle.h"
#include "host/page_call.h"
#include "host/shell_provisioning.h"
#include "net/http_client.h"

namespace tolvane::host {

inline constexpr std::string_view update_check_error = "Error checking update";

// A check reply's version as a decimal number: a JSON number, or a text that
// holds one decimal number and nothing else (blanks around it allowed).
// Throws Error for anything else: a missing value, a boolean, an empty or
// malformed text, infinity or not-a-number.
double version_number(const core::Json& version);

// "Latest version: 2.2 >> Your version: 2.14", both in the shortest form that
// reads back the same, always with a fractional digit (3 is written 3.0).
std::string version_line(double latest, double own);

class UpdateCheck {
public:
    // Everything referred to must outlive this and every thread it starts.
    UpdateCheck(const core::Settings& settings, net::HttpClient& session, ShellProvisioning& provisioning,
                PageCall page, ThreadStarter start_thread = detached_threads());

    // set_version with the own version, then check_update on a thread of its
    // own; returns without waiting for it.
    void check_set_version();

    // The shell runtime's provisioning, which ends the program when it
    // provisions, then the version check; neither, and no console line, in a
    // build without an update service (an empty origin).
    void check_update();

    // The version request, the line with both versions, and set_update with
    // the newer version and its link when there is a link. Every failure ends
    // the check with the line "Error checking update". Never throws.
    void check_version_update();

private:
    const core::Settings& m_settings;
    net::HttpClient& m_session;
    ShellProvisioning& m_provisioning;
    PageCall m_page;
    ThreadStarter m_start_thread;
};

}  // namespace tolvane::host
