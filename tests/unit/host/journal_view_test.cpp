/*
 * Checks the view that turns the bid journal into the JSON the page shows: the dashboard, pages of
 * orders, totals, rejection counts, the hourly chart, bid counts, exports and criteria trials.
 * Most tests record orders in a real journal in a temporary folder, flush it, and then read it
 * back through the view. A manual clock set to journal_noon and a time zone five hours behind UTC
 * fix what "today" means and when a dashboard push is due. Two tests outside the fixture cover a
 * view with no journal and one whose journal could not be opened.
 */
#include "host/journal_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "host/error.h"
#include "support/bot_record.h"
#include "support/captured_console.h"
#include "support/eventually.h"
#include "support/journal_orders.h"
#include "support/page_recorder.h"
#include "support/temporary_folder.h"

namespace tolvane::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using toolkit::Decision;
using toolkit::JudgedOrder;

// In seconds, the unit of the orders' listed_at and of the manual clock.
constexpr double hour = 3600.0;

// The message of the host::Error that `operation` throws, or a failure.
std::string error_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const host::Error& error) {
        return error.what();
    }
    // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with an
    // empty message. An exception of another type is not caught here and ends the test.
    ADD_FAILURE() << "no host::Error";
    return {};
}

// The order of the members matters. The time zone comes first so that it holds while the others
// are built and used, and the view comes last because it is given the journal, the clock and the
// page. Members are destroyed in reverse, so the view is gone before the things it refers to.
class JournalViewTest : public ::testing::Test {
protected:
    // Records each order as the bot does: into the journal, then tells the view.
    void record(const std::vector<JudgedOrder>& orders) {
        for (const auto& order : orders) {
            // The journal must have the order before the view hears of it, since a push is
            // expected to count the order that caused it. A failed ASSERT_TRUE leaves this helper
            // but not the test that called it.
            ASSERT_TRUE(journal.record(order));
            view.recorded(order);
        }
    }

    // Keeps the order of the rows, so comparing the result also checks the sorting. A reply
    // without rows, or a row without an order_id, throws.
    std::vector<std::string> ids(const Json& reply) {
        std::vector<std::string> found;
        for (const auto& row : reply.at("rows")) {
            found.push_back(row.at("order_id"));
        }
        return found;
    }

    FiveHoursBehindUtc time_zone;
    CapturedConsole console;
    test::TemporaryFolder folder;
    core::ManualClock clock{journal_noon};
    toolkit::BidJournal journal{folder / "journal.db", clock};
    PageRecorder page;
    // Neither this folder nor its parent is made here: one test relies on the export making them,
    // and another on a refused export leaving them unmade.
    fs::path downloads = folder / "home" / "Downloads";
    host::JournalView view{&journal, clock, downloads, page.page()};
};

JudgedOrder bid(const std::string& id, double listed_at, double price) {
    JudgedOrder order = judged_order(id, listed_at, Decision::Bid);
    order.price = price;
    return order;
}

// The day runs by local time, so the two orders of late_on_18th must stay out although their UTC
// date is the 19th.
TEST_F(JournalViewTest, TheDashboardCountsTodaysLocalDayByDecisionWithTheNewestBid) {
    // 04:30 UTC on the 19th is still the 18th five hours behind UTC.
    const double late_on_18th = 1797654600.0;
    // Seven orders of today were judged: two bids, two rejected, one failed, one refused and one
    // held. The listed order has its own count and is not part of the seven.
    record({bid("yesterday", late_on_18th, 40.0), judged_order("old", late_on_18th),
            bid("first", journal_noon - 2 * hour, 33.5), bid("newest", journal_noon - hour, 36.0),
            judged_order("r1", journal_noon - 30), judged_order("r2", journal_noon - 20),
            judged_order("f", journal_noon - 10, Decision::Failed), judged_order("x", journal_noon, Decision::Refused),
            judged_order("h", journal_noon, Decision::Held),
            judged_order("l", journal_noon - 3 * hour, Decision::Listed)});
    // The flush comes before the reads, so that the orders just recorded are in what the view
    // finds.
    journal.flush();

    const Json dashboard = view.get_dashboard();
    EXPECT_EQ(dashboard.at("today"), (Json{{"day", "2026-12-19"},
                                           {"judged", 7},
                                           {"bid", 2},
                                           {"rejected", 2},
                                           {"refused", 1},
                                           {"failed", 1},
                                           {"held", 1},
                                           {"listed", 1},
                                           {"unreadable", 0}}));
    // The newest bid is listed an hour before noon; the one at 33.5 is an hour older, and
    // yesterday's at 40.0 must not win by its price.
    EXPECT_EQ(dashboard.at("last_bid").at("order_id"), "newest");
    EXPECT_EQ(dashboard.at("last_bid").at("price"), 36.0);
    // Times in a reply are in UTC with milliseconds, although the day above is the local one.
    EXPECT_EQ(dashboard.at("last_bid").at("listed_at"), "2026-12-19T11:00:00.000Z");
}

