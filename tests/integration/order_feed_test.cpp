/*
 * Fetches order lists from a sandbox marketplace over HTTP and checks both sides of the exchange:
 * the form fields the bot sends and the orders, details or errors it makes of the replies. Each
 * test starts the sandbox with a scenario, builds a Browser against it, and then compares the
 * result with the requests the sandbox recorded. The sandbox has to be started first, because the
 * Browser is built from settings that start_market fills in. Tests that look at printed text
 * capture the console just before the calls they check.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "engine/browser.h"
#include "engine/order_feed.h"
#include "marketplace_fixture.h"

namespace tolvane::testing {
namespace {

using engine::Browser;

Json bot_record(Json changes = Json::object()) {
    Json record = {
        {"email", "writer@mail.test"}, {"refresh_rate", 1},      {"bid_message", "Hello"},
        {"levels", Json::array()},     {"lauch_browser", false},
    };
    for (auto& [key, value] : changes.items()) {
        // A change replaces the whole value of its key, so a list such as levels is not merged
        // with the default.
        record[key] = value;
    }
    return record;
}

class OrderFeedTest : public MarketplaceTest {
protected:
    std::shared_ptr<Browser> make_browser(Json changes = Json::object()) {
        auto browser =
            std::make_shared<Browser>(settings, clock, std::make_shared<const Json>(bot_record(std::move(changes))));
        // This user id goes out as the form's "wind" field.
        browser->begin_polling(48213);
        return browser;
    }

    std::vector<Json> list_requests() { return requests_to("/available_orders?ajax=listOrders"); }

    core::ManualClock clock;
};

// A page holds 20 orders and at most two pages are fetched: 21 listed orders take two requests,
// and 45 also take two, which yield 40 and leave the last five out.
TEST_F(OrderFeedTest, FetchesASecondPageOnlyWhenMoreThanTwentyAreListed) {
    struct Case {
        int listed;
        std::size_t requests;
        std::size_t fetched;
    };
    for (auto [listed, requests, fetched] : {Case{20, 1, 20}, Case{21, 2, 21}, Case{45, 2, 40}, Case{0, 1, 0}}) {
        // A new sandbox for each case starts the request count from zero again.
        start_market({{"orders", numbered_orders(listed)}});
        auto browser = make_browser();
        auto orders = browser->get_available_order_ids();
        ASSERT_TRUE(orders.has_value());
        EXPECT_EQ(list_requests().size(), requests) << listed;
        ASSERT_EQ(orders->size(), fetched) << listed;
        // One flat list, the second page's orders after the first's.
        for (std::size_t i = 0; i < fetched; ++i) {
            // numbered_orders counts its ids from 1000 here, so position 20, the first of the
            // second page, must hold 1020.
            EXPECT_EQ((*orders)[i].id(), Json(1000 + static_cast<int>(i)));
        }
        if (requests == 2) {
            EXPECT_EQ(field_values(list_requests()[0], "limit_from"), std::vector<std::string>{"0"});
            EXPECT_EQ(field_values(list_requests()[1], "limit_from"), std::vector<std::string>{"20"});
        }
        market->stop();
    }
}

TEST_F(OrderFeedTest, SendsTheOrderListFormInItsFieldOrder) {
    start_market({{"orders", numbered_orders(1)}});
    make_browser({{"levels", {"bachelor", "professional"}}})->get_available_order_ids();
    auto request = list_requests().at(0);
    EXPECT_EQ(request["method"], "POST");
    // Json::array is needed: a plain brace list of pairs that begin with text would become an
    // object, losing the field order and one of the two academic_level[] entries.
    Json expected = Json::array({
        {"wind", "48213"},
        {"query_string", ""},
        {"type_of_work[]", "any"},
        {"type_of_paper[]", "any"},
        {"subject[]", "any"},
        {"deadline[]", "any"},
        {"pages_from", "1"},
        {"pages_to", ""},
        {"academic_level[]", "bachelor"},
        {"academic_level[]", "professional"},
        {"preferences[]", "any"},
        {"sort", "writer_default"},
        {"sort_dir", "asc"},
        {"limit_from", "0"},
    });
    EXPECT_EQ(request["fields"], expected);
}

// With no level chosen the field is still sent, as "any"; a chosen level takes its place and is
// not added to it.
TEST_F(OrderFeedTest, SendsOneLevelFieldForNoneOrOneLevel) {
    start_market({{"orders", numbered_orders(1)}});
    make_browser()->get_available_order_ids();
    make_browser({{"levels", {"bachelor"}}})->get_available_order_ids();
    auto requests = list_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(field_values(requests[0], "academic_level[]"), std::vector<std::string>{"any"});
    EXPECT_EQ(field_values(requests[1], "academic_level[]"), std::vector<std::string>{"bachelor"});
}

TEST_F(OrderFeedTest, BrowseOnlyModeSendsNothing) {
    start_market({{"orders", numbered_orders(3)}});
    auto orders = make_browser({{"lauch_browser", true}})->get_available_order_ids();
    // No value means that nothing was asked, unlike the empty list that a marketplace without
    // orders gives.
    EXPECT_FALSE(orders.has_value());
    EXPECT_TRUE(list_requests().empty());
}

TEST_F(OrderFeedTest, SeedingMarksBothPagesSeenAndCountsThem) {
    Json entries = numbered_orders(25);
    // The order that would be 1003 loses its id: it still counts among the 25 available but cannot
    // be marked seen, which leaves 24 ids and moves 1004 up to index 3.
    entries[3]["order"].erase("id");
    start_market({{"orders", entries}});
    CapturedConsole console;
    auto browser = make_browser();
    browser->blacklist_initial_orders();
    EXPECT_EQ(console.lines(), std::vector<std::string>{"25 orders available"});
    ASSERT_EQ(browser->blacklisted_ids.size(), 24u);
    EXPECT_EQ(browser->blacklisted_ids.ids().front(), 1000);
    EXPECT_EQ(browser->blacklisted_ids.ids()[3], 1004);
    EXPECT_EQ(browser->blacklisted_ids.ids().back(), 1024);
    EXPECT_TRUE(browser->blacklisted_ids.contains(1024));
    EXPECT_FALSE(browser->blacklisted_ids.contains(1003));
}

// Pins how the JSON type of spacing matters: the text "2" keeps 3 pages at 3, while the number 2
// and the text "1" both double them to 6.
TEST_F(OrderFeedTest, ListedOrdersConvertAsTheMarketplaceSendsThem) {
    Json entries = Json::array({
        {{"order", market_order(1, {{"pages", 3}, {"spacing", "2"}})}},
        {{"order", market_order(2, {{"pages", 3}, {"spacing", 2}})}},
        {{"order", market_order(3, {{"pages", "3"}, {"spacing", "1"}})}},
        {{"order",
          market_order(
              4,
              {{"pages", 2}, {"spacing", "1"}, {"writer_price", 30}, {"time_left", {{"d", 1}, {"h", 2}, {"m", 30}}}})}},
        {{"order", market_order(5, {{"pages", 0}})}},
    });
    start_market({{"orders", entries}});
    auto orders = make_browser()->get_available_order_ids().value();
    ASSERT_EQ(orders.size(), 5u);

    CapturedConsole console;
    EXPECT_EQ(engine::collect_order_details(orders[0].parse()).pages, 3);
    EXPECT_EQ(engine::collect_order_details(orders[1].parse()).pages, 6);
    EXPECT_EQ(engine::collect_order_details(orders[2].parse()).pages, 6);
    auto fourth = engine::collect_order_details(orders[3].parse());
    // Two pages at spacing "1" count as 4, so a writer price of 30 gives 30 / 4 = 7.5 per page.
    // The time left is 24 + 2 + 30 / 60 = 26.5 hours.
    EXPECT_DOUBLE_EQ(fourth.cpp, 7.5);
    EXPECT_DOUBLE_EQ(fourth.deadline, 26.5);
    // Taken before the order with zero pages is converted, to show that its error comes before any
    // of its details are printed.
    auto before_zero = console.text();
    EXPECT_THROW(engine::collect_order_details(orders[4].parse()), engine::OrderError);
    EXPECT_EQ(console.text(), before_zero);
    EXPECT_NE(before_zero.find("\nPages: 4\nDeadline: 26.5\n"), std::string::npos);
}

TEST_F(OrderFeedTest, EveryUnusableReplyReachesTheCallerAsAnError) {
    struct Case {
        const char* name;
        sandbox::Fault fault;
    };
    const Case cases[] = {
        {"status 500", {sandbox::FaultMode::Status500}},
        {"not JSON", {sandbox::FaultMode::NotJson}},
        {"slow", {sandbox::FaultMode::Slow, -1, 30.0}},
        {"dropped", {sandbox::FaultMode::Drop}},
        {"oversized", {sandbox::FaultMode::Oversized, -1, 0, 40ull * 1024 * 1024}},
    };
    start_market({{"orders", numbered_orders(3)}});
    for (const auto& c : cases) {
        market->set_fault(c.fault);
        auto browser = make_browser();
        // The time-outs run in real time, which the manual clock given to the bot does not follow.
        core::RealClock timer;
        double start = timer.now();
        EXPECT_THROW(browser->get_available_order_ids(), std::exception) << c.name;
        // The slow reply's 30 s delay is far beyond this bound, while the fixture's 2 s time-outs
        // leave room within it, so passing means the client gave up by itself.
        EXPECT_LT(timer.now() - start, 5.0) << c.name;
        market->set_fault({sandbox::FaultMode::None});
        // The same client recovers once the marketplace does.
        EXPECT_EQ(browser->get_available_order_ids().value().size(), 3u) << c.name;
    }
}

TEST_F(OrderFeedTest, AReplyWithoutTheListIsAnError) {
    start_market({{"orders", numbered_orders(3)}});
    auto browser = make_browser();
    // Replaces the user id that make_browser has already set.
    browser->begin_polling("");  // the marketplace refuses a list request without a user id
    EXPECT_THROW(browser->get_available_order_ids(), net::Error);
}

}  // namespace
}  // namespace tolvane::testing
