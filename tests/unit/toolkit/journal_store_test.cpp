/*
 * Exercises JournalStore on real SQLite files in a temporary folder: what is written, how it is
 * read back, filtered and totalled, what opening does to an existing file, and what an export
 * contains. JournalStoreTest holds the folder, the journal's path, a time zone five hours behind
 * UTC and the captured console, and the helpers open, write and list orders through it. Opening
 * prunes old orders, brings an earlier schema up to date or moves an unreadable file aside, so the
 * `now` given to it decides what the later reads see. Where the stored form matters, a test looks
 * into the file through RawDatabase, past the store. Exports are read back by a strict CSV parser
 * written here or by Python's csv module, so the writer is not judged by its own rules.
 */
#include "toolkit/journal_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/captured_console.h"
#include "support/journal_orders.h"
#include "support/python_csv.h"
#include "support/raw_database.h"
#include "support/temporary_folder.h"

namespace tolvane::toolkit {
namespace {

namespace fs = std::filesystem;
using testing::journal_noon;
using testing::judged_order;
using testing::RawDatabase;
using testing::seconds_per_day;

// Binary mode returns the bytes as stored, CR included. A file that does not exist reads as no
// text at all, so a comparison with expected text still fails.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or replaces its contents. The stream closes on return, so the text is in place
// before the journal is opened.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A strict RFC 4180 reader: every record ends in CRLF, a field holding a comma,
// quote, CR or LF is quoted, and a quote inside a quoted field is doubled.
// Anything else throws.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    // One turn of the loop reads one field and the separator after it. The text a,"b""c" followed
    // by CRLF gives a single record with the fields a and b"c.
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::size_t i = 0;
    while (i < text.size()) {
        std::string field;
        if (text[i] == '"') {
            ++i;
            while (true) {
                if (i >= text.size()) {
                    throw std::runtime_error("unterminated quoted field");
                }
                if (text[i] == '"') {
                    // The look ahead is bounded first, since the closing quote may be the last
                    // character. Two quotes stand for one and the field goes on; a lone one ends
                    // it.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            // Stops at a comma or CR. An LF or a quote met before that means the writer should
            // have quoted the field, so it throws instead of being accepted.
            while (i < text.size() && text[i] != ',' && text[i] != '\r') {
                if (text[i] == '"' || text[i] == '\n') {
                    throw std::runtime_error("a quote or LF in an unquoted field at " + std::to_string(i));
                }
                field += text[i++];
            }
        }
        record.push_back(field);
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        // A closing quote followed by anything but a comma or CRLF ends up here as well, as does
        // text that breaks off after a field.
        if (text.compare(i, 2, "\r\n") != 0) {
            throw std::runtime_error("a record does not end in CRLF at " + std::to_string(i));
        }
        i += 2;
        records.push_back(std::move(record));
        // A moved-from vector is valid but its contents are unspecified, so it is emptied before
        // the next record.
        record.clear();
    }
    return records;
}

// Shared ground for the journal tests. Stores are locals of the test bodies, so they are closed
// before the folder that holds their file is destroyed.
class JournalStoreTest : public ::testing::Test {
protected:
    // `now` is the moment from which the age limit is counted, so a test of pruning passes its
    // own. The others take noon UTC of 2026-12-19.
    JournalStore open(double now = journal_noon, JournalLimits limits = {}) {
        return JournalStore::open_for_writing(m_path, now, limits);
    }

    // `now` becomes the listing time of an order that has none of its own.
    void write(JournalStore& store, std::vector<JournalEntry> entries, double now = journal_noon) {
        store.write(entries, now);
    }

    // Keeps the order in which the store returns the rows, so a comparison of ids checks the
    // sorting as well.
    std::vector<std::string> latest_ids(JournalStore& store, const JournalQuery& query = {}) {
        std::vector<std::string> ids;
        for (const auto& row : store.latest(query)) {
            ids.push_back(row.order.order_id);
        }
        return ids;
    }

    // Has to be in force before a store works out a local day, so it comes first and is undone
    // last.
    testing::FiveHoursBehindUtc m_time_zone;
    testing::CapturedConsole m_console;
    test::TemporaryFolder m_folder;
    // Built from m_folder, and members are initialised in the order of declaration, so it has to
    // stay below it.
    fs::path m_path = m_folder / "journal.db";
};

TEST_F(JournalStoreTest, ANewJournalIsAPrivateWalDatabaseOfOrdersRejectionsAndRuns) {
    {
        // The inner block closes the store before RawDatabase opens the file. The modes are
        // checked inside it, while the write-ahead log still exists beside the journal.
        auto store = open();
        write(store, {judged_order("1", journal_noon)});
        EXPECT_EQ(test::mode_of(m_path), 0600);
        // The log holds the same orders as the journal until they are folded in, so it has to be
        // just as private.
        EXPECT_EQ(test::mode_of(m_path.string() + "-wal"), 0600);
    }
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(raw.column("PRAGMA user_version"), std::vector<std::string>{"3"});
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"orders", "rejections", "runs"}));
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('orders')"),
              (std::vector<std::string>{
                  "id",    "run_id",    "listed_at", "day",   "account",        "order_id",     "title",     "subject",
                  "type",  "work_type", "pages",     "cpp",   "deadline_hours", "writer_price", "client_id", "decision",
                  "error", "price",     "message",   "reply", "reaction_us",    "description",  "received"}));
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('rejections')"),
              (std::vector<std::string>{"order_row", "code", "text", "compared"}));
    // Noon UTC is 07:00 in the test's zone, so the local day here is the same as the UTC day.
    EXPECT_EQ(raw.column("SELECT listed_at || ' ' || day FROM orders"),
              std::vector<std::string>{"1797681600000000 2026-12-19"})
        << "UTC microseconds and the local day";
    EXPECT_TRUE(m_console.lines().empty());
}