TEST_F(JournalViewTest, AnEmptyDayShowsZerosAndNoLastBid) {
    // The whole reply is compared, so a count that is left out instead of being zero fails, and so
    // does an added field.
    EXPECT_EQ(view.get_dashboard(), (Json{{"today",
                                           {{"day", "2026-12-19"},
                                            {"judged", 0},
                                            {"bid", 0},
                                            {"rejected", 0},
                                            {"refused", 0},
                                            {"failed", 0},
                                            {"held", 0},
                                            {"listed", 0},
                                            {"unreadable", 0}}},
                                          {"last_bid", nullptr}}));
}

// Of the account's bids, 1 and 2 fall in the last hour, and 1 to 4 in the last day. Order 3 is
// exactly an hour old and order 5 exactly 24 hours, so each has just left that window. Held and
// refused orders do not count, and order 2 shows that the account is matched without regard to
// upper and lower case.
TEST_F(JournalViewTest, TheBidCountsAreTheAccountsBidsOfTheLastHourAndDayAsTheCapsCountThem) {
    const auto of = [](const std::string& id, const std::string& account, double ago, Decision decision) {
        JudgedOrder order = judged_order(id, journal_noon - ago, decision);
        order.account = account;
        return order;
    };
    record({of("1", "writer@mail.test", 10, Decision::Bid), of("2", "Writer@Mail.TEST", 30 * 60, Decision::Bid),
            of("3", "writer@mail.test", hour, Decision::Bid), of("4", "writer@mail.test", 23 * hour, Decision::Bid),
            of("5", "writer@mail.test", 24 * hour, Decision::Bid), of("6", "writer@mail.test", 60, Decision::Held),
            of("7", "writer@mail.test", 60, Decision::Refused), of("8", "other@mail.test", 60, Decision::Bid)});
    journal.flush();
    // A bid exactly one window old has left it, as it has for the caps.
    EXPECT_EQ(view.get_bid_counts(Json{{"account", "writer@mail.test"}}), (Json{{"hour", 2}, {"day", 4}}));
    EXPECT_EQ(view.get_bid_counts(Json{{"account", "other@mail.test"}}), (Json{{"hour", 1}, {"day", 1}}));
    // An account without orders gets zeros, not an error.
    EXPECT_EQ(view.get_bid_counts(Json{{"account", "nobody@mail.test"}}), (Json{{"hour", 0}, {"day", 0}}));
    // A missing account, one that is not a text, and an argument that is not a record must each
    // raise a host::Error. The wording is left open here.
    for (const Json& wrong : {Json::object(), Json{{"account", 5}}, Json::array()}) {
        EXPECT_FALSE(error_of([&] { view.get_bid_counts(wrong); }).empty()) << wrong.dump();
    }
}

TEST_F(JournalViewTest, RecordedOrdersArePushedAtOnceThenTogetherAfterThePushInterval) {
    const auto pushes = [&] { return page.calls_of("set_dashboard"); };
    // A push is the list of arguments of one set_dashboard call, and the dashboard is the first of
    // them.
    const auto judged = [](const Json& push) { return push.at(0).at("today").at("judged").get<int>(); };

    record({judged_order("1", journal_noon)});
    // The push does not have to be made by the time record returns, so the test polls for it
    // instead of looking once.
    ASSERT_TRUE(eventually([&] { return pushes().size() == 1; }));
    EXPECT_EQ(judged(pushes()[0]), 1) << "the push holds the order that caused it";
    // The clock may be moved only after the view has begun its pause, or the advance below would
    // not be sure to end that pause.
    ASSERT_TRUE(clock.wait_for_pauses(1));

    // While the interval runs on the manual clock, orders only gather.
    record({judged_order("2", journal_noon), bid("3", journal_noon, 30.0), judged_order("4", journal_noon)});
    // Real time passes here while the manual clock stands still, which gives a push that came too
    // early a chance to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushes().size(), 1u);

    clock.advance(host::kDashboardPushInterval);
    ASSERT_TRUE(eventually([&] { return pushes().size() == 2; }));
    // The count is that of the whole day, not of the interval: one order from the first push and
    // three since make 4.
    EXPECT_EQ(judged(pushes()[1]), 4) << "one push for the three orders of the interval";
    EXPECT_EQ(pushes()[1].at(0).at("last_bid").at("order_id"), "3");

    // Without news, the interval's end brings no push.
    ASSERT_TRUE(clock.wait_for_pauses(2));
    clock.advance(host::kDashboardPushInterval);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushes().size(), 2u);
    // Exactly two pauses, one after each push. The quiet interval at the end started no third one,
    // so the view rests until another order is recorded.
    EXPECT_EQ(clock.pauses(), (std::vector<double>{host::kDashboardPushInterval, host::kDashboardPushInterval}));
}

