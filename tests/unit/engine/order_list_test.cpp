#include "engine/order_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/order_page_oracle.h"

namespace tolvane::engine {
namespace {

using core::Json;

OrderPage read(const std::string& body) {
    return read_order_page({200, body, {}, {}});
}

TEST(OrderList, FindsEachOrdersIdAndKeepsItsWholeText) {
    std::string body = R"({"all_orders_count": 3, "orders": [
        {"pages": "3", "id": 101, "time_left": {"d": 1, "h": 2, "m": 3, "id": "inner"}},
        {"id": "A-7", "topic": "Caf\u00e9 \"culture\""},
        {"topic": "no id"},
        17,
        {"\u0069d": 5, "note": "escaped key"},
        {"id": 1, "id": 2}
    ], "extra": [1, {"orders": []}]})";
    auto page = read(body);
    EXPECT_DOUBLE_EQ(page.all_orders_count, 3);
    ASSERT_EQ(page.orders.size(), 6u);
    EXPECT_EQ(page.orders[0].id(), Json(101));
    EXPECT_EQ(page.orders[0].parse()["time_left"]["id"], "inner");
    EXPECT_EQ(page.orders[1].id(), Json("A-7"));
    EXPECT_EQ(page.orders[1].parse()["topic"], "Caf\xC3\xA9 \"culture\"");
    EXPECT_FALSE(page.orders[2].id().has_value());
    EXPECT_FALSE(page.orders[3].id().has_value());
    EXPECT_EQ(page.orders[3].parse(), Json(17));
    EXPECT_EQ(page.orders[4].id(), Json(5));
    EXPECT_EQ(page.orders[5].id(), Json(2));  // the later key wins, as in a parsed record
}

TEST(OrderList, RefusesWhatIsNotJson) {
    const char* bodies[] = {
        "",
        "<html>Internal Server Error</html>",
        R"({"orders": [], "all_orders_count": 0} trailing)",
        R"({"orders": [], "all_orders_count": 0,})",
        R"({"orders": [{"id": 1,}], "all_orders_count": 1})",
        R"({"orders": [01], "all_orders_count": 1})",
        R"({"orders": [-], "all_orders_count": 1})",
        R"({"orders": [1.], "all_orders_count": 1})",
        R"({"orders": [1e], "all_orders_count": 1})",
        R"({"orders": ["tab	inside"], "all_orders_count": 1})",
        R"({"orders": ["\x"], "all_orders_count": 1})",
        R"({"orders": ["\ud800"], "all_orders_count": 1})",
        R"({"orders": ["\udc00"], "all_orders_count": 1})",
        R"({"orders": ["\u12g4"], "all_orders_count": 1})",
        "{\"orders\": [\xC3], \"all_orders_count\": 1}",
        R"({"orders": [tru], "all_orders_count": 1})",
        R"({"orders": [], "all_orders_count": 1)",
        R"({"orders": ["unterminated], "all_orders_count": 1})",
    };
    for (const char* body : bodies) {
        EXPECT_THROW(read(body), net::Error) << body;
        EXPECT_FALSE(Json::accept(body)) << "the full parser disagrees: " << body;
    }
    std::string deep = R"({"all_orders_count": 1, "orders": [)" + std::string(300, '[') + std::string(300, ']') + "]}";
    EXPECT_THROW(read(deep), net::Error);
}

