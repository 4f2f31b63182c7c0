/*
 * Calls the host's operations by name, as the page does, and checks the three places where an
 * effect can show: the reply, the page functions called in return and the console. The fixture
 * supplies the operation table, a page that records its calls, the console, the folders and the
 * bot's lifecycle. Proxies and options are saved by one call and read back by another, so those
 * tests cover the stores behind the operations as well. A recorded page call is a function name
 * with a list of arguments, and tests clear the record between steps to see only the calls of the
 * next one.
 */
#include "host/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/text.h"
#include "engine/option_vocabularies.h"
#include "host/error.h"
#include "host_fixture.h"
#include "support/eventually.h"
#include "toolkit/country_codes.h"
#include "toolkit/proxy_store.h"

namespace tolvane::testing {
namespace {

using core::Json;

// The keys are spelled as the operation reads them, "usename" included: a form without that key is
// refused. The HTTP port is a number here and comes back from the store as text.
Json proxy_form(const std::string& name, const std::string& ip) {
    return {{"name", name},    {"proxy", ip},       {"httpPort", 8080},
            {"socksPort", ""}, {"usename", "user"}, {"password", "p@ss:word"}};
}

class OperationsTest : public HostTest {
protected:
    // The page lists the proxies when it loads, and that listing makes the
    // table; a save into a store never listed fails, as the store says.
    void list_once() {
        call("get_all_saved_proxies");
        // Forgets whatever the listing sent to the page, so a test that starts with this sees only
        // its own calls.
        page.clear();
    }
};

TEST_F(OperationsTest, TheTableHoldsEveryOperationOfThisBuildOnceWithItsArity) {
    std::vector<std::pair<std::string, std::size_t>> names;
    for (const auto& entry : table) {
        names.emplace_back(entry.name, entry.arity);
    }
    // Only the content of the table matters here, not its order. Sorting puts an operation that is
    // listed twice side by side, and the comparison then fails on the extra entry.
    std::sort(names.begin(), names.end());
    // Has to stay in the order std::sort gives, by character code. An operation that is added,
    // removed or given another arity needs its line changed here.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"check_bot_status", 0},
        {"check_set_version", 0},
        {"clearBotCache", 0},
        {"close_bot", 0},
        {"delete_proxy", 1},
        {"export_journal", 1},
        {"get_all_saved_proxies", 0},
        {"get_bid_counts", 1},
        {"get_bot_state", 0},
        {"get_dashboard", 0},
        {"get_journal", 1},
        {"get_journal_hours", 0},
        {"get_journal_totals", 1},
        {"get_rejection_counts", 1},
        {"get_set_countries", 0},
        {"get_set_levels", 0},
        {"get_set_subjects", 0},
        {"get_set_types", 0},
        {"get_set_work_types", 0},
        {"load_last_proxy_settings", 0},
        {"load_last_saved_options", 0},
        {"open_bot", 1},
        {"print_for_js", 1},
        {"save_proxy_settings", 1},
        {"save_selected_options", 1},
        {"send_test_notification", 1},
        {"start_update_download", 1},
        {"try_criteria", 1},
        {"write_output", 0},
    };
    EXPECT_EQ(names, expected);
}

TEST_F(OperationsTest, VocabularyMapsKeepTheMarketplaceOrderAndMapToLowerCase) {
    struct Case {
        const char* operation;
        const char* page_function;
        std::span<const std::string_view> vocabulary;
    };
    for (const Case& c : {Case{"get_set_subjects", "set_subjects", engine::subjects},
                          Case{"get_set_types", "set_types", engine::paper_types},
                          Case{"get_set_work_types", "set_work_types", engine::work_types},
                          Case{"get_set_levels", "set_levels", engine::levels}}) {
        SCOPED_TRACE(c.operation);
        // Each round must see only its own call, since the record would otherwise still hold those
        // of the rounds before.
        page.clear();
        EXPECT_EQ(call(c.operation), nullptr);
        const auto sent = page.calls_of(c.page_function);
        ASSERT_EQ(sent.size(), 1u);
        // One argument, the whole map, and not one argument for each entry.
        ASSERT_EQ(sent[0].size(), 1u);
        const Json& map = sent[0][0];
        ASSERT_EQ(map.size(), c.vocabulary.size());
        // Walking the map beside the vocabulary checks the order too, which works because this
        // Json keeps its keys in the order they were inserted.
        std::size_t i = 0;
        for (const auto& [key, value] : map.items()) {
            EXPECT_EQ(key, c.vocabulary[i++]);
            EXPECT_EQ(value, core::ascii_lower(key));
        }
    }
    // The loop compares with the vocabularies themselves and would follow a mistake in them; these
    // two maps are written out, so a changed word or order shows up.
    page.clear();
    call("get_set_work_types");
    EXPECT_EQ(page.calls_of("set_work_types").at(0).at(0),
              Json({{"Editing / Proofreading", "editing / proofreading"},
                    {"Writing from scratch", "writing from scratch"},
                    {"Calculations & Problem solving", "calculations & problem solving"},
                    {"Paper feedback", "paper feedback"}}));
    page.clear();
    call("get_set_levels");
    EXPECT_EQ(page.calls_of("set_levels").at(0).at(0),
              Json({{"Undergraduate", "undergraduate"}, {"Bachelor", "bachelor"}, {"Professional", "professional"}}));
}

TEST_F(OperationsTest, TheCountryTableReachesThePageWholeInTableOrder) {
    call("get_set_countries");
    const auto sent = page.calls_of("setAllCountrySelections");
    ASSERT_EQ(sent.size(), 1u);
    const Json& map = sent[0].at(0);
    // The number is written out, so a row lost from the table fails here even though the loop
    // below would still agree with the shorter table.
    ASSERT_EQ(map.size(), 240u);
    std::size_t i = 0;
    for (const auto& [name, code] : map.items()) {
        // The index moves on with the map, so each name must stand at the same place as its row.
        const auto& row = toolkit::country_codes()[i++];
        EXPECT_EQ(name, row.name);
        EXPECT_EQ(code, row.code);
    }
}

TEST_F(OperationsTest, SavedOptionsComeBackWholeAndNothingIsSentWhenNoneWereSaved) {
    call("load_last_saved_options");
    EXPECT_TRUE(page.calls().empty()) << "the page keeps its own defaults";

    // The keys are deliberately not in alphabetical order and the values mix numbers, text, null
    // and nesting, so sorting or flattening on the way through the store would be noticed.
    const Json first = {{"z", 1}, {"a", {1.5, "x", nullptr}}, {"m", {{"nested", true}}}};
    const Json second = {{"only", "second"}};
    call("save_selected_options", Json::array({first}));
    call("save_selected_options", Json::array({second}));
    EXPECT_TRUE(page.calls().empty()) << "saving calls no page function";
    call("load_last_saved_options");
    // The second save replaces the first as a whole: no key of the first is left or merged in.
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"set_last_saved_options", Json::array({second})}}));

    call("save_selected_options", Json::array({first}));
    page.clear();
    call("load_last_saved_options");
    // Comparing the texts makes the order of keys count: "z", "a", "m" must come back in that
    // order.
    EXPECT_EQ(page.calls_of("set_last_saved_options").at(0).at(0).dump(), first.dump()) << "key order is kept";
}