// An empty text in the result means that the range is open at that end. A number of days includes
// today, so 7 days from the 19th begin on the 13th (19 - 6), 20 days begin on 30 November, and 365
// days begin on 20 December of the year before. The last day stays open in those cases.
TEST_F(JournalViewTest, DayRangesAreReadFromFirstAndLastOrTheLastDaysOnTheCalendar) {
    struct Case {
        const char* what;
        Json range;
        double now;
        toolkit::DayRange days;
    };
    // 04:30 UTC on the 19th is the 18th five hours behind UTC.
    const double early = 1797654600.0;
    const std::vector<Case> cases{
        {"null: every day", nullptr, journal_noon, {"", ""}},
        {"an empty record: every day", Json::object(), journal_noon, {"", ""}},
        {"both ends", {{"first", "2026-12-01"}, {"last", "2026-12-18"}}, journal_noon, {"2026-12-01", "2026-12-18"}},
        {"an open first end", {{"first", ""}, {"last", "2026-12-18"}}, journal_noon, {"", "2026-12-18"}},
        {"null ends are open", {{"first", nullptr}, {"last", nullptr}}, journal_noon, {"", ""}},
        {"today", {{"days", 1}}, journal_noon, {"2026-12-19", ""}},
        {"today, the local one", {{"days", 1}}, early, {"2026-12-18", ""}},
        {"a week", {{"days", 7}}, journal_noon, {"2026-12-13", ""}},
        {"back over a month's end", {{"days", 20}}, journal_noon, {"2026-11-30", ""}},
        {"back over a year's end", {{"days", 365}}, journal_noon, {"2025-12-20", ""}},
    };
    for (const auto& c : cases) {
        // day_range takes the present time as an argument, so the fixture's clock plays no part.
        // The fixture still matters for its time zone, which makes "today" the 18th in the early
        // case.
        const auto days = host::day_range(c.range, c.now);
        EXPECT_EQ(days.first, c.days.first) << c.what;
        EXPECT_EQ(days.last, c.days.last) << c.what;
    }
}

