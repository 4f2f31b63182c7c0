/*
 * Sorts replies of the marketplace into a lost login, a back-off and an outage by handing
 * net::Response values to check_session(), check_rate_limit() and check_gateway(). Each of the
 * three throws an exception of its own, SessionEnded, RateLimited or MarketplaceDown, and
 * otherwise returns quietly. The statuses overlap, so body and headers settle the matter: a 403 is
 * a back-off when plain but a lost login when it carries the login form, and a 503 is a back-off
 * with Retry-After but an outage without it.
 */
#include "engine/marketplace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvane::testing {
namespace {

TEST(MarketplaceTest, AReplyEndsTheSessionOnlyWhenItSaysTheLoginIsGone) {
    struct Case {
        const char* name;
        long status;
        const char* body;
        const char* redirect;
        bool ends;
    };
    // Of these statuses 401 settles the matter by itself. A redirect counts by where it leads, so
    // 302 to the login form ends the session and 301 to the order list does not. A page counts by
    // the login form in it, even after leading white space, but the same words inside JSON do not,
    // since an order's topic may hold them.
    const Case cases[] = {
        {"an order list", 200, R"({"orders": [], "all_orders_count": 0})", "", false},
        {"not signed in", 401, R"({"error": "not signed in"})", "", true},
        {"a plain refusal", 403, "Forbidden", "", false},
        {"the login form refused", 403, "<html><form action=\"/auth/login\"><input id=\"login-email\"></form>", "",
         true},
        {"a refusal that sends to the login form", 302, "Forbidden", "/auth/login?reason=forbidden", true},
        {"sent to the login form", 302, "", "http://writers.sandbox-market.com/auth/login", true},
        {"sent to a sign-in page", 303, "", "/login?next=/available_orders", true},
        {"moved elsewhere", 301, "", "http://writers.sandbox-market.com/available_orders", false},
        {"the login form in place of JSON", 200,
         "\n <html><form action=\"/auth/login\"><input id=\"login-email\"></form></html>", "", true},
        {"a maintenance page", 200, "<html><h1>We will be back shortly</h1></html>", "", false},
        {"a server error", 500, "Internal Server Error", "", false},
        {"JSON that mentions a login", 200, R"({"orders": [{"topic": "/auth/login login-email"}]})", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Response reply;
        reply.status = c.status;
        reply.body = c.body;
        reply.redirect_url = c.redirect;
        // The question and the throwing check have to agree on every row, so callers may use
        // either.
        EXPECT_EQ(engine::ends_session(reply), c.ends);
        if (c.ends) {
            EXPECT_THROW(engine::check_session(reply), engine::SessionEnded);
        } else {
            EXPECT_NO_THROW(engine::check_session(reply));
        }
    }
}

TEST(MarketplaceTest, AReplyCallsForABackOffOnlyWhenItAsksToBeLeftAlone) {
    struct Case {
        const char* name;
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
        bool backs_off;
        std::optional<std::string> retry_after;
    };
    // 429 and 403 need no header to call for a back-off, while 503 needs Retry-After. The header's
    // name is matched whatever its case, and its value is handed on as text, be it seconds or a
    // date. On 500 and 200 the header changes nothing.
    const Case cases[] = {
        {"too many requests", 429, {}, true, std::nullopt},
        {"too many requests, with a wait", 429, {{"retry-after", "120"}}, true, "120"},
        {"a plain refusal", 403, {}, true, std::nullopt},
        {"unavailable, with a date",
         503,
         {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
         true,
         "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"unavailable, saying nothing more", 503, {{"Content-Type", "text/plain"}}, false, std::nullopt},
        {"a server error with a wait", 500, {{"Retry-After", "5"}}, false, std::nullopt},
        {"an order list", 200, {{"Retry-After", "5"}}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Response reply;
        reply.status = c.status;
        reply.headers = c.headers;
        if (!c.backs_off) {
            EXPECT_NO_THROW(engine::check_rate_limit(reply));
            continue;
        }
        try {
            engine::check_rate_limit(reply);
            // Reached when nothing was thrown; without it a missing exception would let the row
            // pass.
            ADD_FAILURE() << "no back-off";
        } catch (const engine::RateLimited& limited) {
            EXPECT_EQ(limited.status, c.status);
            EXPECT_EQ(limited.retry_after, c.retry_after);
        }
    }
}

TEST(MarketplaceTest, OnlyAGatewaysWordWithoutATimeSaysTheMarketplaceIsDown) {
    struct Case {
        long status;
        bool retry_after;
        std::optional<std::string> cause;
    };
    // A 500 is not an outage: the server itself answered, if badly. The two rows with Retry-After
    // show that the header takes even a 502 or 503 out of this check.
    const Case cases[] = {
        {502, false, "status 502 Bad Gateway"},
        {503, false, "status 503 Service Unavailable"},
        {504, false, "status 504 Gateway Timeout"},
        // With a time to wait it is a back-off, the rate limit's to judge.
        {503, true, std::nullopt},
        {502, true, std::nullopt},
        {500, false, std::nullopt},
        {200, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.retry_after ? " with Retry-After" : ""));
        net::Response reply;
        reply.status = c.status;
        if (c.retry_after) {
            reply.headers = {{"Retry-After", "30"}};
        }
        if (!c.cause) {
            EXPECT_NO_THROW(engine::check_gateway(reply));
            continue;
        }
        try {
            engine::check_gateway(reply);
            ADD_FAILURE() << "the marketplace counted as up";
        } catch (const engine::MarketplaceDown& down) {
            EXPECT_EQ(down.cause, *c.cause);
            // Tells the caller that the request may have taken effect although no proper answer
            // came.
            EXPECT_TRUE(down.request_sent) << "the gateway may have passed a bid on";
            EXPECT_EQ(std::string(down.what()), "the marketplace does not answer (" + *c.cause + ")");
        }
    }
}

}  // namespace
}  // namespace tolvane::testing
