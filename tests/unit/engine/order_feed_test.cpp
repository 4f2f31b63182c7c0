/*
 * Follows a raw JSON order on its way to OrderDetails. collect_order_details() normalises the
 * pages, works out the price per page and the hours left, and writes a short summary to the
 * console; on a field it cannot use it throws OrderError and writes nothing. order_shape_faults()
 * looks at the same record and lists the fields that are missing or of the wrong kind, leaving
 * their bounds to the conversion. A CapturedConsole catches the summary, so the tests can also
 * tell that none was written.
 */
#include "engine/order_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_console.h"
#include "support/market_orders.h"

namespace tolvane::engine {
namespace {

using core::Json;

using Console = tolvane::testing::CapturedConsole;

// The order the tests start from: 3 pages that are not doubled, a price of 30 and 48 hours left.
// Each call gives a new record, so a test may change or erase keys freely.
Json raw_order() {
    return tolvane::testing::market_order(101);
}

TEST(OrderFeed, ConvertsAnOrderAndWritesItsSummary) {
    Console console;
    auto details = collect_order_details(raw_order());
    EXPECT_EQ(details.pages, 3);
    // The price over the normalised pages: 30 / 3.
    EXPECT_DOUBLE_EQ(details.cpp, 10.0);
    EXPECT_EQ(details.writer_price, Json(30));
    // The price keeps its JSON kind: it stays the integer 30 and does not become 30.0.
    EXPECT_TRUE(details.writer_price.is_number_integer());
    EXPECT_EQ(details.description, "Discuss the nursing process.");
    EXPECT_EQ(details.work_type, "Writing from scratch");
    EXPECT_EQ(details.subject, "Nursing");
    EXPECT_EQ(details.type, "Essay");
    EXPECT_EQ(details.title, "Patient care");
    EXPECT_EQ(details.client_id, Json(555));
    EXPECT_EQ(console.text(), "\nTitle: Patient care\nSubject: Nursing\nType: Essay\nPages: 3\nDeadline: 48.0\n");
}

TEST(OrderFeed, PagesAreDoubledUnlessTheSpacingIsTheTextTwo) {
    Console console;
    struct Case {
        Json pages;
        Json spacing;
        long long normalised;
    };
    // The spacing is compared in kind as well as value: the number 2 is not the text "2", so 3
    // pages become 6. The pages may be a number or digits in a text: "4" at spacing "1" gives 8.
    const std::vector<Case> cases = {
        {3, "2", 3}, {3, "1", 6}, {3, 2, 6}, {3, "double", 6}, {"3", "2", 3}, {"4", "1", 8},
    };
    for (const auto& c : cases) {
        auto order = raw_order();
        order["pages"] = c.pages;
        order["spacing"] = c.spacing;
        EXPECT_EQ(collect_order_details(order).pages, c.normalised) << c.pages << " " << c.spacing;
    }
}

TEST(OrderFeed, PricePerPageAndDeadlineAreFractions) {
    Console console;
    auto order = raw_order();
    order["pages"] = 2;
    order["spacing"] = "1";  // 4 normalised pages
    order["time_left"] = {{"d", 1}, {"h", 2}, {"m", 30}};
    auto details = collect_order_details(order);
    // 30 / 4, from the normalised pages and not the 2 in the record.
    EXPECT_DOUBLE_EQ(details.cpp, 7.5);
    // In hours: 24 + 2 + 30 / 60.
    EXPECT_DOUBLE_EQ(details.deadline, 26.5);
    // process_deadline() takes the time_left record by itself: 1 + 20 / 60 hours.
    EXPECT_DOUBLE_EQ(process_deadline({{"d", 0}, {"h", 1}, {"m", 20}}), 4.0 / 3.0);
    EXPECT_NE(console.text().find("Deadline: 26.5\n"), std::string::npos);
}

TEST(OrderFeed, AnOrderThatCannotBeConvertedWritesNothing) {
    // Each row spoils one field of a good order. With 0 pages the price per page would be a
    // division by zero. A price in text is refused although pages in text are taken, and one part
    // of time_left that is missing or of the wrong kind spoils the whole field.
    std::vector<std::pair<const char*, Json>> changes = {
        {"pages", 0},
        {"pages", "three"},
        {"pages", 2.5},
        {"pages", nullptr},
        {"writer_price", "30"},
        {"time_left", {{"d", 1}, {"h", "2"}, {"m", 0}}},
        {"time_left", {{"d", 1}, {"h", 2}}},
    };
    for (const auto& [key, value] : changes) {
        // A new capture for each row, so the text belongs to that order alone. That it stays empty
        // shows that the summary waits until the conversion has succeeded.
        Console console;
        auto order = raw_order();
        order[key] = value;
        EXPECT_THROW(collect_order_details(order), OrderError) << key << "=" << value;
        EXPECT_EQ(console.text(), "") << key;
    }
    // A missing spacing is an error as well, not a reason to double the pages.
    for (const char* key : {"instructions", "topic", "client_id", "spacing", "time_left"}) {
        Console console;
        auto order = raw_order();
        order.erase(key);
        EXPECT_THROW(collect_order_details(order), OrderError) << key;
        EXPECT_EQ(console.text(), "") << key;
    }
}

// Numbers no real order carries: each fails the conversion, as a missing key
// does, rather than overflowing or reaching the filter and the bid.
TEST(OrderFeed, AbsurdNumbersFailTheConversionAndWriteNothing) {
    struct Case {
        const char* what;
        Json changes;
    };
    // 4611686018427387904 * 2 is 2^63, one above the largest signed 64-bit integer, and
    // 18446744073709551615 would turn into -1 if forced into one. 999999999999999999 * 2 still
    // fits, so there the bound has to catch it. The bound holds for the doubled count, as the row
    // with kMaxPages / 2 + 1 shows. 1e308 days times 24 is infinity as a double.
    const std::vector<Case> cases = {
        {"2^62 pages, doubled past the integer range", {{"pages", 4611686018427387904LL}, {"spacing", "1"}}},
        {"the largest integer as pages", {{"pages", 9223372036854775807LL}, {"spacing", "2"}}},
        {"pages beyond the signed range", {{"pages", 18446744073709551615ULL}, {"spacing", "2"}}},
        {"eighteen digits of pages as text", {{"pages", "999999999999999999"}, {"spacing", "1"}}},
        {"negative pages", {{"pages", -3}, {"spacing", "1"}}},
        {"negative pages as text", {{"pages", "-3"}, {"spacing", "2"}}},
        {"one page over the bound", {{"pages", kMaxPages + 1}, {"spacing", "2"}}},
        {"over the bound once doubled", {{"pages", kMaxPages / 2 + 1}, {"spacing", "1"}}},
        {"a negative writer price", {{"writer_price", -30}}},
        {"a writer price over the bound", {{"writer_price", 1e300}}},
        {"days that overflow the hours", {{"time_left", {{"d", 1e308}, {"h", 0}, {"m", 0}}}}},
        {"hours over the bound", {{"time_left", {{"d", 0}, {"h", 1e7}, {"m", 0}}}}},
        {"minutes far in the past", {{"time_left", {{"d", 0}, {"h", 0}, {"m", -1e12}}}}},
    };
    for (const auto& c : cases) {
        Console console;
        auto order = tolvane::testing::market_order(101, c.changes);
        EXPECT_THROW(collect_order_details(order), OrderError) << c.what;
        EXPECT_EQ(console.text(), "") << c.what;
    }
}

TEST(OrderFeed, TheLargestSaneNumbersStillConvert) {
    Console console;
    // The bounds are inclusive for pages and price. Half of kMaxPages doubled has to give
    // kMaxPages again, so this test needs that constant to be even.
    auto at_bound = collect_order_details(tolvane::testing::market_order(
        101, {{"pages", kMaxPages / 2}, {"spacing", "1"}, {"writer_price", kMaxWriterPrice}}));
    EXPECT_EQ(at_bound.pages, kMaxPages);
    EXPECT_DOUBLE_EQ(at_bound.cpp, kMaxWriterPrice / static_cast<double>(kMaxPages));

    auto undoubled =
        collect_order_details(tolvane::testing::market_order(101, {{"pages", kMaxPages}, {"spacing", "2"}}));
    EXPECT_EQ(undoubled.pages, kMaxPages);

    // An order past its deadline still converts: -2 + 30 / 60 = -1.5 hours. So does a price of 0;
    // turning such orders down is left to the filter.
    auto overdue = collect_order_details(
        tolvane::testing::market_order(101, {{"time_left", {{"d", 0}, {"h", -2}, {"m", 30}}}, {"writer_price", 0}}));
    EXPECT_DOUBLE_EQ(overdue.deadline, -1.5);
    EXPECT_DOUBLE_EQ(overdue.cpp, 0.0);
    EXPECT_DOUBLE_EQ(process_deadline({{"d", 0}, {"h", kMaxHoursLeft}, {"m", 0}}), kMaxHoursLeft);
}

}  // namespace
}  // namespace tolvane::engine