// The messages are compared in full. Each ends with the refused value as JSON, which is why the
// text "7" appears in quotes and the number 0 does not. A fraction such as 2.5 is refused and not
// rounded, and a range that gives both days and a first day is refused instead of one of them
// winning.
TEST_F(JournalViewTest, BadArgumentsAreRefusedWithTheirFault) {
    struct Case {
        const char* operation;
        Json argument;
        const char* error;
    };
    const std::vector<Case> cases{
        {"get_journal_totals", Json::array(), "The journal's day range is not a record: []"},
        {"get_journal_totals", {{"days", 0}}, "The journal range's days is not a whole number from 1 to 36500: 0"},
        {"get_journal_totals",
         {{"days", "7"}},
         "The journal range's days is not a whole number from 1 to 36500: \"7\""},
        {"get_rejection_counts",
         {{"days", 1}, {"first", "2026-12-01"}},
         "The journal's day range gives both days and a first or last day: {\"days\":1,\"first\":\"2026-12-01\"}"},
        {"export_journal",
         {{"first", "2026-13-01"}},
         "The journal's first day is not a day YYYY-MM-DD: \"2026-13-01\""},
        {"export_journal", {{"last", "19.12.2026"}}, "The journal's last day is not a day YYYY-MM-DD: \"19.12.2026\""},
        {"get_journal", "all", "The journal query is not a record: \"all\""},
        {"get_journal", {{"limit", 0}}, "The journal query's limit is not a whole number from 1 to 500: 0"},
        {"get_journal", {{"limit", 501}}, "The journal query's limit is not a whole number from 1 to 500: 501"},
        {"get_journal", {{"limit", 2.5}}, "The journal query's limit is not a whole number from 1 to 500: 2.5"},
        {"get_journal", {{"offset", -1}}, "The journal query's offset is not a whole number from 0 on: -1"},
        {"get_journal",
         {{"decision", "maybe"}},
         "The journal query's decision is not one of all, bid, rejected, refused, failed, held, listed: \"maybe\""},
        {"get_journal", {{"text", 5}}, "The journal query's text is not a text: 5"},
    };
    for (const auto& c : cases) {
        const std::string name = c.operation;
        // The operation is chosen by name, and any name not listed runs export_journal. A case for
        // a further operation needs its own branch here, or it would test the export.
        const auto run = [&] {
            if (name == "get_journal") {
                view.get_journal(c.argument);
            } else if (name == "get_journal_totals") {
                view.get_journal_totals(c.argument);
            } else if (name == "get_rejection_counts") {
                view.get_rejection_counts(c.argument);
            } else {
                view.export_journal(c.argument);
            }
        };
        EXPECT_EQ(error_of(run), c.error) << name << " " << c.argument.dump();
    }
    // This holds because the range is checked before the folder is made.
    EXPECT_FALSE(fs::exists(downloads)) << "a refused export writes nothing";
}

// Rows come newest first, so n, listed 5 seconds before noon, leads and 1, listed 60 seconds
// before, ends the list.
TEST_F(JournalViewTest, PagesOfTheJournalFollowOneAnotherAndSayWhetherMoreFollow) {
    JudgedOrder nursing = judged_order("n", journal_noon - 5);
    nursing.title = "Nursing ethics";
    record({judged_order("1", journal_noon - 60), bid("2", journal_noon - 50, 30.0),
            judged_order("3", journal_noon - 40), judged_order("4", journal_noon - 30, Decision::Failed),
            bid("5", journal_noon - 20, 31.0), judged_order("6", journal_noon - 10), nursing});
    journal.flush();

    struct Case {
        const char* what;
        Json query;
        std::vector<std::string> ids;
        bool more;
    };
    // "More" tells whether orders matching the same query remain behind this page. With seven
    // orders, limit 3 gives true at offsets 0 and 3 and false at 6. A limit of 7 is filled exactly
    // and still gives false. With the bid filter and limit 1, bid 5 is shown and bid 2 remains, so
    // it is true. The search ignores case and outer blanks, and it is combined with the decision:
    // n matches "ethics" but is no bid.
    const std::vector<Case> cases{
        {"the default page holds all", Json::object(), {"n", "6", "5", "4", "3", "2", "1"}, false},
        {"a first page", {{"limit", 3}}, {"n", "6", "5"}, true},
        {"the next page", {{"limit", 3}, {"offset", 3}}, {"4", "3", "2"}, true},
        {"the last page", {{"limit", 3}, {"offset", 6}}, {"1"}, false},
        {"a page that fills exactly", {{"limit", 7}}, {"n", "6", "5", "4", "3", "2", "1"}, false},
        {"past the end", {{"offset", 7}}, {}, false},
        {"all decisions", {{"decision", "all"}}, {"n", "6", "5", "4", "3", "2", "1"}, false},
        {"bids", {{"decision", "bid"}, {"limit", 1}}, {"5"}, true},
        {"failed", {{"decision", "failed"}}, {"4"}, false},
        {"a search, its blanks trimmed", {{"text", "  ETHICS "}}, {"n"}, false},
        {"a search and a decision", {{"text", "ethics"}, {"decision", "bid"}}, {}, false},
        {"today only", {{"days", 1}}, {"n", "6", "5", "4", "3", "2", "1"}, false},
        {"a day without orders", {{"first", "2026-12-01"}, {"last", "2026-12-01"}}, {}, false},
    };
    for (const auto& c : cases) {
        const Json reply = view.get_journal(c.query);
        EXPECT_EQ(ids(reply), c.ids) << c.what;
        EXPECT_EQ(reply.at("more"), c.more) << c.what;
    }
    const Json second = view.get_journal({{"limit", 3}, {"offset", 3}});
    // The reply repeats the offset and limit it was made with. After n, 6 and 5 have been skipped,
    // the first row is order 4, the failed one.
    EXPECT_EQ(second.at("offset"), 3);
    EXPECT_EQ(second.at("limit"), 3);
    EXPECT_EQ(second.at("rows").at(0).at("decision"), "failed");
}

