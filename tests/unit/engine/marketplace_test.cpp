#include "engine/marketplace.h"

#include <gtest/gtest.h>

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
    const Case cases[] = {
        {"an order list", 200, R"({"orders": [], "all_orders_count": 0})", "", false},
        {"not signed in", 401, R"({"error": "not signed in"})", "", true},
        {"forbidden", 403, "Forbidden", "", true},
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
        EXPECT_EQ(engine::ends_session(reply), c.ends);
        if (c.ends) {
            EXPECT_THROW(engine::check_session(reply), engine::SessionEnded);
        } else {
            EXPECT_NO_THROW(engine::check_session(reply));
        }
    }
}

}  // namespace
}  // namespace tolvane::testing
