/*
 * Puts orders through the writer's criteria and checks the verdict, the rejection lines and the
 * texts that explain them. criteria() and order() build a pair that passes, and a test changes the
 * part it wants to see fail. The fixture's judge() goes through Browser::check_bid_order() and
 * gathers the "!!!" lines from the console, while the last test asks OrderFilter::judge()
 * directly. A failed check does not stop those after it, so one order can give several lines, and
 * their order is fixed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "engine/browser.h"
#include "support/captured_console.h"

namespace tolvane::engine {
namespace {

using core::Json;
using tolvane::testing::CapturedConsole;

// Criteria that order() meets, with the keys in changes put in their place. A value is replaced
// whole: a list given here is not added to the default one. A key cannot be taken away like this,
// so a test that needs it gone erases it from the result.
Json criteria(Json changes = Json::object()) {
    Json record = {
        {"refresh_rate", 1},
        {"bid_message", "Hello"},
        {"min_deadline", 24},
        {"min_pages", 2},
        {"max_pages", 10},
        {"subjects", {"nursing", "history"}},
        {"types", {"essay"}},
        {"work_types", {"writing from scratch"}},
        {"min_cpp", 5},
        {"blacklisted_words", Json::array()},
        {"blacklisted_clients", Json::array()},
    };
    for (auto& [key, value] : changes.items()) {
        record[key] = value;
    }
    return record;
}

// An order that passes criteria(): 4 pages lie within 2 to 10, 7.5 a page is above 5, 48 hours are
// above 24, and subject, type and work type are in the lists once lower-cased. The price stays 30
// whatever is passed, so it agrees with pages times cpp (4 * 7.5) for the defaults but not for
// every call.
OrderDetails order(std::int64_t pages = 4, double cpp = 7.5, double deadline = 48.0) {
    OrderDetails o;
    o.pages = pages;
    o.cpp = cpp;
    o.writer_price = 30;
    o.description = "Discuss the nursing process.";
    o.deadline = deadline;
    o.work_type = "Writing from scratch";
    o.subject = "Nursing";
    o.type = "Essay";
    o.title = "Patient care";
    o.client_id = 555;
    return o;
}

class OrderFilterTest : public ::testing::Test {
protected:
    // Judges `o` against `record`; returns the "!!!" lines written, in the order written.
    std::vector<std::string> judge(const Json& record, const OrderDetails& o) {
        // A new Browser for each call, so that no verdict is left over from the order before.
        Browser browser(settings, clock, std::make_shared<const Json>(record));
        // Made after the Browser, so the capture holds what the check writes and nothing from the
        // set-up.
        CapturedConsole console;
        const bool passes = browser.check_bid_order(o);
        verdict = browser.bid_current_order;
        // The verdict is both returned and left in bid_current_order, and the two have to agree.
        EXPECT_EQ(passes, verdict);
        std::vector<std::string> lines;
        for (const auto& line : console.lines()) {
            // A search backwards from position 0 can match at the start of the line alone; other
            // console output is left out.
            if (line.rfind("!!!", 0) == 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    core::Settings settings;
    core::ManualClock clock;
    // Holds the verdict of the latest judge() call, so it has to be read after that call and
    // before the next.
    bool verdict = true;
};

TEST_F(OrderFilterTest, AnOrderMeetingEveryCriterionPasses) {
    EXPECT_TRUE(judge(criteria(), order()).empty());
    EXPECT_TRUE(verdict);
}

TEST_F(OrderFilterTest, BoundsAreInclusive) {
    struct Case {
        std::int64_t pages;
        double cpp;
        double deadline;
        const char* line;  // nullptr: passes
    };
    // A value equal to its bound passes and one just outside fails: 24.0 hours pass, 23.99 do not.
    // The row with 0 pages sets by hand a count that collect_order_details() would refuse.
    const Case cases[] = {
        {2, 7.5, 48, nullptr},
        {10, 7.5, 48, nullptr},
        {4, 5.0, 48, nullptr},
        {4, 7.5, 24.0, nullptr},
        {1, 7.5, 48, "!!! Pages not within your range"},
        {11, 7.5, 48, "!!! Pages not within your range"},
        {0, 7.5, 48, nullptr},  // no page count passes whatever the range
        {4, 4.99, 48, "!!! Order cpp less than your specification"},
        {4, 7.5, 23.99, "!!! Deadline is less than your specification"},
    };
    for (const auto& c : cases) {
        auto lines = judge(criteria(), order(c.pages, c.cpp, c.deadline));
        if (c.line == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.pages << " " << c.cpp << " " << c.deadline;
            EXPECT_TRUE(verdict);
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{c.line});
            EXPECT_FALSE(verdict);
        }
    }
}

TEST_F(OrderFilterTest, OnlyTheOrdersValueIsLowerCased) {
    // "Nursing" in the order becomes "nursing" before the look-up, while the list is taken as it
    // stands. A criterion stored with a capital therefore matches nothing, which is why
    // vocabulary_map() pairs each display text with a lower-case value.
    EXPECT_TRUE(judge(criteria({{"subjects", {"nursing"}}}), order()).empty());
    EXPECT_EQ(judge(criteria({{"subjects", {"Nursing"}}}), order()),
              std::vector<std::string>{"!!! Subject is not among your selection"});
}

TEST_F(OrderFilterTest, EmptyListsRejectEveryOrder) {
    // An empty list means that nothing is accepted, not that anything is. A list that is missing
    // or not a list differs: its check is skipped, as AMissingOrMistypedKeyNeverRejects shows.
    auto lines = judge(criteria({{"subjects", Json::array()}, {"types", Json::array()}, {"work_types", Json::array()}}),
                       order());
    EXPECT_EQ(lines, (std::vector<std::string>{"!!! Subject is not among your selection",
                                               "!!! Order type is not among your selection",
                                               "!!! Order work type is not among your selection"}));
    EXPECT_FALSE(verdict);
}

TEST_F(OrderFilterTest, ThreeFailingCriteriaGiveThreeLines) {
    // 20 pages exceed 10 and 1.0 a page is below 5; with client 9 on the blacklist that makes
    // three. The 48 hours meet the deadline check, which stays silent.
    auto o = order(20, 1.0, 48);
    o.client_id = 9;
    auto lines = judge(criteria({{"blacklisted_clients", {9}}}), o);
    EXPECT_EQ(lines, (std::vector<std::string>{"!!! The client is blacklisted", "!!! Pages not within your range",
                                               "!!! Order cpp less than your specification"}));
    EXPECT_FALSE(verdict);
}

TEST_F(OrderFilterTest, EveryCheckRejectsInOneFixedOrderWithTheWordsInListOrder) {
    auto o = order(20, 1.0, 2.0);
    o.client_id = 9;
    o.subject = "Law";
    o.type = "Thesis";
    o.work_type = "Editing";
    o.description = "Write the essay now";
    // "thesis" occurs in the order's type but not in its title or instructions, so it gives no
    // line. The other two come in the order of this list, "now" first, although "essay" stands
    // earlier in the text.
    const auto record = criteria({{"blacklisted_clients", {9}}, {"blacklisted_words", {"now", "thesis", "essay"}}});
    const std::vector<std::string> expected = {
        "!!! Blacklisted word available in assignment <<now>>",
        "!!! Blacklisted word available in assignment <<essay>>",
        "!!! The client is blacklisted",
        "!!! Subject is not among your selection",
        "!!! Order type is not among your selection",
        "!!! Order work type is not among your selection",
        "!!! Pages not within your range",
        "!!! Order cpp less than your specification",
        "!!! Deadline is less than your specification",
    };
    // The same order twice: the order of the lines does not depend on timing.
    EXPECT_EQ(judge(record, o), expected);
    EXPECT_EQ(judge(record, o), expected);
    EXPECT_FALSE(verdict);
}

TEST_F(OrderFilterTest, ClientsMatchInKindAndValue) {
    // The order's client is the number 555. The text "555" in the next line is another kind of
    // JSON value and is not converted to match.
    EXPECT_FALSE(judge(criteria({{"blacklisted_clients", {555}}}), order()).empty());
    EXPECT_TRUE(judge(criteria({{"blacklisted_clients", {"555"}}}), order()).empty());
    EXPECT_TRUE(verdict);
}

TEST_F(OrderFilterTest, AMissingOrMistypedKeyNeverRejects) {
    // Each check that lacks a usable criterion is skipped: min_cpp is a text, subjects is not a
    // list, and two keys are erased below. Were a default put in their place, 1.0 a page or 1 hour
    // left could reject the order.
    Json record = criteria({{"min_cpp", "5"}, {"subjects", "nursing"}});
    record.erase("min_deadline");
    record.erase("blacklisted_clients");
    auto o = order(4, 1.0, 1.0);  // would fail both the cpp and the deadline check
    o.type = 12;                  // a type that is not text
    EXPECT_TRUE(judge(record, o).empty());
    EXPECT_TRUE(verdict);
}

TEST_F(OrderFilterTest, BlacklistedWordsMatchWholeWordsOnly) {
    struct Case {
        const char* title;
        const char* description;
        const char* word;
        bool rejects;
    };
    // Title and instructions are searched as one text, joined by a space, and a word has to stand
    // between white space or the ends of that text. So "essay," and "essay." do not count, nor do
    // two spaces where the word has one. Upper and lower case are equal, also beyond ASCII. The
    // literal with \x0B is split because the e of essay is a hex digit and would be read into the
    // escape.
    const Case cases[] = {
        {"Essay on care", "Discuss it.", "essay", true},
        {"On care", "Write the ESSAY", "essay", true},
        {"On care", "Write the essay\n", "essay", true},  // the end also matches before a final line feed
        {"On care", "Write the essays", "essay", false},
        {"On care", "An essay, short", "essay", false},
        {"On care", "Write the essay.", "essay", false},
        {"On care", "Plain\tessay\ttext", "essay", true},
        {"On care",
         "Plain\x0B"
         "essay\ftext",
         "essay", true},
        {"essay", "", "essay", true},  // the joining space follows the title
        {"On care", "a long  essay here", "long essay", false},
        {"On care", "a long essay here", "long essay", true},
        {"On care", "Write one essay now", "ess.y", true},     // the word is a pattern
        {"On care", "a drafted essay.", "draft|essay", true},  // unescaped: " draft" or "essay "
        {"On care", "a redraft of the essay.", "draft|essay", false},
        {"On care", "Write the (draft) now", "\\(draft\\)", true},
        {"On care", "Write an \xC3\x89SSAY now", "\xC3\xA9ssay", true},
    };
    for (const auto& c : cases) {
        OrderDetails o = order();
        o.title = c.title;
        o.description = c.description;
        auto lines = judge(criteria({{"blacklisted_words", {c.word}}}), o);
        if (c.rejects) {
            // The line quotes the word as the writer entered it, pattern signs included, and not
            // the text it matched: ess.y rather than essay.
            EXPECT_EQ(lines, std::vector<std::string>{std::string("!!! Blacklisted word available in assignment <<") +
                                                      c.word + ">>"})
                << c.title << " | " << c.description;
        } else {
            EXPECT_TRUE(lines.empty()) << c.title << " | " << c.description;
        }
        EXPECT_EQ(verdict, !c.rejects) << c.title << " | " << c.description;
    }
}

TEST_F(OrderFilterTest, AWordThatIsNotAPatternNeverRejectsAndTheOthersStillCount) {
    OrderDetails o = order();
    o.description = "Write the essay (draft) now";
    // "(draft" opens a group that is not closed, so it is no valid pattern, and 7 is not a text.
    // Both are passed over one by one; giving up on the list there would lose "essay" and "now".
    auto lines = judge(criteria({{"blacklisted_words", {"(draft", 7, "essay", "now"}}}), o);
    EXPECT_EQ(lines, (std::vector<std::string>{"!!! Blacklisted word available in assignment <<essay>>",
                                               "!!! Blacklisted word available in assignment <<now>>"}));
}

TEST_F(OrderFilterTest, APathologicalWordEndsAsAnErrorInsteadOfStallingAWorker) {
    OrderDetails o = order();
    // After the long run of a there is no b or c, so a backtracking search would try a vast number
    // of ways to split the run before failing. Both letters do occur earlier in the text, so
    // neither word can be ruled out for a missing letter.
    o.description = "cb " + std::string(5000, 'a') + " end";
    auto lines = judge(criteria({{"blacklisted_words", {"(a+)+b", "(a|aa)+c", "end"}}}), o);
    // The two costly words count as not found, and the search goes on to "end", which still
    // rejects the order.
    EXPECT_EQ(lines, std::vector<std::string>{"!!! Blacklisted word available in assignment <<end>>"});
}

TEST_F(OrderFilterTest, AfterTheStopTheFilterRefusesTheOrder) {
    Browser browser(settings, clock, std::make_shared<const Json>(criteria()));
    CapturedConsole console;
    browser.terminate();
    // A stop comes as an exception and not as a false verdict, so the caller can tell it from an
    // order that was turned down.
    EXPECT_THROW(browser.check_bid_order(order()), BotStopped);
}

// What each check compared, as the History tab shows it beside the line.
TEST(OrderFilterComparedTest, EachRejectionSaysWhatTheOrderHadAndWhatTheWriterAsked) {
    struct Case {
        const char* name;
        Json changes;
        std::function<void(OrderDetails&)> order_change;
        std::vector<std::string> compared;
    };
    // Rows with {} keep the default criteria, and a bound that is not changed shows its default,
    // as the 10 in "2.5 to 10". Numbers are written short: 10.0 / 3.0 becomes 3.33, and 5 has no
    // decimals. A list of one or two is spelled out, one of four is given as a count, and a list
    // of one takes the singular "paper type".
    const std::vector<Case> cases = {
        {"pages",
         {{"min_pages", 1}, {"max_pages", 40}},
         [](OrderDetails& o) { o.pages = 60; },
         {"60 pages; your range 1 to 40"}},
        {"a fractional bound",
         {{"min_pages", 2.5}},
         [](OrderDetails& o) { o.pages = 2; },
         {"2 pages; your range 2.5 to 10"}},
        {"price per page", {}, [](OrderDetails& o) { o.cpp = 10.0 / 3.0; }, {"3.33 a page; your lowest 5"}},
        {"deadline", {}, [](OrderDetails& o) { o.deadline = 5.5; }, {"5.5 hours left; your shortest 24 hours"}},
        {"a short list", {}, [](OrderDetails& o) { o.subject = "Law"; }, {"Law; your subjects: nursing, history"}},
        {"a list of one", {}, [](OrderDetails& o) { o.type = "Report"; }, {"Report; your paper type: essay"}},
        {"a long list",
         {{"work_types", {"editing", "rewriting", "proofreading", "problem solving"}}},
         [](OrderDetails&) {},
         {"Writing from scratch; not among your 4 chosen work types"}},
        {"nothing chosen", {{"subjects", Json::array()}}, [](OrderDetails&) {}, {"Nursing; you chose no subject"}},
        {"a client", {{"blacklisted_clients", {555}}}, [](OrderDetails&) {}, {"client 555; on your blacklist"}},
        {"words in the title and the instructions",
         {{"blacklisted_words", {"care", "nursing"}}},
         [](OrderDetails&) {},
         {"the title holds \"care\", one of your blacklisted words",
          "the instructions hold \"nursing\", one of your blacklisted words"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrderDetails o = order();
        c.order_change(o);
        // OrderFilter takes Criteria made from the JSON record and needs neither a Browser nor a
        // console, so the texts can be read straight from its result.
        OrderFilter filter(std::make_shared<const Criteria>(criteria(c.changes)));
        std::vector<std::string> compared;
        // judge() gives one rejection for each failed check and one for each blacklisted word
        // found. Comparing the whole list also catches a rejection that the row did not expect.
        for (const auto& rejection : filter.judge(o)) {
            compared.push_back(rejection.compared);
        }
        EXPECT_EQ(compared, c.compared);
    }
}

}  // namespace
}  // namespace tolvane::engine
