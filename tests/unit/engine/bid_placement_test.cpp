/*
 * Checks what a bid is made of: its price, worked out by read_pricing and compute_bid_price, and
 * its messages, cut from the record's bid_message when a Browser is built. Errors surface at
 * different moments: a bad refresh_rate stops the construction, while an unusable pricing rule
 * lets the Browser be built and then throws from place_bid. A Browser without a record is idle: it
 * can be built, but placing a bid or judging an order with it throws.
 */
#include "engine/bid_placement.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/clock.h"
#include "core/number_format.h"
#include "engine/bot_settings.h"
#include "engine/browser.h"
#include "engine/order_feed.h"

namespace tolvane::engine {
namespace {

using core::Json;

TEST(BidPrice, FollowsThePricingRuleAndKeepsTheKindOfNumber) {
    struct Case {
        Json pricing;
        Json writer_price;
        std::int64_t pages;
        const char* sent;
    };
    // Custom mode multiplies value by pages and takes the writer's price if that is higher: 3 x 5
    // = 15 sends 15 against 12, but 20 against 20. The percentage modes take a share of the
    // writer's price, so 110 percent of 20 is 22.
    const Case cases[] = {
        {{{"mode", "custom"}, {"value", 3}}, 12, 5, "15"},
        {{{"mode", "custom"}, {"value", 3}}, 20, 5, "20"},
        {{{"mode", "custom"}, {"value", 3}}, 15, 5, "15"},
        {{{"mode", "custom"}, {"value", 3}}, 15.5, 5, "15.5"},
        {{{"mode", "custom"}, {"value", 2.5}}, 5, 4, "10.0"},
        {{{"mode", "percentage"}, {"value", 110}}, 20, 5, "22.0"},
        {{{"mode", "percentage"}, {"value", 110}}, 19.99, 5, "21.988999999999997"},
        {{{"mode", "percent"}, {"value", 90}}, 20, 5, "18.0"},  // no floor in this mode
    };
    for (const auto& c : cases) {
        // Compared as text because the kind of number shows there: two integers give 15, while the
        // fractional 2.5 times 4 gives 10.0.
        EXPECT_EQ(core::format_number(compute_bid_price(read_pricing(c.pricing), c.writer_price, c.pages)), c.sent)
            << c.pricing << " " << c.writer_price;
    }
}

TEST(BidPrice, AnIncompletePricingRecordIsAnError) {
    // In turn: no value, no mode, a value given as text, and a rule that is not an object.
    for (const Json& pricing :
         {Json{{"mode", "custom"}}, Json{{"value", 3}}, Json{{"mode", "custom"}, {"value", "3"}}, Json("custom")}) {
        EXPECT_THROW(read_pricing(pricing), SettingsError) << pricing;
    }
}

// A price per page or percentage typed far too large must not overflow into a
// wrapped integer or an infinite bid: the order is dropped as for a bad record.
TEST(BidPrice, APriceBeyondTheRangeOfItsNumberIsAnError) {
    struct Case {
        Json pricing;
        Json writer_price;
        std::int64_t pages;
    };
    const Case cases[] = {
        {{{"mode", "custom"}, {"value", 9223372036854775807LL}}, 20, 2},
        {{{"mode", "custom"}, {"value", 92233720368547759LL}}, 20, kMaxPages},
        {{{"mode", "custom"}, {"value", 10000000000000000000ULL}}, 20, 1},
        {{{"mode", "custom"}, {"value", 1e305}}, 20, kMaxPages},
        {{{"mode", "percentage"}, {"value", 1e308}}, kMaxWriterPrice, 5},
    };
    // The first two products pass the 64-bit integer limit, the third value exceeds it even for
    // one page, and the last two go past what a double can hold. The error may come from reading
    // the rule or from computing the price; either satisfies the check.
    for (const auto& c : cases) {
        EXPECT_THROW(compute_bid_price(read_pricing(c.pricing), c.writer_price, c.pages), SettingsError)
            << c.pricing << " on " << c.pages << " pages";
    }
    // The largest product that fits stays an exact integer.
    const std::int64_t per_page = std::numeric_limits<std::int64_t>::max() / kMaxPages;
    // The division rounds down, so per_page times kMaxPages cannot pass the 64-bit maximum. A
    // detour through a double could lose the last digits, as it holds every whole number exactly
    // only up to 2 to the 53rd.
    auto largest = compute_bid_price(read_pricing({{"mode", "custom"}, {"value", per_page}}), 20, kMaxPages);
    ASSERT_TRUE(largest.is_number_integer());
    EXPECT_EQ(largest.get<std::int64_t>(), per_page * kMaxPages);
}

// The pricing rule is read with the record; one it cannot use fails each bid
// before anything is sent (nothing listens on the marketplace's address here).
TEST(BidPrice, ARecordWithoutAUsablePricingRuleFailsEveryBidBeforeSending) {
    core::Settings settings;
    settings.domain_name = "http://127.0.0.1:1";
    core::ManualClock clock;
    OrderDetails order;
    order.pages = 4;
    order.writer_price = 30;
    for (const Json& pricing : {Json(nullptr), Json("custom"), Json{{"mode", "custom"}, {"value", "12"}}}) {
        Json record = {{"refresh_rate", 1}, {"bid_message", "Hello"}};
        // Null stands for a record without the key; the other two have a pricing entry that cannot
        // be used.
        if (!pricing.is_null()) {
            record["pricing"] = pricing;
        }
        Browser browser(settings, clock, std::make_shared<const Json>(record));
        // Asked twice, since the failure has to last and not be used up by the first bid.
        for (int bid = 0; bid < 2; ++bid) {
            EXPECT_THROW(browser.place_bid(7, order), SettingsError) << pricing;
        }
    }
    Browser idle(settings, clock);
    EXPECT_THROW(idle.place_bid(7, order), SettingsError);
}

TEST(BidMessage, OnlyLineFeedsAreStrippedFromBothEnds) {
    // Spaces, tabs and carriage returns stay: of a closing carriage return and line feed, just the
    // line feed goes. Line feeds inside the text are kept as well.
    EXPECT_EQ(strip_line_feeds("\n\nDear client\n"), "Dear client");
    EXPECT_EQ(strip_line_feeds(" Dear\r\n"), " Dear\r");
    EXPECT_EQ(strip_line_feeds("\tTab\t"), "\tTab\t");
    EXPECT_EQ(strip_line_feeds("\n\n"), "");
    EXPECT_EQ(strip_line_feeds("a\nb"), "a\nb");
}

TEST(BidMessage, CoverMessagesSplitAtEveryHashWithoutTrimming) {
    core::Settings settings;
    core::ManualClock clock;
    struct Case {
        Json bid_message;
        std::vector<std::string> messages;
    };
    // Empty pieces are dropped, so a##b# gives a and b, but a piece made of line feeds alone still
    // counts as a message. A value that is not text gives no messages and no error.
    const Case cases[] = {
        {"First\n#\nSecond", {"First\n", "\nSecond"}},
        {"#", {}},
        {"", {}},
        {"a##b#", {"a", "b"}},
        {" a # b ", {" a ", " b "}},
        {"\n\n#x", {"\n\n", "x"}},
        {42, {}},
        {nullptr, {}},
    };
    for (const auto& c : cases) {
        Browser browser(settings, clock,
                        std::make_shared<const Json>(Json{{"refresh_rate", 1}, {"bid_message", c.bid_message}}));
        EXPECT_EQ(browser.messages, c.messages) << c.bid_message;
    }
    // Unlike refresh_rate, bid_message may be missing altogether.
    Browser without(settings, clock, std::make_shared<const Json>(Json{{"refresh_rate", 1}}));
    EXPECT_TRUE(without.messages.empty());
}

TEST(BrowserConstruction, ABadRefreshRateFailsTheConstructionAndAnIdleBotHasNoCriteria) {
    core::Settings settings;
    core::ManualClock clock(1000.0);
    // One record lacks refresh_rate and the other gives it as text, which is not converted to a
    // number.
    for (const Json& record : {Json{{"bid_message", "x"}}, Json{{"refresh_rate", "2"}, {"bid_message", "x"}}}) {
        EXPECT_THROW(Browser(settings, clock, std::make_shared<const Json>(record)), SettingsError);
    }
    Browser browser(settings, clock, std::make_shared<const Json>(Json{{"refresh_rate", 0.4}}));
    // 0.4 is raised to 0.5, and time_reset_refresh lies 500 past the 1000 the clock showed at
    // construction.
    EXPECT_DOUBLE_EQ(browser.refresh_rate, 0.5);
    EXPECT_DOUBLE_EQ(browser.time_reset_refresh, 1500.0);
    EXPECT_DOUBLE_EQ(browser.adjustible_refresh_rate, 0.0);

    Browser idle(settings, clock);
    // With no criteria to judge by, the call throws rather than turning the order down.
    EXPECT_THROW(idle.check_bid_order(OrderDetails{}), SettingsError);
    EXPECT_TRUE(idle.messages.empty());
    EXPECT_FALSE(idle.running());
    EXPECT_TRUE(idle.bid_current_order);
}

}  // namespace
}  // namespace tolvane::engine