TEST_F(JournalViewTest, RejectionCountsComeWithTheRejectedOrdersOfTheRange) {
    JudgedOrder two = judged_order("two", journal_noon);
    // Replaces the reason that judged_order gives, so this order counts under two other codes.
    two.rejections = {{"cpp", "!!! Order cpp less than your specification"},
                      {"pages", "!!! Pages are more than your specification"}};
    record({judged_order("a", journal_noon), judged_order("b", journal_noon), two, bid("c", journal_noon, 30.0),
            judged_order("yesterday", journal_noon - 24 * hour)});
    journal.flush();

    // Orders and reasons are counted apart. Three orders of today were rejected, but the reasons
    // add up to 4, because "two" counts once under cpp and once under pages. The bid and
    // yesterday's order are left out.
    EXPECT_EQ(view.get_rejection_counts({{"days", 1}}), (Json{{"rejected", 3},
                                                              {"reasons",
                                                               {{{"code", "deadline"}, {"count", 2}},
                                                                {{"code", "cpp"}, {"count", 1}},
                                                                {{"code", "pages"}, {"count", 1}}}}}));
    // Null means every day, so yesterday's rejected order joins the three.
    EXPECT_EQ(view.get_rejection_counts(nullptr).at("rejected"), 4);
    // One entry for yesterday and one for today.
    EXPECT_EQ(view.get_journal_totals({{"days", 2}}).size(), 2u);
}

// The chart has 24 whole hours, and the last of them is the one still running. At 12:20 UTC that
// is the hour from 12:00, so the first starts at 13:00 the day before.
TEST_F(JournalViewTest, TheChartsHoursEndWithTheCurrentLocalHour) {
    clock.advance(20 * 60);  // 12:20 UTC, 07:20 five hours behind
    // The orders sit on the edges. 23 hours before noon is the very start of the first hour and
    // counts, while one second earlier is too old. One second before noon belongs to entry 22, and
    // the two orders after noon to entry 23.
    record({judged_order("too old", journal_noon - 23 * hour - 1), bid("first hour", journal_noon - 23 * hour, 30.0),
            judged_order("last hour", journal_noon + 5 * 60), bid("last hour too", journal_noon + 19 * 60, 30.0),
            judged_order("one before", journal_noon - 1)});
    journal.flush();

    const Json hours = view.get_journal_hours();
    ASSERT_EQ(hours.size(), 24u);
    EXPECT_EQ(hours.front().at("start"), "2026-12-18T13:00:00.000Z");
    EXPECT_EQ(hours.back().at("start"), "2026-12-19T12:00:00.000Z");
    std::vector<std::pair<int, int>> judged_and_bid;
    for (const auto& entry : hours) {
        judged_and_bid.emplace_back(entry.at("judged"), entry.at("bid"));
    }
    // Hours without orders stay in the chart as zeros, so an entry's place in the list always
    // tells its hour.
    std::vector<std::pair<int, int>> expected(24, {0, 0});
    expected[0] = {1, 1};
    expected[22] = {1, 0};
    expected[23] = {2, 1};
    EXPECT_EQ(judged_and_bid, expected);
}

TEST_F(JournalViewTest, AnExportGoesIntoTheDownloadsFolderMadeWhenMissingAndIsSaid) {
    record({bid("1", journal_noon - 24 * hour, 30.0), judged_order("2", journal_noon)});
    journal.flush();

    // The file is named after the day of the export, not after the range. The export of every day
    // below would therefore get the same name, and takes the ending -2 instead of replacing the
    // first file.
    const Json today = view.export_journal({{"days", 1}});
    EXPECT_EQ(today, (downloads / "journal-2026-12-19.csv").string());
    const Json all = view.export_journal(nullptr);
    EXPECT_EQ(all, (downloads / "journal-2026-12-19-2.csv").string()) << "an earlier export stays";

    const auto lines_of = [](const fs::path& path) {
        // Binary mode keeps the line ends as they are in the file, so that the search for "\r\n"
        // works on each platform.
        std::ifstream in(path, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<std::string> lines;
        // Text after the last "\r\n" is dropped, so a last row written without its line end would
        // be missing from the count.
        for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
            lines.push_back(text.substr(start, end - start));
        }
        return lines;
    };
    const auto today_lines = lines_of(today.get<std::string>());
    ASSERT_EQ(today_lines.size(), 2u) << "the header and today's order";
    EXPECT_TRUE(today_lines[0].starts_with("listed_at,day,account,order_id,"));
    // The header, yesterday's bid and today's order.
    EXPECT_EQ(lines_of(all.get<std::string>()).size(), 3u);
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"The journal was exported to " + today.get<std::string>(),
                                                         "The journal was exported to " + all.get<std::string>()}));
}