// A refusal says where reading stopped: at the start of the token at fault, or,
// for a fault that has no place of its own, what is wrong with the whole body.
TEST(OrderList, ARefusalSaysWhereReadingStopped) {
    const std::string not_json = "the order list reply is not JSON ";
    const struct {
        std::string body;
        std::string detail;
    } cases[] = {
        {"<html>Internal Server Error</html>", "(at byte 0)"},
        {"\n  <html>", "(at byte 3)"},
        {R"({"orders": [01], "all_orders_count": 1})", "(at byte 12)"},
        {R"({"orders": [{"id": 1, "x": tru}], "all_orders_count": 1})", "(at byte 27)"},
        {R"({"orders": [{"id": 1,}], "all_orders_count": 1})", "(at byte 21)"},
        {R"({"all_orders_count": 1, "orders": [)" + std::string(300, '[') + std::string(300, ']') + "]}",
         "(at byte 289)"},
        {R"({"orders": [], "all_orders_count": 0} trailing)",
         "(JSON document ended early in the middle of an object or array.)"},
        {"{\"orders\": [\xC3], \"all_orders_count\": 1}", "(at byte 12)"},
        {R"({"orders": ["unterminated], "all_orders_count": 1})", "(A string is opened, but never closed.)"},
        {"", "(Empty: no JSON found)"},
    };
    for (const auto& c : cases) {
        try {
            read(c.body);
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const net::Error& error) {
            EXPECT_EQ(error.what(), not_json + c.detail) << c.body;
        }
    }
}

TEST(OrderList, RefusesARecordWithoutTheListOrTheCount) {
    const char* bodies[] = {
        R"({"error": "wind is required"})",
        R"({"orders": []})",
        R"({"all_orders_count": 0})",
        R"({"orders": {"1": {}}, "all_orders_count": 1})",
        R"({"orders": [], "all_orders_count": "20"})",
        R"([{"orders": [], "all_orders_count": 0}])",
    };
    for (const char* body : bodies) {
        EXPECT_THROW(read(body), net::Error) << body;
    }
    // A record is JSON the marketplace sent on purpose: its shape changed.
    const struct {
        const char* body;
        const char* missing;
    } changed[] = {
        {R"({"error": "wind is required"})", "orders"},
        {R"({"all_orders": [], "all_orders_count": 0})", "orders"},
        {R"({"orders": {"1": {}}, "all_orders_count": 1})", "orders"},
        {R"({"orders": []})", "all_orders_count"},
        {R"({"orders": [], "all_orders_count": "20"})", "all_orders_count"},
    };
    for (const auto& c : changed) {
        try {
            read(c.body);
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const ReplyChanged& error) {
            EXPECT_EQ(error.missing, c.missing) << c.body;
        }
    }
}