namespace tolvane::engine {
namespace {

// Every field the bot reads, missing or of another kind, is a fault of shape
// and fails the conversion, so that nothing it did not judge is bid on; a
// value of the right kind out of its bounds is none.
TEST(OrderFeed, TellsEachFieldTheBotCannotReadAndConvertsNoneOfThem) {
    const auto dropped = [](const char* key) {
        Json order = raw_order();
        order.erase(key);
        return order;
    };
    // The faults come in a fixed order of fields, not in that of the changes: work_type is named
    // before paper_type although it is given second. A null work_type is of the wrong kind, not
    // missing.
    const struct {
        const char* name;
        Json order;
        std::vector<std::string> faults;
    } cases[] = {
        {"writer_price renamed",
         [] {
             // A renamed field is told as missing under its old name; the new key, price, is not
             // reported.
             Json order = raw_order();
             order.erase("writer_price");
             order["price"] = 30;
             return order;
         }(),
         {"no writer_price"}},
        {"pages dropped", dropped("pages"), {"no pages"}},
        {"id dropped", dropped("id"), {"no id"}},
        {"a price as text",
         tolvane::testing::market_order(1, {{"writer_price", "30"}}),
         {"a writer_price that is not a number"}},
        {"pages as a fraction",
         tolvane::testing::market_order(1, {{"pages", 2.5}}),
         {"a pages that is not a whole number"}},
        {"a subject as a number",
         tolvane::testing::market_order(1, {{"subject", 7}}),
         {"a subject that is not a text"}},
        {"a paper type and a work type as lists",
         tolvane::testing::market_order(1, {{"paper_type", Json::array()}, {"work_type", nullptr}}),
         {"a work_type that is not a text", "a paper_type that is not a text"}},
        {"the time left as text",
         tolvane::testing::market_order(1, {{"time_left", "2 days"}}),
         {"a time_left that is not a record of numbers d, h and m"}},
        {"the minutes left missing",
         tolvane::testing::market_order(1, {{"time_left", {{"d", 1}, {"h", 2}}}}),
         {"a time_left that is not a record of numbers d, h and m"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words;
        for (const auto& fault : order_shape_faults(c.order)) {
            words.push_back(fault_words(fault));
        }
        EXPECT_EQ(words, c.faults) << c.name;
        Console console;
        // A shape fault always has to fail the conversion too. The reverse does not hold: 0 pages
        // has no shape fault, yet collect_order_details() throws on it.
        EXPECT_THROW(collect_order_details(c.order), OrderError) << c.name;
        EXPECT_EQ(console.text(), "") << c.name;
    }

    EXPECT_TRUE(order_shape_faults(raw_order()).empty());
    // Both kinds are accepted for pages, and a spacing that is a number is no fault either, though
    // it leads to doubling.
    EXPECT_TRUE(order_shape_faults(tolvane::testing::market_order(1, {{"pages", "4"}, {"spacing", 2}})).empty());
    // An id may be a text, and client_id may be null as long as the key is there.
    EXPECT_TRUE(
        order_shape_faults(tolvane::testing::market_order("A-7", {{"pages", 0}, {"client_id", nullptr}})).empty())
        << "0 pages is a value out of bounds, not of another kind";
    EXPECT_EQ(order_shape_faults(Json(17)).size(), 11u) << "an order that is not a record lacks every field";
}

}  // namespace
}  // namespace tolvane::engine
