/*
 * Keeps an SQLite journal of judged orders, the reasons for their rejection and the runs they came
 * from, and turns it into totals, JSON and CSV. Opening for writing checks the file, moves an
 * unusable one aside, migrates an older schema and prunes old rows, in that order; opening for
 * reading does none of this. A batch is written in one transaction, and m_run_rows remembers which
 * database row each run received so that later batches can link to it. SQL text, binding code and
 * reading code share column positions, so they must change together. Times are seconds held as
 * doubles in memory and whole microseconds in the tables.
 */
#include "toolkit/journal_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

#include "core/console.h"
#include "core/number_format.h"
#include "platform/calendar_time.h"
#include "platform/private_files.h"

namespace tolvane::toolkit {

using core::utc_text;

namespace {

namespace fs = std::filesystem;

// The schema this program writes, kept in the database's user_version.
// Schema 1 lacked the "listed" decision and the rejections' "compared";
// schema 2 the "unreadable" decision, the description and the values as
// received. A journal of either is brought up to date when it is opened for
// writing.
constexpr int k_schema_version = 3;
// Versions count from 1 because SQLite reports a user_version of 0 for a database in which none
// was set; damage_of() relies on that to tell a new file from a journal.
constexpr int k_first_schema_version = 1;

// The orders table's columns, for the table and for its rebuilt form.
#define TOLVANE_ORDERS_TABLE                                                      \
    "(id INTEGER PRIMARY KEY, "                                                   \
    "run_id INTEGER REFERENCES runs(id) ON DELETE SET NULL, "                     \
    "listed_at INTEGER NOT NULL, "                                                \
    "day TEXT NOT NULL, "                                                         \
    "account TEXT NOT NULL, "                                                     \
    "order_id TEXT NOT NULL, "                                                    \
    "title TEXT NOT NULL, "                                                       \
    "subject TEXT NOT NULL, "                                                     \
    "type TEXT NOT NULL, "                                                        \
    "work_type TEXT NOT NULL, "                                                   \
    "pages INTEGER NOT NULL, "                                                    \
    "cpp REAL NOT NULL, "                                                         \
    "deadline_hours REAL NOT NULL, "                                              \
    "writer_price REAL NOT NULL, "                                                \
    "client_id TEXT NOT NULL, "                                                   \
    "decision TEXT NOT NULL CHECK (decision IN "                                  \
    "('bid', 'rejected', 'refused', 'failed', 'held', 'listed', 'unreadable')), " \
    "error TEXT, "                                                                \
    "price REAL, "                                                                \
    "message TEXT, "                                                              \
    "reply TEXT, "                                                                \
    "reaction_us INTEGER, "                                                       \
    "description TEXT, "                                                          \
    "received TEXT)"

// Runs at each opening for writing, so every statement is IF NOT EXISTS. That also means a column
// changed here does not reach a table that already exists: such a change needs a higher
// k_schema_version and a step in migrate(). The CASCADE and SET NULL clauses take effect only
// while the connection has foreign_keys on.
constexpr std::string_view k_schema =
    "CREATE TABLE IF NOT EXISTS runs ("
    "id INTEGER PRIMARY KEY, "
    "account TEXT NOT NULL, "
    "started_at INTEGER NOT NULL, "
    "ended_at INTEGER, "
    "ending TEXT, "
    "bids_placed INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS orders " TOLVANE_ORDERS_TABLE
    ";"
    "CREATE INDEX IF NOT EXISTS orders_by_time ON orders(listed_at);"
    "CREATE INDEX IF NOT EXISTS orders_by_day ON orders(day);"
    "CREATE INDEX IF NOT EXISTS orders_by_run ON orders(run_id);"
    "CREATE TABLE IF NOT EXISTS rejections ("
    "order_row INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE, "
    "code TEXT NOT NULL, "
    "text TEXT NOT NULL, "
    "compared TEXT);"
    "CREATE INDEX IF NOT EXISTS rejections_by_order ON rejections(order_row);";

// Schema 1 or 2 to 3, every row kept. A CHECK cannot be altered in place, so
// the orders table is rebuilt (SQLite's own order: make the new table, copy,
// drop the old one, rename the new one); the indexes come back with k_schema.
// The rows of before keep no description and nothing as received. It runs
// with the foreign keys off, or dropping the old table would take the
// rejections along.
constexpr std::string_view k_rebuild_orders =
    "CREATE TABLE orders_3 " TOLVANE_ORDERS_TABLE
    ";"
    "INSERT INTO orders_3 SELECT id, run_id, listed_at, day, account, order_id, title, subject, type, work_type, "
    "pages, cpp, deadline_hours, writer_price, client_id, decision, error, price, message, reply, reaction_us, "
    "NULL, NULL FROM orders;"
    "DROP TABLE orders;"
    "ALTER TABLE orders_3 RENAME TO orders;";
// For schema 1 alone: schema 2 already has the column, and SQLite refuses to add a column twice.
constexpr std::string_view k_migrate_rejections_from_1 = "ALTER TABLE rejections ADD COLUMN compared TEXT;";

#undef TOLVANE_ORDERS_TABLE

// The id is left out so that SQLite assigns it. The 22 placeholders are bound by number in
// write_order, so a column inserted in the middle shifts every index after it.
constexpr std::string_view k_insert_order =
    "INSERT INTO orders(run_id, listed_at, day, account, order_id, title, subject, type, work_type, pages, cpp, "
    "deadline_hours, writer_price, client_id, decision, error, price, message, reply, reaction_us, description, "
    "received) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr std::string_view k_insert_rejection =
    "INSERT INTO rejections(order_row, code, text, compared) VALUES(?,?,?,?)";
// Also used for a run whose end arrives without a known start, which is why the ending columns are
// here and not left to k_end_run alone.
constexpr std::string_view k_insert_run =
    "INSERT INTO runs(account, started_at, ended_at, ending, bids_placed) VALUES(?,?,?,?,?)";
constexpr std::string_view k_end_run = "UPDATE runs SET ended_at=?, ending=?, bids_placed=? WHERE id=?";

// The columns read_order() takes, in its order.
#define TOLVANE_ORDER_COLUMNS                                                                                    \
    "o.id, o.listed_at, o.day, o.account, o.order_id, o.title, o.subject, o.type, o.work_type, o.pages, o.cpp, " \
    "o.deadline_hours, o.writer_price, o.client_id, o.decision, o.error, o.price, o.message, o.reply, "          \
    "o.reaction_us, o.description, o.received "

// Both ends of a day range, bound as ?1 and ?2; an empty end matches every day.
#define TOLVANE_DAY_RANGE "(?1 = '' OR o.day >= ?1) AND (?2 = '' OR o.day <= ?2)"

// A NULL ?3 or ?4 switches that filter off, so one statement serves each combination of filters.
// The rejection texts are searched through EXISTS rather than a join, so an order with three
// matching rejections still comes back once. The id breaks ties between equal listing times, which
// keeps pages from overlapping when LIMIT and OFFSET step through them.
constexpr std::string_view k_select_latest =
    "SELECT " TOLVANE_ORDER_COLUMNS "FROM orders o WHERE " TOLVANE_DAY_RANGE
    " AND (?3 IS NULL OR o.decision = ?3)"
    " AND (?4 IS NULL OR o.title LIKE ?4 ESCAPE '\\' OR o.order_id LIKE ?4 ESCAPE '\\'"
    " OR o.client_id LIKE ?4 ESCAPE '\\' OR o.subject LIKE ?4 ESCAPE '\\' OR o.type LIKE ?4 ESCAPE '\\'"
    " OR o.work_type LIKE ?4 ESCAPE '\\' OR o.account LIKE ?4 ESCAPE '\\' OR o.error LIKE ?4 ESCAPE '\\'"
    " OR EXISTS (SELECT 1 FROM rejections r WHERE r.order_row = o.id AND r.text LIKE ?4 ESCAPE '\\'))"
    " ORDER BY o.listed_at DESC, o.id DESC LIMIT ?5 OFFSET ?6";
constexpr std::string_view k_select_range =
    "SELECT " TOLVANE_ORDER_COLUMNS "FROM orders o WHERE " TOLVANE_DAY_RANGE " ORDER BY o.listed_at, o.id";
// Rowid order is the order of insertion, so the rejections come back as the judged order listed
// them.
constexpr std::string_view k_select_rejections =
    "SELECT code, text, compared FROM rejections WHERE order_row=? ORDER BY rowid";
// A comparison yields 0 or 1 in SQLite, so each sum counts the rows that match. With two bids, one
// rejection, one listed and one unreadable order on a day, the first sum is 3. The sums stand in
// the order read_counts() expects.
constexpr std::string_view k_select_day_totals =
    "SELECT o.day, sum(o.decision NOT IN ('listed', 'unreadable')), sum(o.decision = 'bid'), "
    "sum(o.decision = 'rejected'), sum(o.decision = 'refused'), sum(o.decision = 'failed'), sum(o.decision = 'held'), "
    "sum(o.decision = 'listed'), sum(o.decision = 'unreadable') FROM orders o WHERE " TOLVANE_DAY_RANGE
    " GROUP BY o.day ORDER BY o.day";
// DISTINCT counts an order once per code even if it was rejected twice under that code. An order
// with two different codes counts under both, so the counts can add up to more than the number of
// rejected orders.
constexpr std::string_view k_select_reason_counts =
    "SELECT r.code, count(DISTINCT r.order_row) AS orders FROM rejections r JOIN orders o ON o.id = r.order_row "
    "WHERE " TOLVANE_DAY_RANGE " GROUP BY r.code ORDER BY orders DESC, r.code";
// Each order's hour counted from ?1, its listing time and ?1 both in microseconds.
constexpr std::string_view k_select_hour_totals =
    "SELECT (listed_at - ?1) / 3600000000, sum(decision NOT IN ('listed', 'unreadable')), sum(decision = 'bid'), "
    "sum(decision = 'rejected'), sum(decision = 'refused'), sum(decision = 'failed'), sum(decision = 'held'), "
    "sum(decision = 'listed'), sum(decision = 'unreadable') FROM orders "
    "WHERE listed_at >= ?1 AND listed_at < ?2 GROUP BY 1";

// A bid's listing time is stamped when its row is written, after the bid's reply.
constexpr std::string_view k_select_bid_times =
    "SELECT listed_at FROM orders WHERE decision = 'bid' AND listed_at > ?2 AND account = ?1 COLLATE NOCASE "
    "ORDER BY listed_at";

// The orders the filter judged (not those listed at a run's start, nor those
// that could not be read) listed from ?1 on and before ?3 unless it is null,
// of the account ?2 unless it is empty, oldest first.
// Only the columns the filter reads, since a trial reads many rows.
constexpr std::string_view k_select_judged_since =
    "SELECT o.order_id, o.title, o.subject, o.type, o.work_type, o.pages, o.cpp, o.deadline_hours, o.writer_price, "
    "o.client_id, o.decision, o.description, o.received "
    "FROM orders o WHERE o.listed_at >= ?1 AND (?3 IS NULL OR o.listed_at < ?3) "
    "AND o.decision NOT IN ('listed', 'unreadable') "
    "AND (?2 = '' OR o.account = ?2 COLLATE NOCASE) ORDER BY o.listed_at, o.id";

#undef TOLVANE_ORDER_COLUMNS
#undef TOLVANE_DAY_RANGE

// The names must stay in step with the fields array in csv_text(), which has the same 22 entries
// in the same order.
constexpr std::string_view k_csv_header =
    "listed_at,day,account,order_id,title,subject,type,work_type,pages,cpp,deadline_hours,writer_price,client_id,"
    "decision,error,rejection_codes,rejections,price,message,reply,reaction_us,compared\r\n";

constexpr double k_seconds_per_day = 86400.0;

// Rounds instead of truncating: 0.29 seconds times 1e6 may land a hair below 290000, and
// truncation would then store a different microsecond. Every time bound to a query goes through
// here too, so stored and compared values are rounded alike.
std::int64_t to_microseconds(double seconds) {
    return std::llround(seconds * 1e6);
}

// A closed connection on leaving scope, for the look at a file before it is used.
struct ConnectionCloser {
    void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
using OwnedConnection = std::unique_ptr<sqlite3, ConnectionCloser>;

// What makes the file at `path` unusable as this program's journal, or none
// when it is one (or empty). The look is read-only so that a damaged file and
// its WAL are moved aside as they were found. Throws StoreError when the file
// cannot be looked at.
std::optional<std::string> damage_of(const fs::path& path, int busy_timeout_ms) {
    // Declared before the statements below so that they are destroyed first and the connection
    // closes last. It is closed by the time the function returns, which lets the caller rename the
    // file. A failure to open is outside the try block and goes to the caller instead of counting
    // as damage.
    OwnedConnection database(open_database(path, busy_timeout_ms, Access::ReadOnly));
    try {
        Statement check(database.get(), "PRAGMA quick_check(1)");
        if (check.step() && check.text(0) != "ok") {
            // The check's report begins "*** in database main ***" and runs over lines.
            std::string report = check.text(0);
            const std::string_view heading = "*** in database main ***\n";
            if (report.starts_with(heading)) {
                report.erase(0, heading.size());
            }
            std::replace(report.begin(), report.end(), '\n', ' ');
            return "its pages are damaged: " + report;
        }
        Statement version(database.get(), "PRAGMA user_version");
        // Three cases follow: 1 to 3 is a journal, any other nonzero number is a schema this
        // program cannot read, and 0 is either an empty database or one belonging to something
        // else.
        const std::int64_t found = version.step() ? version.int64(0) : 0;
        if (found >= k_first_schema_version && found <= k_schema_version) {
            return std::nullopt;
        }
        if (found != 0) {
            return "it holds journal schema " + std::to_string(found) + ", which this version does not read";
        }
        // With no version set, only a database without any table, index or view passes as new;
        // otherwise the journal's tables would be created among another program's.
        Statement tables(database.get(), "SELECT count(*) FROM sqlite_schema");
        if (tables.step() && tables.int64(0) != 0) {
            return std::string("it holds tables of something else");
        }
        return std::nullopt;
    } catch (const StoreError& error) {
        // The low byte of an extended SQLite result code is its primary code: 267, a special case
        // of corruption, gives 267 & 255 = 11, which is SQLITE_CORRUPT.
        const int kind = error.code() & 0xff;
        if (kind == SQLITE_NOTADB || kind == SQLITE_CORRUPT) {
            return std::string(error.what());
        }
        // Other failures, a lock held by another process for instance, say nothing about the
        // file's content. Reporting them as damage would move a good journal aside.
        throw;
    }
}

// Brings a journal of an earlier schema up to this one, in one transaction:
// all of it or, when it throws StoreError, nothing. The foreign keys must be off.
void migrate(sqlite3* database) {
    std::int64_t found = 0;
    {
        // Finished before the migration: an open statement locks the tables it would drop.
        Statement version(database, "PRAGMA user_version");
        found = version.step() ? version.int64(0) : 0;
    }
    // Version 0 is a new file, whose tables open_for_writing() creates from k_schema, and the
    // current version has nothing to change.
    if (found < k_first_schema_version || found >= k_schema_version) {
        return;
    }
    // IMMEDIATE takes the write lock at once, so a busy database fails here, before anything has
    // changed and while there is nothing to roll back.
    execute(database, "BEGIN IMMEDIATE");
    try {
        execute(database, k_rebuild_orders);
        if (found == 1) {
            execute(database, k_migrate_rejections_from_1);
        }
        execute(database, "PRAGMA user_version = " + std::to_string(k_schema_version));
        execute(database, "COMMIT");
    } catch (const StoreError&) {
        execute(database, "ROLLBACK");
        throw;
    }
}

// The `n`th of the names "<base><extension>", "<base>-2<extension>", ...
std::string numbered_name(const std::string& base, int n, const std::string& extension) {
    // For base "journal-x" and extension ".csv", n = 1 gives journal-x.csv and n = 2 gives
    // journal-x-2.csv.
    std::string name = base;
    if (n > 1) {
        name += '-';
        name += std::to_string(n);
    }
    name += extension;
    return name;
}

// The first name "<stem>.damaged-<UTC time>[-N]<extension>" beside `path` that
// nothing holds, with its "-wal" and "-shm" companions free too.
fs::path aside_name(const fs::path& path, double now) {
    // Cut to its first 19 characters and stripped of dashes and colons; a colon is not allowed in
    // a Windows file name.
    std::string stamp = utc_text(now).substr(0, 19);
    std::erase(stamp, '-');
    std::erase(stamp, ':');
    const std::string base = path.stem().string() + ".damaged-" + stamp;
    for (int n = 1;; ++n) {
        const fs::path candidate = path.parent_path() / numbered_name(base, n, path.extension().string());
        // symlink_status looks at the link itself, so a symbolic link that points nowhere still
        // counts as a taken name.
        if (!fs::exists(fs::symlink_status(candidate)) && !fs::exists(candidate.string() + "-wal") &&
            !fs::exists(candidate.string() + "-shm")) {
            return candidate;
        }
    }
}

// Moves the database and its WAL companions aside. Throws
// std::filesystem::filesystem_error.
fs::path move_aside(const fs::path& path, double now) {
    const fs::path target = aside_name(path, now);
    // SQLite finds a WAL by the database's name, so the companions take the target's name with the
    // same suffix. They go before the database itself: if one cannot be moved, the exception
    // leaves the database in place, and no new journal is started beside an old WAL.
    for (const char* suffix : {"-wal", "-shm"}) {
        const fs::path companion = path.string() + suffix;
        if (fs::exists(fs::symlink_status(companion))) {
            fs::rename(companion, target.string() + suffix);
        }
    }
    fs::rename(path, target);
    return target;
}

// An empty text is bound as an empty string and not as NULL. The NOT NULL columns need that, and
// so do the tests for = '' in the day range and the account filter.
void bind_text(Statement& statement, int index, std::string_view text) {
    statement.bind(index, FieldValue(std::string(text)));
}

// Binds NULL for a missing value, so that a price of 0 and no price stay different in the table.
template <typename T>
void bind_optional(Statement& statement, int index, const std::optional<T>& value) {
    if (value) {
        statement.bind(index, *value);
    } else {
        statement.bind(index, FieldValue{});
    }
}

// Takes parameters 1 and 2, as the day range in the SQL expects; a query's other parameters start
// at 3.
void bind_days(Statement& statement, const DayRange& days) {
    bind_text(statement, 1, days.first);
    bind_text(statement, 2, days.last);
}

// The LIKE pattern that finds `text` anywhere, its own % _ and \ taken literally.
std::string like_pattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : text) {
        // The backslash works as an escape only because the query says ESCAPE '\\'. A search for
        // 50%_a becomes %50\%\_a%, which finds those five characters and not "50", anything, "a".
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// Keeps NULL apart from an empty string: a reply that never came is not the same as an empty one.
std::optional<std::string> optional_text(const Statement& statement, int column) {
    return statement.is_null(column) ? std::nullopt : std::optional<std::string>(statement.text(column));
}

// Reads by position, so the order must match TOLVANE_ORDER_COLUMNS. The rejections live in their
// own table and are not filled in here; latest() and csv_text() fetch them by the row's id.
JournalRow read_order(const Statement& statement) {
    JournalRow row;
    row.id = statement.int64(0);
    JudgedOrder& order = row.order;
    // The inverse of to_microseconds(): a stored 1500000 becomes 1.5 seconds.
    order.listed_at = static_cast<double>(statement.int64(1)) / 1e6;
    row.day = statement.text(2);
    order.account = statement.text(3);
    order.order_id = statement.text(4);
    order.title = statement.text(5);
    order.subject = statement.text(6);
    order.type = statement.text(7);
    order.work_type = statement.text(8);
    order.pages = statement.int64(9);
    order.cpp = statement.real(10);
    order.deadline_hours = statement.real(11);
    order.writer_price = statement.real(12);
    order.client_id = statement.text(13);
    // The table's CHECK admits only the decisions' codes.
    order.decision = decision_from_code(statement.text(14)).value_or(Decision::Rejected);
    order.error = statement.text(15);
    if (!statement.is_null(16)) {
        order.price = statement.real(16);
    }
    order.message = optional_text(statement, 17);
    order.reply = optional_text(statement, 18);
    if (!statement.is_null(19)) {
        order.reaction_us = statement.int64(19);
    }
    order.description = optional_text(statement, 20);
    order.received = optional_text(statement, 21);
    return row;
}

// Every row of `sql`, its day range bound as ?1 and ?2, each made by `read`.
template <typename Row, typename Read>
std::vector<Row> rows_of_days(sqlite3* database, std::string_view sql, const DayRange& days, Read read) {
    // The SQL may use no parameters beyond the two for the days, since nothing else is bound.
    // `read` sees the statement on its current row and has to copy out what it needs before the
    // next step.
    Statement s(database, sql);
    bind_days(s, days);
    std::vector<Row> rows;
    while (s.step()) {
        rows.push_back(read(s));
    }
    return rows;
}

// A missing number becomes an empty CSV cell, not a 0 that a spreadsheet would add to its sums.
std::string optional_number(const std::optional<double>& value) {
    return value ? core::format_number(*value) : std::string();
}

// Json is named by the caller and T is deduced, so one template serves numbers and texts; a
// missing value becomes null and the member stays present.
template <typename Json, typename T>
Json optional_json(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// These words are stored in the decision column and compared in the SQL above, so renaming one
// would orphan the rows already written. A new decision needs a case here, an entry in
// decision_from_code(), a word in the table's CHECK, which takes a rebuild of existing tables, and
// a place in the counts. The last return covers a value outside the enumeration.
std::string_view decision_code(Decision decision) {
    switch (decision) {
        case Decision::Bid:
            return "bid";
        case Decision::Rejected:
            return "rejected";
        case Decision::Refused:
            return "refused";
        case Decision::Failed:
            return "failed";
        case Decision::Held:
            return "held";
        case Decision::Listed:
            return "listed";
        case Decision::Unreadable:
            return "unreadable";
    }
    return "rejected";
}

// Goes through decision_code() for each decision, so the words are spelled in one place only. The
// match is exact, case included, and an unknown word gives nullopt.
std::optional<Decision> decision_from_code(std::string_view code) {
    for (Decision decision : {Decision::Bid, Decision::Rejected, Decision::Refused, Decision::Failed, Decision::Held,
                              Decision::Listed, Decision::Unreadable}) {
        if (decision_code(decision) == code) {
            return decision;
        }
    }
    return std::nullopt;
}

// Every member is present in each object, with null for what is missing, so a reader need not test
// for absent keys. An empty error or compared text also becomes null, matching how write() stores
// them. The rejections must have been filled in beforehand.
core::Json to_json(const JournalRow& row) {
    using core::Json;
    const JudgedOrder& order = row.order;
    Json rejections = Json::array();
    for (const auto& rejection : order.rejections) {
        rejections.push_back({{"code", rejection.code},
                              {"text", rejection.text},
                              {"compared", rejection.compared.empty() ? Json(nullptr) : Json(rejection.compared)}});
    }
    Json json = Json::object();
    json["id"] = row.id;
    json["listed_at"] = utc_text(order.listed_at.value_or(0.0));
    json["day"] = row.day;
    json["account"] = order.account;
    json["order_id"] = order.order_id;
    json["title"] = order.title;
    json["subject"] = order.subject;
    json["type"] = order.type;
    json["work_type"] = order.work_type;
    json["pages"] = order.pages;
    json["cpp"] = order.cpp;
    json["deadline_hours"] = order.deadline_hours;
    json["writer_price"] = order.writer_price;
    json["client_id"] = order.client_id;
    json["decision"] = decision_code(order.decision);
    json["error"] = order.error.empty() ? Json(nullptr) : Json(order.error);
    json["rejections"] = std::move(rejections);
    json["price"] = optional_json<Json>(order.price);
    json["message"] = optional_json<Json>(order.message);
    json["reply"] = optional_json<Json>(order.reply);
    json["reaction_us"] = optional_json<Json>(order.reaction_us);
    json["description"] = optional_json<Json>(order.description);
    // Stored as text but sent out as nested JSON, so a reader gets its members directly and not a
    // string to parse again. The last argument asks the parser not to throw on text that is not
    // JSON.
    json["received"] = order.received ? Json::parse(*order.received, nullptr, false) : Json(nullptr);
    return json;
}

namespace {

// The counts as JSON members, after `json`'s own.
core::Json with_counts(core::Json json, const DecisionCounts& counts) {
    json["judged"] = counts.judged;
    json["bid"] = counts.bid;
    json["rejected"] = counts.rejected;
    json["refused"] = counts.refused;
    json["failed"] = counts.failed;
    json["held"] = counts.held;
    json["listed"] = counts.listed;
    json["unreadable"] = counts.unreadable;
    return json;
}

// The eight counts of the columns from `first` on, in DecisionCounts' order.
DecisionCounts read_counts(const Statement& s, int first) {
    // Column `first` holds the judged count and the seven single decisions follow. Both totals
    // queries put their grouping key in column 0, so they pass 1.
    return {s.int64(first),     s.int64(first + 1), s.int64(first + 2), s.int64(first + 3),
            s.int64(first + 4), s.int64(first + 5), s.int64(first + 6), s.int64(first + 7)};
}

}  // namespace

// A DayTotals is also a DecisionCounts, so it can be handed over as the counts while its day is
// put in front.
core::Json to_json(const DayTotals& totals) {
    return with_counts({{"day", totals.day}}, totals);
}

core::Json to_json(const HourTotals& totals) {
    return with_counts({{"start", utc_text(totals.start)}}, totals);
}

core::Json to_json(const ReasonCount& count) {
    return {{"code", count.code}, {"count", count.count}};
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles each quote
// inside: a"b becomes "a""b". Line breaks may stay, since a quoted CSV field can run over several
// lines.
std::string csv_field(std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(field);
    }
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// Looks at the first character only, so it has to run before csv_field(), whose opening quote
// would hide it. The text =1+1 becomes '=1+1, and a text such as -5 gets the apostrophe as well;
// that is why csv_text() sends its numbers past this function.
std::string spreadsheet_text(std::string_view text) {
    // OWASP's advice against CSV injection: what a client writes into a title
    // must reach the writer's spreadsheet as text, never as a formula.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return "'" + std::string(text);
    }
    return std::string(text);
}

// Without a company-specific directory there is no place for a journal, and the caller has to
// handle nullopt.
OptionalPath journal_database_path(const ToolkitFolders& folders) {
    if (!folders.company_specific_directory) {
        return std::nullopt;
    }
    return *folders.company_specific_directory / journal_database_name;
}

// The day on the local calendar, while listed_at is written out in UTC, so the two can show
// different dates near midnight. The fixed width of YYYY-MM-DD makes text order equal date order,
// which the day range's >= and <= depend on. The day is stored with the row, so a later change of
// time zone does not move old orders.
std::string local_day(double seconds) {
    // floor rounds toward the past before the epoch as well: -0.5 becomes -1, where a plain cast
    // would give 0 and could name the following day.
    const auto whole = static_cast<std::time_t>(std::floor(seconds));
    const std::tm parts = platform::local_calendar_time(whole);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Statements prepared on first use and kept for the store's life.
struct JournalStore::Statements {
    std::unique_ptr<Statement> insert_order;
    std::unique_ptr<Statement> insert_rejection;
    std::unique_ptr<Statement> insert_run;
    std::unique_ptr<Statement> end_run;
    std::unique_ptr<Statement> select_rejections;

    // Hands out the statement ready for a new run. The reset comes at the start of each use and
    // not at the end, so a statement left half-way by an exception is usable again next time. Two
    // uses of the same slot must not overlap, as the second would rewind the first.
    static Statement& prepared(std::unique_ptr<Statement>& slot, sqlite3* database, std::string_view sql) {
        if (!slot) {
            slot = std::make_unique<Statement>(database, sql);
        }
        slot->reset();
        return *slot;
    }
};

// Takes ownership of the connection; the destructor closes it.
JournalStore::JournalStore(sqlite3* database) : m_database(database), m_statements(std::make_unique<Statements>()) {}

// Leaves the other store without a connection, so only one of the two closes it. A store that was
// moved from can be destroyed but no longer queried.
JournalStore::JournalStore(JournalStore&& other) noexcept
    : m_database(std::exchange(other.m_database, nullptr)),
      m_statements(std::move(other.m_statements)),
      m_run_rows(std::move(other.m_run_rows)) {}

JournalStore::~JournalStore() {
    // The prepared statements belong to the connection and go first; sqlite3_close_v2 would
    // otherwise keep the connection alive until the last of them is finalized.
    m_statements.reset();
    if (m_database) {
        sqlite3_close_v2(m_database);
    }
}

// The order of the steps matters: inspect the file before anything writes to it, migrate with
// foreign keys off, turn them on, create what is missing, then prune. If a step throws, the local
// store closes the connection on the way out.
JournalStore JournalStore::open_for_writing(const fs::path& path, double now, const JournalLimits& limits,
                                            int busy_timeout_ms) {
    // damage_of() has closed its read-only connection by now, so the rename does not work on a
    // file this function holds open. After the move the path is free, and the open below starts a
    // new journal there.
    if (auto damage = damage_of(path, busy_timeout_ms)) {
        const fs::path aside = move_aside(path, now);
        core::print("The bid journal " + path.string() + " could not be read (" + *damage +
                    "); it was moved aside as " + aside.filename().string() + " and a new journal was started.");
    }
    JournalStore store(open_database(path, busy_timeout_ms));
    // NORMAL keeps WAL commits off the disk's flush: a power cut can lose the
    // last batches, never the file.
    execute(store.m_database, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
    // Before k_schema, because its IF NOT EXISTS would skip the old orders table, and because the
    // rebuild drops the indexes that k_schema then creates again.
    migrate(store.m_database);
    execute(store.m_database, "PRAGMA foreign_keys=ON;");
    execute(store.m_database, "BEGIN IMMEDIATE");
    try {
        execute(store.m_database, k_schema);
        execute(store.m_database, "PRAGMA user_version = " + std::to_string(k_schema_version));
        execute(store.m_database, "COMMIT");
    } catch (const StoreError&) {
        execute(store.m_database, "ROLLBACK");
        throw;
    }

    // With now at 1,700,000,000 and a limit of 30 days, the cutoff is 1,697,408,000 seconds,
    // stored as 1,697,408,000,000,000 microseconds. A row exactly at the cutoff stays.
    const std::int64_t cutoff = to_microseconds(now - limits.max_age_days * k_seconds_per_day);
    execute(store.m_database, "BEGIN IMMEDIATE");
    try {
        Statement old_orders(store.m_database, "DELETE FROM orders WHERE listed_at < ?");
        old_orders.bind(1, cutoff);
        old_orders.step();
        // Skips the newest max_orders rows and deletes the rest: with a limit of 1000 and 1003
        // rows left, the three oldest go. LIMIT -1 means no limit and is there because SQLite
        // allows OFFSET only after a LIMIT.
        Statement surplus(store.m_database,
                          "DELETE FROM orders WHERE id IN "
                          "(SELECT id FROM orders ORDER BY listed_at DESC, id DESC LIMIT -1 OFFSET ?)");
        surplus.bind(1, limits.max_orders);
        surplus.step();
        // Judged by the start of the run, so a newer order can outlive its run; the foreign key
        // then sets its run_id to NULL and the order stays.
        Statement old_runs(store.m_database, "DELETE FROM runs WHERE started_at < ?");
        old_runs.bind(1, cutoff);
        old_runs.step();
        execute(store.m_database, "COMMIT");
    } catch (const StoreError&) {
        execute(store.m_database, "ROLLBACK");
        throw;
    }
    return store;
}

// Neither checks nor migrates the file and creates no tables. query_only makes SQLite refuse
// changes through this connection, so write() is not for a store opened this way.
JournalStore JournalStore::open_for_reading(const fs::path& path) {
    JournalStore store(open_database(path));
    // Reads of many rows (a criteria trial over a month) map the file rather
    // than copy it page by page.
    execute(store.m_database, "PRAGMA query_only=1; PRAGMA mmap_size=1073741824;");
    return store;
}

// Stores the entries in their given order as one transaction: all of them or, when it throws
// StoreError, none. A run's start has to come before its orders, in this batch or an earlier one,
// for them to be linked to it. `now` serves only the orders that carry no listing time.
void JournalStore::write(std::span<const JournalEntry> entries, double now) {
    std::vector<std::int64_t> new_runs;
    // Translates a run's number into its row id in the runs table. Only runs written through this
    // store are known.
    auto run_row = [this](std::int64_t run) -> std::optional<std::int64_t> {
        auto found = m_run_rows.find(run);
        return found == m_run_rows.end() ? std::nullopt : std::optional(found->second);
    };
    // Adds a run, complete if its end is given and otherwise open, with NULL for the end and 0
    // bids until k_end_run fills them in. The run is noted in new_runs because its row id is
    // worthless if the batch is rolled back.
    auto insert_run = [&](std::int64_t run, const std::string& account, double started_at, const RunEnded* ended) {
        Statement& s = Statements::prepared(m_statements->insert_run, m_database, k_insert_run);
        bind_text(s, 1, account);
        s.bind(2, to_microseconds(started_at));
        if (ended) {
            s.bind(3, to_microseconds(ended->ended_at));
            bind_text(s, 4, ended->ending);
            s.bind(5, ended->bids_placed);
        } else {
            s.bind(3, FieldValue{});
            s.bind(4, FieldValue{});
            s.bind(5, std::int64_t{0});
        }
        s.step();
        // Has to be read straight after the insert, since the next insert on this connection
        // replaces it.
        m_run_rows[run] = sqlite3_last_insert_rowid(m_database);
        new_runs.push_back(run);
    };
    auto write_order = [&](const JudgedOrder& order) {
        const double listed_at = order.listed_at.value_or(now);
        // SQLite keeps a statement's bindings across a reset, so all 22 are set for every order,
        // NULLs included; one left out would carry over the previous order's value.
        Statement& s = Statements::prepared(m_statements->insert_order, m_database, k_insert_order);
        // An order without a run, or of a run this store does not know, is kept with a NULL run_id
        // and not refused.
        bind_optional(s, 1, order.run ? run_row(*order.run) : std::nullopt);
        s.bind(2, to_microseconds(listed_at));
        bind_text(s, 3, local_day(listed_at));
        bind_text(s, 4, order.account);
        bind_text(s, 5, order.order_id);
        bind_text(s, 6, order.title);
        bind_text(s, 7, order.subject);
        bind_text(s, 8, order.type);
        bind_text(s, 9, order.work_type);
        s.bind(10, order.pages);
        s.bind(11, order.cpp);
        s.bind(12, order.deadline_hours);
        s.bind(13, order.writer_price);
        bind_text(s, 14, order.client_id);
        bind_text(s, 15, decision_code(order.decision));
        s.bind(16, order.error.empty() ? FieldValue{} : FieldValue(order.error));
        bind_optional(s, 17, order.price);
        s.bind(18, order.message);
        s.bind(19, order.reply);
        bind_optional(s, 20, order.reaction_us);
        s.bind(21, order.description);
        s.bind(22, order.received);
        s.step();
        // Saved before the loop, because each rejection inserted there changes the last row id.
        const std::int64_t row = sqlite3_last_insert_rowid(m_database);
        for (const auto& rejection : order.rejections) {
            Statement& r = Statements::prepared(m_statements->insert_rejection, m_database, k_insert_rejection);
            r.bind(1, row);
            bind_text(r, 2, rejection.code);
            bind_text(r, 3, rejection.text);
            r.bind(4, rejection.compared.empty() ? FieldValue{} : FieldValue(rejection.compared));
            r.step();
        }
    };
    // Completes the row of a known run. For an unknown one it writes the whole run at once, which
    // works because RunEnded carries the account and the start time too.
    auto end_run = [&](const RunEnded& ended) {
        auto row = run_row(ended.run);
        if (!row) {
            insert_run(ended.run, ended.account, ended.started_at, &ended);
            return;
        }
        Statement& s = Statements::prepared(m_statements->end_run, m_database, k_end_run);
        s.bind(1, to_microseconds(ended.ended_at));
        bind_text(s, 2, ended.ending);
        s.bind(3, ended.bids_placed);
        s.bind(4, *row);
        s.step();
    };

    // One transaction per batch spares a commit for each row. It begins outside the try block, so
    // a failure to get the write lock leaves nothing to roll back.
    execute(m_database, "BEGIN IMMEDIATE");
    try {
        for (const auto& entry : entries) {
            if (const auto* order = std::get_if<JudgedOrder>(&entry)) {
                write_order(*order);
            } else if (const auto* started = std::get_if<RunStarted>(&entry)) {
                insert_run(started->run, started->account, started->started_at, nullptr);
            } else {
                end_run(std::get<RunEnded>(entry));
            }
        }
        execute(m_database, "COMMIT");
    } catch (const StoreError&) {
        // The rows of the runs begun in this batch were rolled back with it.
        for (std::int64_t run : new_runs) {
            m_run_rows.erase(run);
        }
        // Calls SQLite directly and ignores the result: after some errors, a full disk for one,
        // SQLite may already have rolled back, and a second error here would hide the one being
        // rethrown.
        sqlite3_exec(m_database, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Reads to the end of the result, and every call shares the one prepared statement, so looking up
// many rows in turn costs no new preparation.
std::vector<Rejection> JournalStore::rejections_of(std::int64_t row) {
    Statement& s = Statements::prepared(m_statements->select_rejections, m_database, k_select_rejections);
    s.bind(1, row);
    std::vector<Rejection> rejections;
    while (s.step()) {
        rejections.push_back({s.text(0), s.text(1), s.text(2)});
    }
    return rejections;
}

// One page of orders, newest first, each with its rejections. The filters combine with AND, while
// the search text may match any of the columns named in the query.
std::vector<JournalRow> JournalStore::latest(const JournalQuery& query) {
    std::vector<JournalRow> rows;
    {
        Statement s(m_database, k_select_latest);
        bind_days(s, query.days);
        // A filter not in use is bound as NULL, which the query's IS NULL tests read as "match
        // everything"; an empty string would be compared as a value.
        s.bind(3, query.decision ? FieldValue(std::string(decision_code(*query.decision))) : FieldValue{});
        s.bind(4, query.text.empty() ? FieldValue{} : FieldValue(like_pattern(query.text)));
        s.bind(5, query.limit);
        s.bind(6, query.offset);
        while (s.step()) {
            rows.push_back(read_order(s));
        }
    }
    // Runs after the block above has ended the page's statement, with one lookup per row, so its
    // cost grows with the page and not with the journal.
    for (auto& row : rows) {
        row.order.rejections = rejections_of(row.id);
    }
    return rows;
}

// Days without any order are missing from the result, unlike in hour_totals(), which returns an
// entry for every hour.
std::vector<DayTotals> JournalStore::day_totals(const DayRange& days) {
    return rows_of_days<DayTotals>(m_database, k_select_day_totals, days, [](const Statement& s) {
        // The braces fill the DecisionCounts base first and the day after it, hence the reversed
        // column order.
        return DayTotals{read_counts(s, 1), s.text(0)};
    });
}

std::vector<ReasonCount> JournalStore::rejection_counts(const DayRange& days) {
    return rows_of_days<ReasonCount>(m_database, k_select_reason_counts, days, [](const Statement& s) {
        return ReasonCount{s.text(0), s.int64(1)};
    });
}

// Times of the account's bids strictly later than `since`, oldest first; a bid at exactly `since`
// is left out. The account matches without regard to ASCII case.
std::vector<double> JournalStore::bid_times(std::string_view account, double since) {
    Statement s(m_database, k_select_bid_times);
    bind_text(s, 1, account);
    s.bind(2, to_microseconds(since));
    std::vector<double> times;
    while (s.step()) {
        times.push_back(static_cast<double>(s.int64(0)) / 1e6);
    }
    return times;
}

// Covers `since` up to but not including `until`, so adjoining ranges share no order; without
// `until` the range stays open. It fills only the fields its query selects: the listing time,
// account, price and rejections keep their defaults.
std::vector<JudgedOrder> JournalStore::judged_since(double since, std::string_view account,
                                                    std::optional<double> until) {
    Statement s(m_database, k_select_judged_since);
    s.bind(1, to_microseconds(since));
    bind_text(s, 2, account);
    bind_optional(s, 3, until ? std::optional(to_microseconds(*until)) : std::nullopt);
    std::vector<JudgedOrder> orders;
    while (s.step()) {
        // Positions follow k_select_judged_since and not read_order(), as the two queries select
        // different columns.
        JudgedOrder& order = orders.emplace_back();
        order.order_id = s.text(0);
        order.title = s.text(1);
        order.subject = s.text(2);
        order.type = s.text(3);
        order.work_type = s.text(4);
        order.pages = s.int64(5);
        order.cpp = s.real(6);
        order.deadline_hours = s.real(7);
        order.writer_price = s.real(8);
        order.client_id = s.text(9);
        order.decision = decision_from_code(s.text(10)).value_or(Decision::Rejected);
        order.description = optional_text(s, 11);
        order.received = optional_text(s, 12);
    }
    return orders;
}

// One entry per hour from first_hour on. The query returns only hours that have orders, so the
// entries are laid out first and the counts then put in by index. With first_hour at 10:00, an
// order listed at 11:30 lies 5,400,000,000 microseconds later; integer division by 3,600,000,000
// gives entry 1.
std::vector<HourTotals> JournalStore::hour_totals(double first_hour, int hours) {
    constexpr double k_seconds_per_hour = 3600.0;
    // A negative number of hours is taken as 0, which would otherwise turn into a huge size in the
    // cast.
    std::vector<HourTotals> totals(static_cast<std::size_t>(std::max(hours, 0)));
    for (std::size_t i = 0; i < totals.size(); ++i) {
        totals[i].start = first_hour + static_cast<double>(i) * k_seconds_per_hour;
    }
    Statement s(m_database, k_select_hour_totals);
    s.bind(1, to_microseconds(first_hour));
    // Uses the size of the vector and not `hours`, so the end matches the entries exactly. With no
    // entries both bounds are equal, the query finds nothing and no index is used.
    s.bind(2, to_microseconds(first_hour + static_cast<double>(totals.size()) * k_seconds_per_hour));
    while (s.step()) {
        // The range bound above keeps the hour within the entries.
        static_cast<DecisionCounts&>(totals[static_cast<std::size_t>(s.int64(0))]) = read_counts(s, 1);
    }
    return totals;
}

// Builds the whole export in memory, oldest order first, so nothing has been written to disk if a
// read fails midway. The description and the received text are not exported.
std::string JournalStore::csv_text(const DayRange& days) {
    std::string text(k_csv_header);
    Statement s(m_database, k_select_range);
    bind_days(s, days);
    while (s.step()) {
        const JournalRow row = read_order(s);
        const JudgedOrder& order = row.order;
        std::string codes;
        std::string reasons;
        std::string compared;
        // Safe to run inside the loop over `s`, as it steps a different statement on the same
        // connection.
        for (const auto& rejection : rejections_of(row.id)) {
            // Codes are joined with semicolons, as in a;b, and the texts with line breaks, which
            // csv_field() then puts in quotes so that they stay in one cell.
            codes += (codes.empty() ? "" : ";") + rejection.code;
            reasons += (reasons.empty() ? "" : "\n") + rejection.text;
            compared += (compared.empty() ? "" : "\n") + rejection.compared;
        }
        // The numbers are this program's own and stay numbers; the texts come
        // from the marketplace, its clients and the writer.
        const std::string fields[] = {
            utc_text(order.listed_at.value_or(0.0)),
            row.day,
            spreadsheet_text(order.account),
            spreadsheet_text(order.order_id),
            spreadsheet_text(order.title),
            spreadsheet_text(order.subject),
            spreadsheet_text(order.type),
            spreadsheet_text(order.work_type),
            core::format_number(order.pages),
            core::format_number(order.cpp),
            core::format_number(order.deadline_hours),
            core::format_number(order.writer_price),
            spreadsheet_text(order.client_id),
            std::string(decision_code(order.decision)),
            spreadsheet_text(order.error),
            spreadsheet_text(codes),
            spreadsheet_text(reasons),
            optional_number(order.price),
            spreadsheet_text(order.message.value_or("")),
            spreadsheet_text(order.reply.value_or("")),
            order.reaction_us ? core::format_number(*order.reaction_us) : std::string(),
            spreadsheet_text(compared),
        };
        bool first = true;
        for (const auto& field : fields) {
            if (!first) {
                text += ',';
            }
            first = false;
            // Quoting comes last, over the text as it will be read, including any apostrophe added
            // in front.
            text += csv_field(field);
        }
        text += "\r\n";
    }
    return text;
}

// Writes to exactly the path given, where export_csv() looks for a free name.
void JournalStore::write_csv(const fs::path& path, const DayRange& days) {
    const std::string text = csv_text(days);
    platform::write_private_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Puts the CSV into `folder` under a name built from `today` and returns the path it used. The
// text is made once, before the search for a name, so each attempt writes the same content.
fs::path JournalStore::export_csv(const fs::path& folder, const DayRange& days, std::string_view today) {
    const std::string text = csv_text(days);
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const std::string base = "journal-" + std::string(today);
    for (int n = 1;; ++n) {
        const fs::path candidate = folder / numbered_name(base, n, ".csv");
        // The creating call itself tells whether the name was free, so there is no gap between a
        // check and the creation in which another process could take it. On false the next number
        // is tried: after journal-<today>.csv comes journal-<today>-2.csv.
        if (platform::create_private_file_exclusively(candidate, bytes)) {
            return candidate;
        }
    }
}

}  // namespace tolvane::toolkit