TEST_F(OperationsTest, AnEmptyProxyStoreReachesBothPageFunctionsAsAnEmptyList) {
    call("load_last_proxy_settings");
    // The outer array is the list of arguments and the inner one the single argument, so each
    // function is called with an empty list and not without arguments.
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"set_last_proxy_settings", Json::array({Json::array()})},
                                                       {"setAllProxySelections", Json::array({Json::array()})}}));
    EXPECT_EQ(call("get_all_saved_proxies"), Json::array());
}

TEST_F(OperationsTest, SavingAProxyIntoANewStoreCallsNothingAndTheListingShowsItInIdOrder) {
    // No listing first: the store has no table yet when the first proxy comes.
    call("save_proxy_settings", Json::array({proxy_form("first", "10.0.0.1")}));
    call("save_proxy_settings", Json::array({proxy_form("second", "10.0.0.2")}));
    EXPECT_TRUE(page.calls().empty());
    const Json rows = call("get_all_saved_proxies");
    // The page sees a mask in place of each password; the bot reads the store.
    EXPECT_EQ(rows, Json::parse(R"([[1,"first","10.0.0.1","8080","","user","********"],
                                    [2,"second","10.0.0.2","8080","","user","********"]])"));
    // Reads the store directly, past the operation, to show that the mask exists only in the
    // listing and the real password was kept.
    EXPECT_EQ(toolkit::get_proxy_details(*toolkit::proxy_database_path(folders), protector, "second").password,
              "p@ss:word");
    // Both page functions get the same masked rows as the listing.
    call("load_last_proxy_settings");
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"set_last_proxy_settings", Json::array({rows})},
                                                       {"setAllProxySelections", Json::array({rows})}}));
}

