#include "webdriver/wire.h"

#include <gtest/gtest.h>

#include <random>

#include "webdriver/error.h"
#include "webdriver/stealth.h"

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

TEST(RewriteMarkers, RenamesEveryMarkerStemConsistentlyAndKeepsTheLength) {
    const std::string binary = std::string("a\0b", 3) +
                               " = window.cdc_adoQpoasnfa76pfcZLmcfl_Array;"
                               "window.cdc_adoQpoasnfa76pfcZLmcfl_Promise||$cdc_asdjflasutopfhvcZLmcfl_ abcdc_x";
    std::mt19937_64 random(7);
    const std::string patched = rewrite_markers(binary, random);
    ASSERT_EQ(patched.size(), binary.size());
    EXPECT_EQ(patched.find("cdc_ado"), std::string::npos);
    EXPECT_EQ(patched.find("$cdc_"), std::string::npos);
    // A word that merely contains the letters stays.
    EXPECT_NE(patched.find("abcdc_x"), std::string::npos);
    // Both uses of one marker get the same new name, with its suffix kept.
    const auto array = patched.find("_Array");
    const auto promise = patched.find("_Promise");
    ASSERT_NE(array, std::string::npos);
    ASSERT_NE(promise, std::string::npos);
    const std::size_t stem = std::string("cdc_adoQpoasnfa76pfcZLmcfl").size();
    EXPECT_EQ(patched.substr(array - stem, stem), patched.substr(promise - stem, stem));
    EXPECT_EQ(patched.substr(0, 3), std::string("a\0b", 3));
}

}  // namespace
}  // namespace tolvane::webdriver