// Bytes that are not UTF-8 inside one order cost that order alone: the page
// is read, the order keeps its place with its fault, its neighbours none.
TEST(OrderList, SetsAsideAloneTheOrderWhoseTextIsNotUtf8) {
    const char* bad_texts[] = {
        "\xC3",              // a lead byte without its continuation
        "\xC0\xAF",          // an overlong slash
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xFF",
        "caf\xE9",  // Latin-1
    };
    for (const char* bad : bad_texts) {
        const std::string body =
            std::string(R"({"all_orders_count": 3, "orders": [{"id": 1, "topic": "caf\u00e9 \u00e0"},)") +
            R"( {"id": 2, "topic": ")" + bad + R"("}, {"id": 3, "topic": "na\u00efve"}]})";
        const auto page = read(body);
        ASSERT_EQ(page.orders.size(), 3u) << body;
        EXPECT_EQ(page.orders[0].fault(), "");
        EXPECT_EQ(page.orders[1].fault(), kNotUtf8) << body;
        EXPECT_EQ(page.orders[1].id(), Json(2));
        EXPECT_EQ(page.orders[2].fault(), "");
        EXPECT_EQ(page.orders[2].parse()["topic"], "na\xC3\xAFve");
        EXPECT_TRUE(page.orders[1].parse().is_object()) << "its text reads, with \"?\" for each bad byte";
    }
    // Well-formed text of every length is read as sent.
    const auto page = read(
        "{\"all_orders_count\": 1, \"orders\": [{\"id\": 1, \"topic\": \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}]}");
    EXPECT_EQ(page.orders[0].fault(), "");
    EXPECT_EQ(page.orders[0].parse()["topic"], "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// The nesting bound counts every container, the reply's own record included,
// wherever the nesting stands.
TEST(OrderList, ReadsNestingUpToItsBoundAndRefusesDeeper) {
    auto nested = [](int containers) { return std::string(containers, '[') + std::string(containers, ']'); };
    struct Place {
        const char* where;
        int around;  // containers around the nested value: the reply's record, the list, an order
        std::string (*body)(const std::string& value);
    };
    const Place places[] = {
        {"beside the list", 1,
         [](const std::string& value) { return R"({"orders": [], "all_orders_count": 0, "x": )" + value + "}"; }},
        {"as an order", 2,
         [](const std::string& value) { return R"({"all_orders_count": 1, "orders": [)" + value + "]}"; }},
        {"in an order", 3,
         [](const std::string& value) {
             return R"({"all_orders_count": 1, "orders": [{"id": 1, "x": )" + value + "}]}";
         }},
    };
    for (const auto& place : places) {
        const std::string deepest = place.body(nested(kMaxNesting - place.around));
        EXPECT_NO_THROW(read(deepest)) << place.where;
        EXPECT_EQ(tolvane::testing::nesting_of(Json::parse(deepest)), kMaxNesting) << place.where;
        EXPECT_THROW(read(place.body(nested(kMaxNesting - place.around + 1))), net::Error) << place.where;
    }
}

// The full parser refuses a number beyond the range of a double wherever it
// stands; the reader lets it fail only the order that holds it.
TEST(OrderList, ANumberBeyondTheRangeOfADoubleFailsOnlyItsOrder) {
    auto page = read(R"({"all_orders_count": 3, "orders": [
        {"id": 731e4000100, "pages": 2},
        {"id": 7, "writer_price": -1e400},
        {"id": 8, "pages": 2}
    ]})");
    ASSERT_EQ(page.orders.size(), 3u);
    EXPECT_FALSE(page.orders[0].id().has_value());
    EXPECT_THROW(page.orders[0].parse(), net::Error);
    EXPECT_EQ(page.orders[1].id(), Json(7));
    EXPECT_THROW(page.orders[1].parse(), net::Error);
    EXPECT_EQ(page.orders[2].id(), Json(8));
    EXPECT_EQ(page.orders[2].parse(), Json({{"id", 8}, {"pages", 2}}));

    EXPECT_THROW(read(R"({"orders": [], "all_orders_count": 1e400})"), net::Error);
}

// Mutated replies: the reader must accept exactly what the full parser accepts,
// and then agree with it on every order and id (tests/fuzz does the same with
// coverage-guided mutations).
TEST(OrderList, AgreesWithTheFullParserOnMutatedReplies) {
    Json reply = {{"orders", Json::array()}, {"all_orders_count", 3}};
    for (int i = 0; i < 3; ++i) {
        reply["orders"].push_back({{"id", 100 + i},
                                   {"pages", "2"},
                                   {"writer_price", 12.5},
                                   {"instructions", "Line one\nLine \"two\" \xE2\x82\xAC and \\ more"},
                                   {"time_left", {{"d", 0}, {"h", -1}, {"m", 1e3}}},
                                   {"flags", {true, false, nullptr}}});
    }
    const std::string valid = reply.dump();
    const std::string alphabet = "{}[],:\"\\ 0123456789.eE+-tfnul\x80\xC3\xA9x";
    std::mt19937 random(20261218);
    int accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string body = valid;
        int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            auto at = random() % body.size();
            switch (random() % 3) {
                case 0:
                    body[at] = alphabet[random() % alphabet.size()];
                    break;
                case 1:
                    body.erase(at, 1 + random() % 3);
                    break;
                default:
                    body.insert(at, 1, alphabet[random() % alphabet.size()]);
            }
        }
        auto verdict = tolvane::testing::judge_order_page(body);
        ASSERT_EQ(verdict.disagreement, "") << body;
        accepted += verdict.accepted ? 1 : 0;
    }
    EXPECT_GT(accepted, 100);  // the mutations must also exercise the accepting side
}

}  // namespace
}  // namespace tolvane::engine
