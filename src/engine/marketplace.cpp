/*
 * Builds the requests for the marketplace and sorts its replies into usable ones and typed errors.
 * The URL, form and header functions only put values together; post_to_marketplace sends a form
 * and passes the reply through the session, rate limit and gateway checks, so its caller gets a
 * reply only when none of them threw. The order of the checks decides which error a reply becomes,
 * since one reply can fit several.
 */
#include "engine/marketplace.h"

#include <string_view>
#include <utility>

#include "engine/back_off.h"

namespace tolvane::engine {

namespace {

// What the login form's page holds and no JSON reply does: its e-mail input
// (the one the login controller types into) or the form's own address.
bool is_login_page(std::string_view body) {
    // The first character after white space must be '<', so JSON that merely mentions the login
    // address in one of its texts is not taken for the page.
    const auto start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos || body[start] != '<') {
        return false;
    }
    return body.find("login-email") != std::string_view::npos || body.find("/auth/login") != std::string_view::npos;
}

}  // namespace

bool ends_session(const net::Response& reply) {
    if (reply.status == 401) {
        return true;
    }
    // A redirect is settled by its target alone, without a look at its body: a 302 to /auth/login
    // ends the session, one to /available_orders does not.
    if (reply.status >= 300 && reply.status < 400) {
        const std::string_view target = reply.redirect_url;
        return target.find("auth") != std::string_view::npos || target.find("login") != std::string_view::npos;
    }
    return is_login_page(reply.body);
}

void check_session(const net::Response& reply) {
    if (ends_session(reply)) {
        throw SessionEnded("the marketplace ended the session (status " + std::to_string(reply.status) + ")");
    }
}

RateLimited::RateLimited(long status_, std::optional<std::string> retry_after_)
    : net::Error("the marketplace answered with status " + std::to_string(status_)),
      status(status_),
      retry_after(std::move(retry_after_)) {}

void check_rate_limit(const net::Response& reply) {
    // Read before the status is judged, because the header's mere presence is part of the
    // decision. Its value is passed on unparsed.
    auto retry_after = reply.header("Retry-After");
    if (calls_for_back_off(reply.status, retry_after.has_value())) {
        throw RateLimited(reply.status, std::move(retry_after));
    }
}

// The base class is initialised first, so the message has copied cause_ before the member moves it
// away.
MarketplaceDown::MarketplaceDown(std::string cause_, bool request_sent_, bool timed_out_)
    : net::Error("the marketplace does not answer (" + cause_ + ")"),
      cause(std::move(cause_)),
      request_sent(request_sent_),
      timed_out(timed_out_) {}

// A 502, 503 or 504 that carries Retry-After does not count as down here, and other statuses, 500
// included, pass through to the caller.
void check_gateway(const net::Response& reply) {
    static constexpr std::pair<long, const char*> down[] = {
        {502, "status 502 Bad Gateway"}, {503, "status 503 Service Unavailable"}, {504, "status 504 Gateway Timeout"}};
    for (const auto& [status, cause] : down) {
        // The gateway passed the request on, so a bid may have gone through.
        if (reply.status == status && !reply.header("Retry-After")) {
            throw MarketplaceDown(cause, true, false);
        }
    }
}

net::Response post_to_marketplace(net::HttpClient& session, const std::string& url, const net::Form& form) {
    net::Response reply;
    try {
        reply = session.post_form(url, form);
    } catch (const net::NoReply& none) {
        // Keeps the client's own account of the failure: request_sent tells whether a bid may have
        // arrived without a reply, and timed_out lets MarketplaceOutage skip the next pause.
        throw MarketplaceDown(none.cause, none.request_sent, none.timed_out);
    }
    // The session comes first because the login page can arrive under a status that a later check
    // would claim: a 503 with the login form must throw SessionEnded, not MarketplaceDown.
    check_session(reply);
    check_rate_limit(reply);
    check_gateway(reply);
    return reply;
}

// domain_name must carry the scheme and no trailing slash: paths are appended to it as it stands,
// and marketplace_headers sends the same string as Origin.
std::string order_list_url(const std::string& domain_name) {
    return domain_name + "/available_orders?ajax=listOrders";
}

std::string user_id_url(const std::string& domain_name) {
    return domain_name + "/available_orders";
}

std::string bid_url(const std::string& domain_name) {
    return domain_name + "/orders_available?ajax=apply";
}

std::string form_text(const core::Json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    // Strings are handled above because dump would keep their quotes in the form. The number 87
    // becomes 87, and a null becomes the word null.
    return value.dump();
}

net::Form order_list_form(const core::Json& user_id, const net::FormValue& academic_levels,
                          const std::string& limit_from) {
    return {
        {"wind", form_text(user_id)},
        {"query_string", std::string()},
        {"type_of_work[]", std::string("any")},
        {"type_of_paper[]", std::string("any")},
        {"subject[]", std::string("any")},
        {"deadline[]", std::string("any")},
        {"pages_from", std::string("1")},
        {"pages_to", std::string()},
        {"academic_level[]", academic_levels},
        {"preferences[]", std::string("any")},
        {"sort", std::string("writer_default")},
        {"sort_dir", std::string("asc")},
        {"limit_from", limit_from},
    };
}

net::Form user_id_form() {
    return {{"ajax_load_page", std::string("true")}};
}

net::Form bid_form(const std::string& order_id, const std::string& reason, const std::string& bid) {
    return {
        {"order", order_id},
        {"has_resources_access", std::string("1")},
        {"reason", reason},
        {"bid", bid},
    };
}

net::Headers marketplace_headers(const std::string& domain_name, const std::string& sec_ch_ua,
                                 const std::string& user_agent) {
    return {
        {"Accept", "application/json, text/javascript, */*; q=0.01"},
        {"Accept-Language", "en-GB,en-US;q=0.9,en;q=0.8"},
        {"Connection", "keep-alive"},
        {"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
        {"Origin", domain_name},
        {"Referer", domain_name + "/invitations"},
        {"sec-ch-ua", sec_ch_ua},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", "\"Windows\""},
        {"sec-fetch-dest", "empty"},
        {"sec-fetch-mode", "cors"},
        {"sec-fetch-site", "same-origin"},
        {"user-agent", user_agent},
    };
}

// The id in email_xpath and the marker in login_required are also written out in is_login_page and
// ends_session, so a change to the login page has to be made in both places. login_refused matches
// only the beginning of the message, with white space normalised, so the rest of its wording may
// vary.
core::Json get_default_vals() {
    return {
        {"email_xpath", R"(//input[@id="login-email"])"},
        {"password_xpath", R"(//input[@id="login-password"])"},
        {"login_required", "auth"},
        {"login_success", "com/available_orders"},
        {"login_button", "//button[text()='Sign In']"},
        // The login page's own word that it refused the e-mail or the password.
        {"login_refused",
         "//p[@id='login-error'][starts-with(normalize-space(.), 'Wrong') or "
         "starts-with(normalize-space(.), 'No writer account')]"},
    };
}

}  // namespace tolvane::engine