TEST_F(JournalViewTest, AnExportThatCannotBeWrittenSaysWhyAndWhatToDo) {
    // The parent must exist for the file to be created in it. With a file at the path of the
    // downloads folder, the export can neither make the folder nor write into it.
    fs::create_directories(downloads.parent_path());
    std::ofstream(downloads) << "a file where the folder should be";
    const std::string error = error_of([&] { view.export_journal(nullptr); });
    const std::string start = "The journal could not be exported to " + downloads.string() + ": ";
    EXPECT_TRUE(error.starts_with(start)) << error;
    const std::string end = ". Make sure the folder exists and can be written to, then export again.";
    EXPECT_TRUE(error.ends_with(end)) << error;
    // The cause comes from the system and may differ by platform, so the test fixes the text
    // before and after it and asks only that something stands between.
    EXPECT_GT(error.size(), start.size() + end.size()) << "the cause is given: " << error;
    // The message that is thrown is also written to the console, once.
    EXPECT_EQ(console.lines(), std::vector<std::string>{error});
}

// Each journal operation of a view, run once.
std::vector<std::pair<std::string, std::function<void()>>> every_operation(host::JournalView& view) {
    // The entries refer to the view and do not copy it, so the list must not outlive it. The names
    // serve to tell which operation failed. The arguments are valid ones, so that an error can
    // come only from the journal's state.
    return {{"get_dashboard", [&] { view.get_dashboard(); }},
            {"get_journal", [&] { view.get_journal(Json::object()); }},
            {"get_journal_totals", [&] { view.get_journal_totals(Json::object()); }},
            {"get_rejection_counts", [&] { view.get_rejection_counts(Json::object()); }},
            {"get_journal_hours", [&] { view.get_journal_hours(); }},
            {"get_bid_counts",
             [&] {
                 view.get_bid_counts(Json{{"account", "writer@mail.test"}});
             }},
            {"export_journal", [&] { view.export_journal(Json::object()); }}};
}

TEST(JournalViewUnavailable, WithoutAFolderEveryOperationSaysTheJournalIsNotAvailable) {
    CapturedConsole console;
    core::ManualClock clock{journal_noon};
    PageRecorder page;
    // A null journal stands for no data folder. The message is the same for each operation and has
    // no further cause to give.
    host::JournalView view(nullptr, clock, std::nullopt, page.page());
    for (const auto& [name, operation] : every_operation(view)) {
        EXPECT_EQ(error_of(operation), "The bid journal is not available: there is no data folder to keep it in")
            << name;
    }
}