TEST_F(JournalStoreTest, OrdersReadBackWholeNewestFirst) {
    auto store = open();
    JudgedOrder bid = judged_order("101", journal_noon - 60, Decision::Bid);
    // Quotes, accents and characters of several bytes have to come back unchanged.
    bid.title = "Café, \"naïve\" — 論文";
    bid.price = 48.0;
    bid.message = "I am ready to start now.\nI have written many such papers.";
    bid.reply = R"({"status":"ok"})";
    bid.reaction_us = 412;
    JudgedOrder rejected = judged_order("102", journal_noon - 30);
    rejected.rejections = {{"words", "!!! Blacklisted word available in assignment <<exam>>"},
                           {"words", "!!! Blacklisted word available in assignment <<quiz>>"},
                           {"pages", "!!! Pages not within your range"}};
    JudgedOrder failed = judged_order("103", journal_noon - 10, Decision::Failed);
    failed.error = "the bid request timed out";
    JudgedOrder unstamped = judged_order("104", 0, Decision::Held);
    // Without a time of its own the order gets the `now` of the write, five seconds past noon, and
    // so becomes the newest of the four.
    unstamped.listed_at.reset();
    write(store, {bid, rejected, failed, unstamped}, journal_noon + 5);

    auto rows = store.latest({});
    // Stops the test on a wrong count, since the rows are indexed below.
    ASSERT_EQ(rows.size(), 4u);
    // The expected order takes the time the store has to fill in, so that whole orders can be
    // compared.
    unstamped.listed_at = journal_noon + 5;
    const std::vector<JudgedOrder> expected{unstamped, failed, rejected, bid};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].order, expected[i]) << "row " << i;
        EXPECT_EQ(rows[i].day, "2026-12-19");
    }
    // Holds because the unstamped order was the last of the batch and the bid the first: ids
    // follow the order of writing.
    EXPECT_GT(rows[0].id, rows[3].id);

    const auto json = to_json(rows[3]);
    // One minute before noon, written in UTC and not in the local zone.
    EXPECT_EQ(json["listed_at"], "2026-12-19T11:59:00.000Z");
    EXPECT_EQ(json["decision"], "bid");
    EXPECT_EQ(json["title"], bid.title);
    EXPECT_EQ(json["price"], 48.0);
    EXPECT_EQ(json["reaction_us"], 412);
    EXPECT_TRUE(json["error"].is_null());
    // The rejection was made without a compared text, and JSON shows that as null.
    EXPECT_EQ(to_json(rows[2])["rejections"][2],
              (core::Json{{"code", "pages"}, {"text", rejected.rejections[2].text}, {"compared", nullptr}}));
    EXPECT_TRUE(to_json(rows[2])["price"].is_null());
    EXPECT_EQ(to_json(rows[1])["error"], "the bid request timed out");
}

