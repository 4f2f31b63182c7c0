// Endpoints of outside services and paths of outside programs, fixed at build
// time. Code receives a Settings by reference; tests hand in their own.
#pragma once

#include <string>
#include <vector>

namespace tolvane::core {

struct Settings {
    std::string domain_name;        // marketplace back-office origin, no trailing slash
    std::string email_code_origin;  // sister host of the e-mail code login
    std::string update_service_origin;
    std::string ip_echo_origin;
    std::string geolocation_origin;
    std::string recaptcha_origin;
    std::string chrome_binary;
    std::string chromedriver_binary;
    std::string vendor_public_key;  // Ed25519, hex
    // Connect-to mappings for the HTTP client, each "host:port:address:port".
    std::vector<std::string> host_map;
    // Limits on every HTTP request, so a service that hangs gives an error, never a frozen bot.
    double http_connect_timeout_seconds = 10.0;
    double http_total_timeout_seconds = 30.0;
    // An order list, user id or bid request of the bot that has not answered
    // within this long is given up (page loads and downloads have their own).
    double marketplace_request_timeout_seconds = 10.0;
    // Whether standard output keeps a copy of every console write once the
    // console is routed to the page. Off but in the demo's build, whose
    // terminal echoes the console as it is written.
    bool console_echo = false;
    // The bot's pauses and the program's grace for a closed page. The test
    // builds shorten them, so that a test of a whole run waits less.
    double login_pause_seconds = 3.0;       // on the order list page, before the login
    double typing_pause_seconds = 1.0;      // between the steps of filling in the login form
    double poll_hint_pause_seconds = 20.0;  // after a failed poll's hint to poll less often
    double page_return_seconds = 3.0;       // for a closed page to connect again before the program ends

    // The values this build was configured with.
    static const Settings& built_in();
};

// Splits "a;b;;c" into {"a", "b", "c"}.
std::vector<std::string> split_host_map(const std::string& text);

}  // namespace tolvane::core