TEST_F(OperationsTest, ADuplicateProxyIsRefusedWithTheStoresLineAndTheCallReturns) {
    list_once();
    call("save_proxy_settings", Json::array({proxy_form("first", "10.0.0.1")}));
    // The second form differs from the first in its name only, so a new name does not make the
    // same proxy a new one. The refusal is a console line and not an exception.
    EXPECT_NO_THROW(call("save_proxy_settings", Json::array({proxy_form("other", "10.0.0.1")})));
    EXPECT_EQ(console.count(std::string(toolkit::proxy_not_unique_line)), 1u);
    EXPECT_EQ(call("get_all_saved_proxies").size(), 1u);
    EXPECT_TRUE(page.calls().empty());
}

TEST_F(OperationsTest, AProxyFormWithoutOneOfItsKeysIsRefusedBeforeTheStore) {
    // Each round starts from a complete form and takes away one key, so the refusal can only come
    // from that key.
    for (const char* key : {"name", "proxy", "httpPort", "socksPort", "usename", "password"}) {
        Json form = proxy_form("p", "10.0.0.9");
        form.erase(key);
        EXPECT_THROW(call("save_proxy_settings", Json::array({form})), host::Error) << key;
    }
    EXPECT_THROW(call("save_proxy_settings", Json::array({"not a record"})), host::Error);
    // One look at the end is enough for all the rounds: a single form that had got through would
    // leave a row.
    EXPECT_EQ(call("get_all_saved_proxies"), Json::array());
}

TEST_F(OperationsTest, DeletingCallsRefreshProxyListOnceEvenForAnUnknownId) {
    list_once();
    call("save_proxy_settings", Json::array({proxy_form("first", "10.0.0.1")}));
    call("save_proxy_settings", Json::array({proxy_form("second", "10.0.0.2")}));

    // The id is given as text here and as a number below; both forms are accepted.
    call("delete_proxy", Json::array({"2"}));
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"refreshProxyList", Json::array()}}));
    page.clear();
    // No proxy has the id 77. The page is still told to refresh, and the row with id 1 stays.
    call("delete_proxy", Json::array({77}));
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"refreshProxyList", Json::array()}}));
    EXPECT_EQ(call("get_all_saved_proxies").size(), 1u);
    page.clear();
    call("delete_proxy", Json::array({1}));
    EXPECT_EQ(page.calls().size(), 1u);
    EXPECT_EQ(call("get_all_saved_proxies"), Json::array());
}