TEST_F(JournalStoreTest, LatestFiltersByDecisionTextAndDayAndKeepsToTheLimit) {
    auto store = open();
    // The four orders lie on the 17th, the 18th and, twice, the 19th of December. Those without a
    // decision given are rejected, which the decision filter below relies on.
    JudgedOrder percent = judged_order("7", journal_noon - 2 * seconds_per_day);
    percent.title = "Grow sales 100% in a year";
    JudgedOrder underscore = judged_order("8", journal_noon - seconds_per_day, Decision::Bid);
    underscore.title = "snake_case naming";
    underscore.rejections.clear();
    JudgedOrder words = judged_order("9", journal_noon);
    // Written with a capital E and searched in lower case, so the match has to ignore case in
    // rejection texts as well as in titles.
    words.rejections = {{"words", "!!! Blacklisted word available in assignment <<Exam>>"}};
    JudgedOrder client = judged_order("10", journal_noon + 60, Decision::Refused);
    client.client_id = "777";
    write(store, {percent, underscore, words, client});

    struct Case {
        const char* what;
        // Fields a case does not name keep the query's defaults.
        JournalQuery query;
        std::vector<std::string> ids;
    };
    // The offset counts the rows left after filtering: with Rejected matching 9 and 7, an offset
    // of 1 gives 7. Text is matched literally, though SQL's LIKE treats % and _ as wildcards; as a
    // wildcard, e_c would also find "enc". A day range includes both of its ends, and either end
    // may be left open.
    const std::vector<Case> cases{
        {"everything, newest first", {}, {"10", "9", "8", "7"}},
        {"the limit", {.limit = 2}, {"10", "9"}},
        {"a page further on", {.limit = 2, .offset = 1}, {"9", "8"}},
        {"the last page, shorter", {.limit = 3, .offset = 3}, {"7"}},
        {"past the end", {.offset = 4}, {}},
        {"a page of one decision", {.limit = 1, .offset = 1, .decision = Decision::Rejected}, {"7"}},
        {"one decision", {.decision = Decision::Rejected}, {"9", "7"}},
        {"a decision none has", {.decision = Decision::Failed}, {}},
        {"a percent sign taken literally", {.text = "100%"}, {"7"}},
        {"an underscore taken literally", {.text = "e_c"}, {"8"}},
        {"the title, any ASCII case", {.text = "SNAKE"}, {"8"}},
        {"a rejection's text", {.text = "<<exam>>"}, {"9"}},
        {"the client id", {.text = "777"}, {"10"}},
        {"text and decision together", {.decision = Decision::Bid, .text = "evidence"}, {}},
        {"one day", {.days = {"2026-12-18", "2026-12-18"}}, {"8"}},
        {"from a day on", {.days = {"2026-12-18", ""}}, {"10", "9", "8"}},
        {"up to a day", {.days = {"", "2026-12-17"}}, {"7"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(latest_ids(store, c.query), c.ids) << c.what;
    }
}

TEST_F(JournalStoreTest, DayTotalsCountEachLocalDayByDecision) {
    auto store = open();
    // 04:30 UTC is still the 18th five hours behind UTC; 05:30 is the 19th.
    const double late_on_18th = 1797654600.0;
    const double early_on_19th = 1797658200.0;
    // judged adds up the bid, rejected, refused, failed and held orders. Listed ones are counted
    // on their own: the 19th has five orders, of which four are judged and one listed.
    write(store,
          {judged_order("1", late_on_18th, Decision::Bid), judged_order("2", late_on_18th),
           judged_order("3", early_on_19th, Decision::Refused), judged_order("4", early_on_19th, Decision::Held),
           judged_order("5", early_on_19th, Decision::Failed), judged_order("6", early_on_19th),
           judged_order("7", journal_noon + 3 * seconds_per_day), judged_order("8", early_on_19th, Decision::Listed)});

    // The days come oldest first and only where they hold orders: the 20th and 21st do not appear
    // between the 19th and the 22nd.
    auto totals = store.day_totals({});
    std::vector<core::Json> json;
    for (const auto& day : totals) {
        json.push_back(to_json(day));
    }
    EXPECT_EQ(json, (std::vector<core::Json>{
                        {{"day", "2026-12-18"},
                         {"judged", 2},
                         {"bid", 1},
                         {"rejected", 1},
                         {"refused", 0},
                         {"failed", 0},
                         {"held", 0},
                         {"listed", 0},
                         {"unreadable", 0}},
                        {{"day", "2026-12-19"},
                         {"judged", 4},
                         {"bid", 0},
                         {"rejected", 1},
                         {"refused", 1},
                         {"failed", 1},
                         {"held", 1},
                         {"listed", 1},
                         {"unreadable", 0}},
                        {{"day", "2026-12-22"},
                         {"judged", 1},
                         {"bid", 0},
                         {"rejected", 1},
                         {"refused", 0},
                         {"failed", 0},
                         {"held", 0},
                         {"listed", 0},
                         {"unreadable", 0}},
                    }));
    // The range reaches past the last order it covers; its empty days add no entry.
    auto in_range = store.day_totals({"2026-12-19", "2026-12-21"});
    ASSERT_EQ(in_range.size(), 1u);
    EXPECT_EQ(in_range[0].day, "2026-12-19");
}

TEST_F(JournalStoreTest, HourTotalsCountEachHourFromTheFirstByDecisionZeroForEmptyHours) {
    auto store = open();
    // 09:00 UTC, the start of the first of the three hours asked for.
    const double first = journal_noon - 3 * 3600.0;
    // Each hour includes its start and excludes its end: "a" at 0 s and "b" at 3599.999 s both
    // belong to 09:00. "before" is one second too early and "after" falls exactly on the end of
    // the third hour, so neither is counted.
    write(store,
          {judged_order("before", first - 1), judged_order("a", first, Decision::Bid),
           judged_order("b", first + 3599.999), judged_order("c", first + 2 * 3600.0, Decision::Failed),
           judged_order("d", first + 2 * 3600.0 + 10, Decision::Bid),
           judged_order("e", first + 2 * 3600.0 + 20, Decision::Held),
           judged_order("f", first + 2 * 3600.0 + 30, Decision::Refused),
           judged_order("g", first + 2 * 3600.0 + 40, Decision::Listed), judged_order("after", first + 3 * 3600.0)});

    std::vector<core::Json> json;
    for (const auto& hour : store.hour_totals(first, 3)) {
        json.push_back(to_json(hour));
    }
    // Builds the expected entry of one hour. The unreadable count is fixed at 0, since no such
    // order is written here.
    const auto hour = [](const char* start, int judged, int bid, int rejected, int refused, int failed, int held,
                         int listed) {
        return core::Json{{"start", start},       {"judged", judged},   {"bid", bid},
                          {"rejected", rejected}, {"refused", refused}, {"failed", failed},
                          {"held", held},         {"listed", listed},   {"unreadable", 0}};
    };
    // Unlike the day totals, an hour without orders is kept, filled with zeros. In the last hour
    // five orders give four judged and one listed.
    EXPECT_EQ(json, (std::vector<core::Json>{hour("2026-12-19T09:00:00.000Z", 2, 1, 1, 0, 0, 0, 0),
                                             hour("2026-12-19T10:00:00.000Z", 0, 0, 0, 0, 0, 0, 0),
                                             hour("2026-12-19T11:00:00.000Z", 4, 1, 0, 1, 1, 1, 1)}));
    EXPECT_TRUE(store.hour_totals(first, 0).empty());
}

TEST_F(JournalStoreTest, RejectionCountsCountOrdersPerCheckMostFrequentFirst) {
    auto store = open();
    JudgedOrder two_words = judged_order("1", journal_noon);
    // Two rejections by the same check on one order; they have to count as one order for "words".
    two_words.rejections = {{"words", "!!! Blacklisted word available in assignment <<exam>>"},
                            {"words", "!!! Blacklisted word available in assignment <<quiz>>"},
                            {"cpp", "!!! Order cpp less than your specification"}};
    JudgedOrder one_word = judged_order("2", journal_noon);
    one_word.rejections = {{"words", "!!! Blacklisted word available in assignment <<exam>>"}};
    JudgedOrder subject = judged_order("3", journal_noon);
    subject.rejections = {{"subject", "!!! Subject is not among your selection"},
                          {"cpp", "!!! Order cpp less than your specification"}};
    JudgedOrder yesterday = judged_order("4", journal_noon - seconds_per_day);
    write(store, {two_words, one_word, subject, yesterday, judged_order("5", journal_noon, Decision::Bid)});

    std::vector<core::Json> counts;
    for (const auto& count : store.rejection_counts({"2026-12-19", "2026-12-19"})) {
        counts.push_back(to_json(count));
    }
    // "words" comes from orders 1 and 2 and "cpp" from orders 1 and 3. Equal counts are sorted by
    // code, so cpp stands before words.
    EXPECT_EQ(counts, (std::vector<core::Json>{{{"code", "cpp"}, {"count", 2}},
                                               {{"code", "words"}, {"count", 2}},
                                               {{"code", "subject"}, {"count", 1}}}));
    auto all_days = store.rejection_counts({});
    ASSERT_FALSE(all_days.empty());
    // Over all days subject and deadline both count 1, and the alphabetical tie-break puts subject
    // last.
    EXPECT_EQ(all_days.back().code, "subject");
    EXPECT_EQ(std::count_if(all_days.begin(), all_days.end(), [](auto& c) { return c.code == "deadline"; }), 1)
        << "yesterday's order is counted when no range is given";
}

TEST_F(JournalStoreTest, OpeningPrunesOrdersOlderThanTheAgeLimitWithTheirRejectionsAndRuns) {
    {
        // Opened as of 200 days earlier, so that this first opening has no reason to prune what is
        // then written.
        auto store = open(journal_noon - 200 * seconds_per_day);
        // The age limit lies between the two ages: what is 181 days old has to go and what is 179
        // days old has to stay, orders and runs alike.
        write(store, {RunStarted{1, "writer@mail.test", journal_noon - 181 * seconds_per_day},
                      judged_order("old", journal_noon - 181 * seconds_per_day),
                      RunStarted{2, "writer@mail.test", journal_noon - 179 * seconds_per_day},
                      judged_order("kept", journal_noon - 179 * seconds_per_day), judged_order("new", journal_noon)});
    }
    auto store = open(journal_noon);
    EXPECT_EQ(latest_ids(store), (std::vector<std::string>{"new", "kept"}));
    RawDatabase raw(m_path);
    // One rejection each for "kept" and "new"; the one of "old" went with its order.
    EXPECT_EQ(raw.column("SELECT count(*) FROM rejections"), std::vector<std::string>{"2"});
    // The run of 181 days ago is gone. Times are stored in microseconds, hence the factor of a
    // million.
    EXPECT_EQ(raw.column("SELECT started_at FROM runs"),
              std::vector<std::string>{
                  std::to_string(static_cast<long long>(journal_noon - 179 * seconds_per_day) * 1000000)});
}

TEST_F(JournalStoreTest, OpeningKeepsOnlyTheNewestOrdersByListingTime) {
    {
        auto store = open();
        // Written out of time order: the limit keeps by listing time, not by row.
        write(store, {judged_order("c", journal_noon - 3), judged_order("e", journal_noon - 1),
                      judged_order("a", journal_noon - 5), judged_order("d", journal_noon - 2),
                      judged_order("b", journal_noon - 4)});
    }
    // Keeping the last three rows written would leave a, d and b; by listing time it is c, d and
    // e.
    auto store = open(journal_noon, {.max_age_days = 180, .max_orders = 3});
    EXPECT_EQ(latest_ids(store), (std::vector<std::string>{"e", "d", "c"}));
    EXPECT_EQ(RawDatabase(m_path).column("SELECT count(*) FROM rejections"), std::vector<std::string>{"3"});
}

TEST_F(JournalStoreTest, AnUnreadableJournalIsMovedAsideWithALineAndANewOneStarted) {
    struct Case {
        const char* what;
        // Leaves a file at the path that the store must not accept. Each way is one the opening
        // has to notice for itself.
        std::function<void(const fs::path&)> damage;
    };
    const std::vector<Case> cases{
        {"not a database",
         [](const fs::path& path) {
             // Long enough for a database but without SQLite's header. The log beside it does not
             // belong to any journal.
             write_text(path, std::string(8192, 'x'));
             write_text(path.string() + "-wal", "stale");
         }},
        {"pages overwritten",
         [](const fs::path& path) {
             {
                 // The inner block closes this store before the file is altered, so the orders
                 // have been folded from the write-ahead log into the main file. Two thousand of
                 // them take the file well past the part that is overwritten.
                 auto store = JournalStore::open_for_writing(path, journal_noon, {});
                 std::vector<JournalEntry> entries;
                 for (int i = 0; i < 2000; ++i) {
                     entries.push_back(judged_order(std::to_string(i), journal_noon));
                 }
                 store.write(entries, journal_noon);
             }
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             // Skips the first three blocks of 4096 bytes, so the database header stays intact and
             // the damage lies further in. Checking the header alone would accept this file.
             file.seekp(3 * 4096);
             const std::string junk(4096, '\xa5');
             file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
        {"a later schema", [](const fs::path& path) { RawDatabase(path).execute("PRAGMA user_version = 7"); }},
        {"another program's tables", [](const fs::path& path) { RawDatabase(path).execute("CREATE TABLE orders(x)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case: with the same `now` the moved files would otherwise compete for
        // one name.
        test::TemporaryFolder folder;
        const fs::path path = folder / "journal.db";
        c.damage(path);
        // Read before the opening, to prove afterwards that the file was moved with its bytes
        // unchanged.
        const std::string damaged = read_text(path);
        // Drops lines left by the previous case, so the count below covers one opening.
        m_console.clear();

        auto store = JournalStore::open_for_writing(path, journal_noon, {});
        // The name carries the `now` of the opening in UTC; in local time it would read T070000.
        const fs::path aside = folder / "journal.damaged-20261219T120000.db";
        auto lines = m_console.lines();
        ASSERT_EQ(lines.size(), 1u);
        // Only the start and the end of the line are compared. The reason in parentheses differs
        // from case to case.
        EXPECT_EQ(lines[0].rfind("The bid journal " + path.string() + " could not be read (", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("); it was moved aside as journal.damaged-20261219T120000.db and a new journal was "
                                "started."),
                  std::string::npos)
            << lines[0];
        EXPECT_EQ(read_text(aside), damaged);
        // The journal that takes the damaged one's place has to be usable at once.
        store.write(std::vector<JournalEntry>{judged_order("fresh", journal_noon)}, journal_noon);
        EXPECT_EQ(store.latest({}).size(), 1u);
    }
}

TEST_F(JournalStoreTest, AJournalOfTheFirstSchemaIsBroughtUpToDateWithEveryRowKept) {
    // The journal as the first version of the program left it.
    {
        // Built by hand through SQLite, since the store itself writes the current schema. This one
        // has no compared, description or received columns, and its CHECK on decision refuses
        // 'listed', so the upgrade must change the constraint as well as add columns.
        RawDatabase raw(m_path);
        raw.execute(
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE runs (id INTEGER PRIMARY KEY, account TEXT NOT NULL, started_at INTEGER NOT NULL, "
            "ended_at INTEGER, ending TEXT, bids_placed INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE orders (id INTEGER PRIMARY KEY, run_id INTEGER REFERENCES runs(id) ON DELETE SET NULL, "
            "listed_at INTEGER NOT NULL, day TEXT NOT NULL, account TEXT NOT NULL, order_id TEXT NOT NULL, "
            "title TEXT NOT NULL, subject TEXT NOT NULL, type TEXT NOT NULL, work_type TEXT NOT NULL, "
            "pages INTEGER NOT NULL, cpp REAL NOT NULL, deadline_hours REAL NOT NULL, writer_price REAL NOT NULL, "
            "client_id TEXT NOT NULL, decision TEXT NOT NULL CHECK (decision IN ('bid', 'rejected', 'refused', "
            "'failed', 'held')), error TEXT, price REAL, message TEXT, reply TEXT, reaction_us INTEGER);"
            "CREATE INDEX orders_by_time ON orders(listed_at);"
            "CREATE INDEX orders_by_day ON orders(day);"
            "CREATE INDEX orders_by_run ON orders(run_id);"
            "CREATE TABLE rejections (order_row INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE, "
            "code TEXT NOT NULL, text TEXT NOT NULL);"
            "CREATE INDEX rejections_by_order ON rejections(order_row);"
            "INSERT INTO runs VALUES (7, 'writer@mail.test', 1797678000000000, NULL, NULL, 0);"
            "INSERT INTO orders VALUES (3, 7, 1797681600000000, '2026-12-19', 'writer@mail.test', '501', 'Care plan', "
            "'Nursing', 'Essay', 'Writing from scratch', 6, 8.0, 48.0, 48.0, '9', 'bid', NULL, 72.0, 'Hello', "
            "'{\"applied\":true}', 350);"
            "INSERT INTO orders VALUES (4, 7, 1797681660000000, '2026-12-19', 'writer@mail.test', '502', 'Long essay', "
            "'Nursing', 'Essay', 'Writing from scratch', 60, 1.0, 48.0, 60.0, '9', 'rejected', NULL, NULL, NULL, "
            "NULL, NULL);"
            "INSERT INTO orders VALUES (5, 7, 1797681700000000, '2026-12-19', 'writer@mail.test', '503', 'Plan', "
            "'Nursing', 'Essay', 'Writing from scratch', 2, 9.0, 48.0, 18.0, '9', 'held', 'watch-only', 24.0, NULL, "
            "NULL, NULL);"
            "INSERT INTO rejections VALUES (4, 'pages', '!!! Pages not within your range');"
            "INSERT INTO rejections VALUES (4, 'cpp', '!!! Order cpp less than your specification');"
            "PRAGMA user_version = 1;");
    }
    {
        // Opening performs the upgrade. Its `now` lies after the newest stored order, 100 s past
        // noon, and far within the age limit, so no row is pruned.
        auto store = open(journal_noon + 200);
        EXPECT_TRUE(m_console.lines().empty()) << "nothing is moved aside: " << m_console.text();
        const auto rows = store.latest({});
        ASSERT_EQ(rows.size(), 3u);
        // The row ids have to survive, because rejections refer to their order by it.
        EXPECT_EQ(rows[2].id, 3);
        EXPECT_EQ(rows[2].order.order_id, "501");
        EXPECT_EQ(rows[2].order.decision, Decision::Bid);
        EXPECT_EQ(rows[2].order.price, 72.0);
        EXPECT_EQ(rows[2].order.reply, "{\"applied\":true}");
        EXPECT_EQ(rows[2].order.reaction_us, 350);
        // Both rejections are still attached, in the order they were inserted, and have no
        // compared text, since the first schema had no place for it.
        EXPECT_EQ(rows[1].order.rejections,
                  (std::vector<Rejection>{{"pages", "!!! Pages not within your range", ""},
                                          {"cpp", "!!! Order cpp less than your specification", ""}}));
        EXPECT_EQ(rows[0].order.error, "watch-only");
        EXPECT_EQ(to_json(rows[1])["rejections"][0]["compared"], nullptr);

        // What the new schema adds is written and read back.
        JudgedOrder listed = judged_order("504", journal_noon + 300, Decision::Listed);
        JudgedOrder compared = judged_order("505", journal_noon + 301);
        compared.rejections = {{"pages", "!!! Pages not within your range", "60 pages; your range 1 to 40"}};
        write(store, {listed, compared}, journal_noon + 301);
        // Both were listed after the migrated orders, so a limit of two returns just them, the
        // later one first.
        const auto newest = store.latest({.limit = 2});
        EXPECT_EQ(newest[1].order.decision, Decision::Listed);
        EXPECT_EQ(newest[0].order.rejections, compared.rejections);
    }
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("PRAGMA user_version"), std::vector<std::string>{"3"});
    // The link to the run is kept, not set to null as a deletion of the run would do.
    EXPECT_EQ(raw.column("SELECT run_id FROM orders WHERE id = 3"), std::vector<std::string>{"7"});
    EXPECT_TRUE(raw.column("PRAGMA foreign_key_check").empty());
    // The indexes by time, by day and by run. An upgrade that replaced the table without making
    // them again would lose them without any other sign.
    EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'orders'"),
              std::vector<std::string>{"3"});
    // A rejection still goes with its order.
    raw.execute("PRAGMA foreign_keys=ON; DELETE FROM orders WHERE id = 4");
    EXPECT_EQ(raw.column("SELECT count(*) FROM rejections WHERE order_row = 4"), std::vector<std::string>{"0"});
}

// Schema 2 to 3: the rows of before stay, without a description or values
// as received, and the new decision and columns are written and read back.
TEST_F(JournalStoreTest, AJournalOfTheSecondSchemaKeepsItsRowsAndTakesUnreadableOrders) {
    {
        // Differs from the first schema by the compared column and by 'listed' among the
        // decisions. 'unreadable' is still refused by the CHECK, and orders have no description or
        // received column.
        RawDatabase raw(m_path);
        raw.execute(
            "PRAGMA journal_mode=WAL;"
            "CREATE TABLE runs (id INTEGER PRIMARY KEY, account TEXT NOT NULL, started_at INTEGER NOT NULL, "
            "ended_at INTEGER, ending TEXT, bids_placed INTEGER NOT NULL DEFAULT 0);"
            "CREATE TABLE orders (id INTEGER PRIMARY KEY, run_id INTEGER REFERENCES runs(id) ON DELETE SET NULL, "
            "listed_at INTEGER NOT NULL, day TEXT NOT NULL, account TEXT NOT NULL, order_id TEXT NOT NULL, "
            "title TEXT NOT NULL, subject TEXT NOT NULL, type TEXT NOT NULL, work_type TEXT NOT NULL, "
            "pages INTEGER NOT NULL, cpp REAL NOT NULL, deadline_hours REAL NOT NULL, writer_price REAL NOT NULL, "
            "client_id TEXT NOT NULL, decision TEXT NOT NULL CHECK (decision IN ('bid', 'rejected', 'refused', "
            "'failed', 'held', 'listed')), error TEXT, price REAL, message TEXT, reply TEXT, reaction_us INTEGER);"
            "CREATE INDEX orders_by_time ON orders(listed_at);"
            "CREATE INDEX orders_by_day ON orders(day);"
            "CREATE INDEX orders_by_run ON orders(run_id);"
            "CREATE TABLE rejections (order_row INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE, "
            "code TEXT NOT NULL, text TEXT NOT NULL, compared TEXT);"
            "CREATE INDEX rejections_by_order ON rejections(order_row);"
            "INSERT INTO runs VALUES (7, 'writer@mail.test', 1797678000000000, NULL, NULL, 0);"
            "INSERT INTO orders VALUES (3, 7, 1797681600000000, '2026-12-19', 'writer@mail.test', '601', 'Care plan', "
            "'Nursing', 'Essay', 'Writing from scratch', 6, 8.0, 48.0, 48.0, '9', 'listed', NULL, NULL, NULL, "
            "NULL, NULL);"
            "INSERT INTO orders VALUES (4, 7, 1797681660000000, '2026-12-19', 'writer@mail.test', '602', 'Long essay', "
            "'Nursing', 'Essay', 'Writing from scratch', 60, 1.0, 48.0, 60.0, '9', 'rejected', NULL, NULL, NULL, "
            "NULL, NULL);"
            "INSERT INTO rejections VALUES (4, 'pages', '!!! Pages not within your range', '60 pages; your range 1 to "
            "40');"
            "PRAGMA user_version = 2;");
    }
    {
        auto store = open(journal_noon + 200);
        EXPECT_TRUE(m_console.lines().empty()) << m_console.text();
        // Order 602 was listed a minute after 601 and therefore comes first.
        auto rows = store.latest({});
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].order.decision, Decision::Listed);
        // This schema already had compared texts, so the upgrade has to carry them over and not
        // blank them.
        EXPECT_EQ(rows[0].order.rejections[0].compared, "60 pages; your range 1 to 40");
        EXPECT_EQ(rows[0].order.description, std::nullopt);
        EXPECT_EQ(rows[0].order.received, std::nullopt);

        // An order that could not be read in full: the error says what was missing and `received`
        // keeps the values as they came, as JSON text.
        JudgedOrder unreadable = judged_order("603", journal_noon + 300, Decision::Unreadable);
        unreadable.error = "no writer_price";
        unreadable.received = R"({"topic":"Case study","price":30})";
        JudgedOrder judged = judged_order("604", journal_noon + 301);
        judged.description = "Discuss the nursing process.";
        judged.received = R"({"client_id":9})";
        write(store, {unreadable, judged}, journal_noon + 301);
        rows = store.latest({.limit = 2});
        // The row found by its decision has to be the same order as the one found by its time.
        EXPECT_EQ(rows[1].order, (store.latest({.decision = Decision::Unreadable}).at(0).order));
        EXPECT_EQ(rows[1].order.received, unreadable.received);
        // In the JSON form the received text becomes a nested object, not a quoted string.
        EXPECT_EQ(to_json(rows[1])["received"], core::Json::parse(*unreadable.received));
        EXPECT_EQ(rows[0].order.description, judged.description);
        const auto today = store.day_totals({});
        ASSERT_FALSE(today.empty());
        EXPECT_EQ(today.back().unreadable, 1);
        // Two of the day's four orders are judged, 602 and 604, both rejected. The listed 601 and
        // the unreadable 603 are counted apart.
        EXPECT_EQ(today.back().judged, 2) << "an unreadable order was not judged";
    }
    RawDatabase raw(m_path);
    EXPECT_EQ(raw.column("PRAGMA user_version"), std::vector<std::string>{"3"});
    EXPECT_EQ(raw.column("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'orders'"),
              std::vector<std::string>{"3"});
}

TEST_F(JournalStoreTest, ADamagedJournalMovesAlongWithItsWalAndNeverOverAnEarlierOne) {
    // Both rounds open with the same `now`, so both damaged files ask for the same name. The
    // second overwrites the good journal that the first round's opening left in place.
    for (int round = 1; round <= 2; ++round) {
        write_text(m_path, "damaged " + std::to_string(round) + std::string(4096, '.'));
        write_text(m_path.string() + "-wal", "wal " + std::to_string(round));
        // The returned store is destroyed at the end of the statement, so the journal is closed
        // before the next round writes over it.
        open();
    }
    const fs::path first = m_folder / "journal.damaged-20261219T120000.db";
    // The number goes before the extension when the plain name is taken.
    const fs::path second = m_folder / "journal.damaged-20261219T120000-2.db";
    EXPECT_EQ(read_text(first).substr(0, 9), "damaged 1");
    // SQLite finds a log by the database's name plus "-wal", so it has to be renamed along with
    // its journal to remain usable.
    EXPECT_EQ(read_text(first.string() + "-wal"), "wal 1");
    EXPECT_EQ(read_text(second).substr(0, 9), "damaged 2");
    EXPECT_EQ(read_text(second.string() + "-wal"), "wal 2");
}

TEST(CsvField, QuotesExactlyTheFieldsThatNeedIt) {
    struct Case {
        std::string field;
        std::string written;
    };
    // Quotes are called for by a comma, a quote, CR or LF alone; spaces at the ends, semicolons,
    // tabs and characters beyond ASCII do not need them. A field that is a single quote becomes
    // four: one to open, the two of the doubled quote and one to close.
    const std::vector<Case> cases{
        {"plain text", "plain text"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"crlf\r\n", "\"crlf\r\n\""},
        {" spaces kept ", " spaces kept "},
        {"naïve 論文 — ünïcode", "naïve 論文 — ünïcode"},
        {"semi;colon\ttab", "semi;colon\ttab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csv_field(c.field), c.written) << c.field;
    }
}

TEST_F(JournalStoreTest, TheCsvOfADayRangeReadsBackFieldForField) {
    auto store = open();
    // Commas, quotes, a bare LF and a CRLF inside fields: each would break the record apart if it
    // were written without quoting.
    JudgedOrder awkward = judged_order("55,1", journal_noon, Decision::Bid);
    awkward.title = "He said \"write it\", then left";
    awkward.subject = "Café — 論文";
    awkward.message = "Line one\nLine two\r\nLine three";
    awkward.reply = R"({"error":null,"ok":"yes, \"sent\""})";
    // Needs 17 significant digits. Printed with fewer it would read back as a different number.
    awkward.price = 21.988999999999997;
    awkward.reaction_us = 380;
    JudgedOrder rejected = judged_order("56", journal_noon + 1);
    rejected.rejections = {{"words", "!!! Blacklisted word available in assignment <<a,b>>",
                            "the title holds \"a,b\", one of your blacklisted words"},
                           {"client", "!!! The client is blacklisted", "client 9001; on your blacklist"}};
    write(store, {judged_order("outside", journal_noon - seconds_per_day), awkward, rejected});

    const fs::path csv = m_folder / "range.csv";
    store.write_csv(csv, {"2026-12-19", "2026-12-19"});
    EXPECT_EQ(test::mode_of(csv), 0600);
    // The reader throws on any record that does not end in CRLF, so this checks the line endings
    // along with the values.
    const auto records = parse_csv(read_text(csv));
    // The header and the two orders of the 19th; the order of the day before is outside the range.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (std::vector<std::string>{"listed_at",       "day",          "account",   "order_id", "title",
                                                    "subject",         "type",         "work_type", "pages",    "cpp",
                                                    "deadline_hours",  "writer_price", "client_id", "decision", "error",
                                                    "rejection_codes", "rejections",   "price",     "message",  "reply",
                                                    "reaction_us",     "compared"}));
    // The export runs oldest first, the reverse of latest(), so the order listed at noon comes
    // before the one a second later.
    EXPECT_EQ(records[1], (std::vector<std::string>{"2026-12-19T12:00:00.000Z",
                                                    "2026-12-19",
                                                    "writer@mail.test",
                                                    "55,1",
                                                    awkward.title,
                                                    awkward.subject,
                                                    "Essay",
                                                    "Writing from scratch",
                                                    "4",
                                                    "10.625",
                                                    "76.5",
                                                    "42.5",
                                                    "9001",
                                                    "bid",
                                                    "",
                                                    "",
                                                    "",
                                                    "21.988999999999997",
                                                    *awkward.message,
                                                    *awkward.reply,
                                                    "380",
                                                    ""}));
    EXPECT_EQ(records[2][3], "56");
    EXPECT_EQ(records[2][13], "rejected");
    // The codes of one order share a field, joined by semicolons. The texts and the compared
    // values are joined by line feeds, in the same order as the codes.
    EXPECT_EQ(records[2][15], "words;client");
    EXPECT_EQ(records[2][16], "!!! Blacklisted word available in assignment <<a,b>>\n!!! The client is blacklisted");
    EXPECT_EQ(records[2][17], "");
    EXPECT_EQ(records[2][20], "");
    EXPECT_EQ(records[2][21], "the title holds \"a,b\", one of your blacklisted words\nclient 9001; on your blacklist");
}

TEST_F(JournalStoreTest, TextsAFormulaCouldStartWithGetAnApostropheAndReadBackThroughPythonsCsv) {
    struct Case {
        std::string text;
        std::string written;  // as Python's csv module reads it back
    };
    // Spreadsheets read a cell as a formula when it starts with =, +, - or @, and a leading tab or
    // CR can lead to the same. An apostrophe in front makes it plain text.
    const std::vector<Case> cases{
        {"=HYPERLINK(\"http://evil.test\",\"Open\")", "'=HYPERLINK(\"http://evil.test\",\"Open\")"},
        {"+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
        {"-2+3", "'-2+3"},
        {"@SUM(A1:A9)", "'@SUM(A1:A9)"},
        {"\t=1+1", "'\t=1+1"},
        {"\r=1+1", "'\r=1+1"},
        // Only the first character counts; an apostrophe of the text's own is kept.
        {"Care plan = 3 pages", "Care plan = 3 pages"},
        {"'quoted'", "'quoted'"},
        {" =1+1", " =1+1"},
        {"line one\n=1+1", "line one\n=1+1"},
        {"", ""},
    };
    auto store = open();
    std::vector<JournalEntry> entries;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each order is listed one second after the last, so case i lands in row i + 1 of the
        // export, below the header. The number of cases has to stay below 100, the offset of the
        // order added afterwards.
        JudgedOrder order = judged_order(std::to_string(i), journal_noon + static_cast<double>(i), Decision::Failed);
        order.rejections.clear();
        // The same text goes into every free-text field checked below, because the guard has to
        // work column by column.
        order.title = cases[i].text;
        order.client_id = cases[i].text;
        order.error = cases[i].text;
        order.message = cases[i].text;
        order.reply = cases[i].text;
        entries.emplace_back(std::move(order));
    }
    // A number of the program's own stays a number, its sign and all.
    JudgedOrder overdue = judged_order("overdue", journal_noon + 100);
    overdue.deadline_hours = -3.5;
    // Begins with a minus just as deadline_hours does, but it is text, so this one does get the
    // apostrophe.
    overdue.rejections = {{"deadline", "-1 hours left"}};
    entries.emplace_back(overdue);
    write(store, std::move(entries));

    const fs::path csv = m_folder / "spreadsheet.csv";
    store.write_csv(csv, {});
    // Python's reader resolves the CSV quoting first, so the apostrophe is seen as part of the
    // value itself.
    const auto rows = testing::python_csv_rows(csv);
    // One row for each case, plus the header and the overdue order.
    ASSERT_EQ(rows.size(), cases.size() + 2);
    const auto& header = rows[0];
    // Finds a column by its name in the header, so the checks do not depend on the order of the
    // columns.
    const auto column = [&](const std::string& name) {
        const auto found = std::find(header.begin(), header.end(), name);
        EXPECT_NE(found, header.end()) << name;
        return static_cast<std::size_t>(found - header.begin());
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& row = rows[i + 1];
        for (const char* name : {"title", "client_id", "error", "message", "reply"}) {
            EXPECT_EQ(row[column(name)], cases[i].written) << name << " of " << core::Json(cases[i].text).dump();
        }
    }
    // The overdue order has the latest listing time and so stands in the last row.
    const auto& last = rows.back();
    EXPECT_EQ(last[column("deadline_hours")], "-3.5");
    EXPECT_EQ(last[column("rejections")], "'-1 hours left");
}

TEST_F(JournalStoreTest, AnExportTakesTheFirstFreeNameAndNeverReplacesAFile) {
    auto store = open();
    write(store, {judged_order("1", journal_noon)});
    const fs::path downloads = m_folder / "Downloads";
    fs::create_directory(downloads);
    // Takes the plain name before the export does, so both exports have to move on to numbered
    // names.
    write_text(downloads / "journal-2026-12-19.csv", "the user's own file");

    const fs::path first = store.export_csv(downloads, {}, "2026-12-19");
    const fs::path second = store.export_csv(downloads, {}, "2026-12-19");
    // Numbering starts at 2. The second export finds that name taken too and goes on to 3.
    EXPECT_EQ(first, downloads / "journal-2026-12-19-2.csv");
    EXPECT_EQ(second, downloads / "journal-2026-12-19-3.csv");
    EXPECT_EQ(read_text(downloads / "journal-2026-12-19.csv"), "the user's own file");
    // One header and one order.
    EXPECT_EQ(parse_csv(read_text(first)).size(), 2u);
    // Exporting changes nothing in the journal, so two exports in a row are the same byte for
    // byte.
    EXPECT_EQ(read_text(first), read_text(second));
}

}  // namespace
}  // namespace tolvane::toolkit