TEST(JournalViewUnavailable, AJournalThatCouldNotBeOpenedGivesItsCauseAndTheDashboardSaysItOnce) {
    CapturedConsole console;
    test::TemporaryFolder folder;
    core::ManualClock clock{journal_noon};
    PageRecorder page;
    // The folder "missing" is never made, so the database file cannot be opened. Constructing the
    // journal does not throw; the failure shows when an operation is called.
    toolkit::BidJournal journal(folder / "missing" / "journal.db", clock);
    host::JournalView view(&journal, clock, folder / "Downloads", page.page());
    for (const auto& [name, operation] : every_operation(view)) {
        const std::string error = error_of(operation);
        EXPECT_TRUE(error.starts_with("The bid journal is not available: journal.db could not be opened: "))
            << name << ": " << error;
    }

    // Orders recorded meanwhile bring no push, and one line, not one per order.
    for (int i = 0; i < 3; ++i) {
        journal.record(judged_order(std::to_string(i), journal_noon));
        view.recorded(judged_order(std::to_string(i), journal_noon));
        // Each order leads to a new attempt and a new pause. Waiting for pause i + 1 before moving
        // the clock keeps the rounds apart, so the dashboard really is tried again for each order.
        ASSERT_TRUE(clock.wait_for_pauses(static_cast<std::size_t>(i) + 1));
        clock.advance(host::kDashboardPushInterval);
    }
    // A dashboard that cannot be read is not pushed at all, not even an empty one.
    EXPECT_TRUE(page.calls_of("set_dashboard").empty());
    std::size_t told = 0;
    for (const auto& line : console.lines()) {
        told += line.starts_with("The dashboard could not be updated: The bid journal is not available: ") ? 1 : 0;
    }
    // Three failed attempts with the same cause give one line.
    EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace tolvane::testing

namespace tolvane::testing {
namespace {

// The criteria of a record tried on a journal seeded with known orders: the
// window counts back from now, the account is the record's, and the reply
// says what would be gained and lost.
TEST_F(JournalViewTest, TryingCriteriaReplaysTheRecordsAccountsOrdersOfTheWindow) {
    const auto judged = [](const std::string& id, double listed_at, Decision decision, double cpp,
                           const std::string& account = "writer@mail.test") {
        JudgedOrder order = judged_order(id, listed_at, decision);
        // The stored reasons are cleared, so the rejections counted below can come only from the
        // replay.
        order.rejections.clear();
        order.account = account;
        order.cpp = cpp;
        // Makes the prices follow from cpp: 4 gives 16, 8 gives 32 and 20 gives 80.
        order.writer_price = cpp * 4;
        order.deadline_hours = 48;
        order.received = R"({"client_id":"9001"})";
        order.description = "Discuss the nursing process.";
        return order;
    };
    // Four of these fall in the week's trial: week-old, cheap, fair and rich. The order of eight
    // days ago, the other account's and the listed one stay out.
    record({judged("week-old", journal_noon - 6 * seconds_per_day, Decision::Bid, 12),
            judged("cheap", journal_noon - 2 * hour, Decision::Rejected, 4),
            judged("fair", journal_noon - hour, Decision::Bid, 8),
            judged("rich", journal_noon - 30, Decision::Held, 20),
            judged("too-old", journal_noon - 8 * seconds_per_day, Decision::Rejected, 4),
            judged("other-account", journal_noon - hour, Decision::Rejected, 4, "other@mail.test"),
            judged_order("listed", journal_noon - hour, Decision::Listed)});
    journal.flush();

    // With a minimum of 10, week-old (12) and rich (20) would be bid on, while cheap (4) and fair
    // (8) are rejected for cpp.
    const Json record = bot_record({{"min_cpp", 10}});
    const Json week = view.try_criteria({{"record", record}, {"days", 7}});
    EXPECT_EQ(week["days"], 7);
    EXPECT_EQ(week["orders"], 4);
    EXPECT_EQ(week["would_bid"], 2);
    // A held order counts as passed, so rich joins the two bids.
    EXPECT_EQ(week["passed_then"], 3);
    // Gained are orders not passed then that would pass now. The one candidate, cheap, is still
    // below the minimum. Lost is the reverse: fair was bid on and would now be rejected, at a
    // price of 32.
    EXPECT_EQ(week["gained"], Json::array());
    EXPECT_EQ(week["lost"], Json::parse(R"([{"order_id": "fair", "title": "Evidence based practice fair",
                                              "writer_price": 32.0}])"));
    EXPECT_EQ(week["lost_price"], 32.0);
    EXPECT_EQ(week["rejections"], Json::parse(R"([{"code": "cpp", "orders": 2}])"));

    // One day leaves out week-old, and a minimum of 3 lets the other three pass. Cheap was
    // rejected then, so it is gained with its price of 16.
    const Json day = view.try_criteria({{"record", bot_record({{"min_cpp", 3}})}, {"days", 1}});
    EXPECT_EQ(day["orders"], 3);
    EXPECT_EQ(day["would_bid"], 3);
    EXPECT_EQ(day["gained"][0]["order_id"], "cheap");
    EXPECT_EQ(day["gained_price"], 16.0);

    // A trial takes at most 30 days, far fewer than the 36500 a journal range allows. A missing
    // record is named as "none" in the message.
    for (const auto& [query, message] : std::vector<std::pair<Json, std::string>>{
             {Json::object(), "The criteria trial's record is not a record: none"},
             {{{"record", record}, {"days", 31}}, "The journal trial's days is not a whole number from 1 to 30: 31"},
         }) {
        EXPECT_EQ(error_of([&] { view.try_criteria(query); }), message);
    }
}

}  // namespace
}  // namespace tolvane::testing