TEST_F(OperationsTest, ADeletionWithAnIdThatIsNoNumberIsRefusedAndDeletesNothing) {
    list_once();
    call("save_proxy_settings", Json::array({proxy_form("first", "10.0.0.1")}));
    // The text is the name of a saved proxy, which shows that a name is not looked up in place of
    // an id.
    EXPECT_THROW(call("delete_proxy", Json::array({"first"})), host::Error);
    EXPECT_TRUE(page.calls().empty());
    EXPECT_EQ(call("get_all_saved_proxies").size(), 1u);
}

TEST(ProxyIdTest, NumbersAndTheirDigitsAreIdsAndNothingElseIs) {
    // Spaces around the digits and a leading sign are allowed, and 3.0 counts as 3 because nothing
    // is lost. The last value is the largest a signed 64-bit id can hold.
    const std::vector<std::pair<Json, std::int64_t>> ids = {
        {3, 3}, {"3", 3}, {" 12 ", 12}, {"+4", 4}, {"-1", -1}, {3.0, 3}, {9223372036854775807LL, 9223372036854775807LL},
    };
    for (const auto& [value, id] : ids) {
        EXPECT_EQ(host::proxy_id(value), id) << value.dump();
    }
    // Text must be a whole number from end to end, so "3x" and "1.5" fail. Numbers beyond the
    // 64-bit signed range are refused and not wrapped: 18446744073709551615 would otherwise turn
    // into -1, which is an accepted id.
    for (const Json& value :
         {Json("abc"), Json(""), Json("3x"), Json("1.5"), Json(3.5), Json(true), Json(nullptr), Json::array({1}),
          Json::object(), Json("99999999999999999999"), Json(18446744073709551615ULL), Json(1e300)}) {
        EXPECT_THROW(host::proxy_id(value), host::Error) << value.dump();
    }
}

TEST_F(OperationsTest, AProxyStoreThatCannotBeOpenedFailsTheCallAndCallsNoPageFunction) {
    // A folder where the database file should be.
    std::filesystem::create_directory(*folders.company_specific_directory / "proxies.db");
    // The store fails when it is opened, before there are rows to send, so the page is not handed
    // an empty list that would look like a store without proxies.
    EXPECT_ANY_THROW(call("load_last_proxy_settings"));
    EXPECT_ANY_THROW(call("get_all_saved_proxies"));
    EXPECT_ANY_THROW(call("delete_proxy", Json::array({1})));
    EXPECT_TRUE(page.calls().empty());
}

TEST_F(OperationsTest, EveryOperationButTheListingRepliesNull) {
    // A selection of the operations that take no argument; the listing is left out because its
    // reply is the rows themselves.
    for (const char* name : {"get_set_subjects", "get_set_countries", "load_last_saved_options",
                             "load_last_proxy_settings", "check_bot_status", "close_bot"}) {
        EXPECT_EQ(call(name), nullptr) << name;
    }
    EXPECT_EQ(call("print_for_js", Json::array({"x"})), nullptr);
    EXPECT_EQ(call("save_selected_options", Json::array({Json::object()})), nullptr);
}

TEST_F(OperationsTest, TheUpdateOperationsAnswerThePageAtOnceAndLeaveTheirWorkToAThread) {
    // The version goes to the page as a number, 2.14, and not as text.
    EXPECT_EQ(call("check_set_version"), nullptr);
    EXPECT_EQ(call("start_update_download", Json::array({"http://updates.example/Setup.exe"})), nullptr);
    // The fixture's threads never run, so these are the calls made before the
    // operations returned.
    EXPECT_EQ(page.calls(),
              (std::vector<RecordedCall>{{"set_version", Json::array({2.14})},
                                         {"generateDownloadBar", Json::array({"Downloading Update..."})}}));
}

TEST_F(OperationsTest, AnUpdaterLinkThatIsNoTextFailsTheCallBeforeTheBar) {
    for (const Json& link : {Json(3), Json(nullptr), Json::array({"http://updates.example/Setup.exe"})}) {
        // The last of these links is a valid text inside an array, which is refused like the
        // others. The check comes before generateDownloadBar, so the page never shows a bar for a
        // download that cannot start.
        EXPECT_ANY_THROW(call("start_update_download", Json::array({link}))) << link.dump();
    }
    EXPECT_TRUE(page.calls().empty());
}

