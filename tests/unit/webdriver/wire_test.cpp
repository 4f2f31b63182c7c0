#include "webdriver/wire.h"

#include <gtest/gtest.h>

#include "webdriver/error.h"

namespace tolvane::webdriver {
namespace {

struct ErrorCase {
    long status;
    const char* body;
    const char* code;
    const char* message;
};

TEST(ReplyValue, TurnsW3CErrorRepliesIntoErrorsWithTheirCodeAndMessage) {
    const ErrorCase cases[] = {
        {404, R"({"value":{"error":"no such element","message":"Unable to locate","stacktrace":""}})",
         "no such element", "Unable to locate"},
        {500, R"({"value":{"error":"session not created","message":"no chrome binary"}})", "session not created",
         "no chrome binary"},
        {404, R"({"value":{"error":"invalid session id","message":"gone"}})", "invalid session id", "gone"},
        // A body that is no W3C reply at all.
        {502, "<html>Bad gateway</html>", "unknown error", nullptr},
        {200, R"({"status":0})", "unknown error", nullptr},
        // An error status whose value lacks the code.
        {500, R"({"value":null})", "unknown error", ""},
    };
    for (const auto& c : cases) {
        try {
            reply_value({c.status, c.body});
            ADD_FAILURE() << "no error for " << c.body;
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), c.code) << c.body;
            if (c.message) {
                EXPECT_EQ(e.message(), c.message) << c.body;
            }
        }
    }
}

TEST(ReplyValue, GivesTheValueOfASuccessReply) {
    EXPECT_EQ(reply_value({200, R"({"value":null})"}), nullptr);
    EXPECT_EQ(reply_value({200, R"({"value":"http://a.com/"})"}), "http://a.com/");
    EXPECT_EQ(reply_value({200, R"({"value":{"sessionId":"x"}})"})["sessionId"], "x");
}

}  // namespace
}  // namespace tolvane::webdriver
