#include "engine/order_list.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tolvane::engine {
namespace {

using core::Json;

OrderPage read(const std::string& body) {
    return read_order_page({200, body, {}});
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
        "{\"orders\": [\"\xC3\"], \"all_orders_count\": 1}",
        "{\"orders\": [\"\xC0\xAF\"], \"all_orders_count\": 1}",
        "{\"orders\": [\"\xED\xA0\x80\"], \"all_orders_count\": 1}",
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
}

// Mutated replies: the reader must accept exactly what the full parser accepts,
// and then agree with it on every order and id.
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
        Json parsed = Json::parse(body, nullptr, false);
        bool full_ok = !parsed.is_discarded() && parsed.is_object() && parsed.contains("orders") &&
                       parsed["orders"].is_array() && parsed.contains("all_orders_count") &&
                       parsed["all_orders_count"].is_number();
        try {
            auto page = read(body);
            ASSERT_TRUE(full_ok) << "accepted what the full parser refuses: " << body;
            ++accepted;
            ASSERT_EQ(page.orders.size(), parsed["orders"].size()) << body;
            for (std::size_t i = 0; i < page.orders.size(); ++i) {
                const auto& expected = parsed["orders"][i];
                EXPECT_EQ(page.orders[i].parse(), expected) << body;
                if (expected.is_object() && expected.contains("id")) {
                    EXPECT_EQ(page.orders[i].id(), expected["id"]) << body;
                } else {
                    EXPECT_FALSE(page.orders[i].id().has_value()) << body;
                }
            }
        } catch (const net::Error&) {
            ASSERT_FALSE(full_ok) << "refused what the full parser accepts: " << body;
        }
    }
    EXPECT_GT(accepted, 100);  // the mutations must also exercise the accepting side
}

}  // namespace
}  // namespace tolvane::engine