TEST_F(OperationsTest, AConsoleLineBeforeWriteOutputNeverReachesThePage) {
    call("print_for_js", Json::array({"before"}));
    // From this call on, console output goes to the page and no longer to the console, so the
    // order of the three calls is what the test is about.
    call("write_output");
    call("print_for_js", Json::array({"abc"}));
    // One printed line reaches the page as two calls, the text and then its line break.
    EXPECT_EQ(page.calls(), (std::vector<RecordedCall>{{"report_output", Json::array({"abc"})},
                                                       {"report_output", Json::array({"\n"})}}));
    EXPECT_EQ(console.text(), "before\n");
}

TEST_F(OperationsTest, ABotRecordTheBotCannotBeMadeFromFailsTheCallAndKeepsTheIdleBot) {
    // Kept to compare the object itself afterwards: a failed open must leave this very bot in
    // place, not an equal new one.
    const auto idle = lifecycle.app();
    // The record has nothing but an email, too little to make a bot from.
    EXPECT_ANY_THROW(call("open_bot", Json::array({Json{{"email", "a@b.c"}}})));
    EXPECT_EQ(lifecycle.app(), idle);
    EXPECT_FALSE(idle->software_started_running());
    EXPECT_EQ(console.text(), "") << "nothing is written before the bot exists";
}

TEST_F(OperationsTest, ANotificationTestSaysHowEachChannelItTriedWentAndRefusesAValueItCannotUse) {
    struct Case {
        Json notifications;
        std::vector<std::string> lines;
    };
    // Without any settings the desktop channel is tried, as the null row shows by giving the same
    // line as the row that turns it on. Here the desktop has no notification service, so each try
    // ends in a failure line. With the desktop off and an empty webhook URL nothing is left to
    // try.
    const std::vector<Case> cases{
        {{{"desktop", true}}, {"The desktop test notification failed: no notification service"}},
        {nullptr, {"The desktop test notification failed: no notification service"}},
        {{{"desktop", false}, {"webhook_url", ""}},
         {"No test was sent: turn on desktop notifications or enter a webhook URL first"}},
    };
    for (const auto& c : cases) {
        // Both records are emptied for each case, because the comparisons below are with the whole
        // console and with all calls of the page function.
        console.clear();
        page.clear();
        // The reply comes before the test has run, so it says nothing of the outcome; that arrives
        // by the console and the page.
        EXPECT_EQ(call("send_test_notification", Json::array({c.notifications})), nullptr);
        // The test runs on a thread of its own.
        EXPECT_TRUE(eventually([&] { return console.lines() == c.lines; })) << c.notifications.dump();
        // The page is told the same, each line failed, to show by the test's button.
        Json shown = Json::array();
        for (const auto& line : c.lines) {
            // "ok" is false for the line about nothing to test as well, not only for a channel
            // that failed.
            shown.push_back({{"ok", false}, {"text", line}});
        }
        // The page is told from the test's thread too, perhaps after the console line, so this
        // needs a wait of its own.
        EXPECT_TRUE(eventually([&] {
            return page.calls_of("set_test_notification_result") == std::vector<Json>{Json::array({shown})};
        })) << c.notifications.dump();
    }
    page.clear();
    console.clear();
    // The desktop channel is on and could be tried, but the file URL makes the whole call fail
    // first. The value is checked in the call itself, so the page gets the error as the outcome of
    // its call.
    EXPECT_THROW(
        call("send_test_notification", Json::array({Json{{"webhook_url", "file:///etc/passwd"}, {"desktop", true}}})),
        host::Error);
    EXPECT_EQ(console.text(), "") << "a refused value sends no test at all";
    EXPECT_TRUE(page.calls().empty());
}

}  // namespace
}  // namespace tolvane::testing
