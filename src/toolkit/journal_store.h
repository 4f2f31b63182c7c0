// The bid journal's SQLite database "journal.db": one row per order the bot
// judged and one per run, read back for the page and exported as CSV. A store
// is one connection used by one thread at a time; the writer's store and a
// reader's work side by side, since the database runs in WAL mode.
//
// Times are stored as UTC microseconds since the UNIX epoch. An order's "day"
// is the user's local calendar day (localtime, "YYYY-MM-DD") of its listing,
// fixed when the row is written; day ranges and per-day totals use it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/json.h"
#include "toolkit/data_folders.h"
#include "toolkit/sqlite_database.h"

namespace tolvane::toolkit {

inline constexpr std::string_view journal_database_name = "journal.db";

// What became of a judged order.
enum class Decision {
    Bid,       // the bid was placed
    Rejected,  // a check refused the order; see its rejections
    Refused,   // the bid was sent and the marketplace refused it
    Failed,    // the bid could not be placed; see its error
    Held,      // the order passed but no bid was sent; its error says why
    Listed,    // listed when the run started and not judged, as the writer chose
    // Not judged: the order lacked a field the bot needs or held a value it
    // cannot read; its error says what, its received the fields it had.
    Unreadable,
};

// "bid", "rejected", "refused", "failed", "held", "listed" or "unreadable".
std::string_view decision_code(Decision decision);
// The decision named by `code`; none for any other text.
std::optional<Decision> decision_from_code(std::string_view code);

// One check that refused an order: a short code naming the check ("deadline",
// "pages", "subject", "type", "work_type", "cpp", "words", "client"), the
// exact "!!!" line the bot wrote for it, and what the check compared, in
// words ("60 pages; your range 1 to 40"); empty in rows written before the
// journal kept it.
struct Rejection {
    std::string code;
    std::string text;
    std::string compared{};

    bool operator==(const Rejection&) const = default;
};

// One order the bot judged, as the engine reports it.
struct JudgedOrder {
    // UTC seconds since the UNIX epoch when the order list reply that first
    // listed the order arrived; none stands for the moment the journal got it.
    std::optional<double> listed_at;
    // The account's e-mail, as the settings record gives it.
    std::string account;
    // The run it belongs to (BidJournal::run_started); none outside a run.
    std::optional<std::int64_t> run;
    std::string order_id;
    std::string title;
    std::string subject;
    std::string type;
    std::string work_type;
    std::int64_t pages = 0;  // normalised
    double cpp = 0.0;
    double deadline_hours = 0.0;
    double writer_price = 0.0;
    std::string client_id;
    Decision decision = Decision::Rejected;
    // Why the bid failed, or why it was held; empty for the other decisions.
    std::string error;
    std::vector<Rejection> rejections;
    // What was sent and answered, for an order the bot bid on.
    std::optional<double> price;
    std::optional<std::string> message;
    std::optional<std::string> reply;
    // From the list reply received to the bid sent.
    std::optional<std::int64_t> reaction_us;
    // What the filter read beside the columns above: the instructions whole,
    // and the marketplace's values whose kind the filter tells apart, as JSON
    // ({"client_id": 7}); for an unreadable order, the fields it had. None in
    // rows written before the journal kept them.
    std::optional<std::string> description;
    std::optional<std::string> received;

    bool operator==(const JudgedOrder&) const = default;
};

// A run began. `run` is the caller's number for it, unique while the store lives.
struct RunStarted {
    std::int64_t run = 0;
    std::string account;
    double started_at = 0.0;  // UTC seconds
};

// A run ended. Written whole, so the run's row exists even when its start was
// never written.
struct RunEnded {
    std::int64_t run = 0;
    std::string account;
    double started_at = 0.0;  // UTC seconds
    double ended_at = 0.0;    // UTC seconds
    // How it ended, as the engine words it ("stopped", the failure's cause).
    std::string ending;
    std::int64_t bids_placed = 0;
};

using JournalEntry = std::variant<JudgedOrder, RunStarted, RunEnded>;

// What is kept: at start-up orders listed more than `max_age_days` ago go, and
// of the rest only the newest `max_orders`.
struct JournalLimits {
    double max_age_days = 180;
    std::int64_t max_orders = 200'000;
};

// Local days "YYYY-MM-DD", both ends included; an empty end is open.
struct DayRange {
    std::string first;
    std::string last;
};

// The braces on the members let a designated initializer leave them out
// without a warning.
struct JournalQuery {
    std::int64_t limit = 100;
    // How many of the newest matching orders to pass over first, for paging.
    std::int64_t offset = 0;
    std::optional<Decision> decision{};
    // Found, ASCII case ignored, in the title, order id, client id, subject,
    // type, work type, account, error or a rejection's text; empty finds all.
    std::string text{};
    DayRange days{};
};

// A stored order: its row number and local day, and the order with its
// listing time filled in.
struct JournalRow {
    std::int64_t id = 0;
    std::string day;
    JudgedOrder order;
};

// The row as the page receives it: a map of the order's fields under their
// member names, "listed_at" as ISO 8601 UTC text with milliseconds, "decision"
// as its code, "rejections" as a list of {"code", "text", "compared" (null
// when the row is older than the journal's keeping of it)}, "received" as the
// JSON it holds; a field the order does not carry (error, price, message,
// reply, reaction_us, run, description, received) is null.
core::Json to_json(const JournalRow& row);

// Orders by decision; `judged` counts every decision but `listed` and `unreadable`.
struct DecisionCounts {
    std::int64_t judged = 0;
    std::int64_t bid = 0;
    std::int64_t rejected = 0;
    std::int64_t refused = 0;
    std::int64_t failed = 0;
    std::int64_t held = 0;
    std::int64_t listed = 0;      // not judged: listed at the run's start; not in `judged`
    std::int64_t unreadable = 0;  // not judged: could not be read; not in `judged`
};

// Orders of one local day.
struct DayTotals : DecisionCounts {
    std::string day;
};

// {"day", "judged", "bid", "rejected", "refused", "failed", "held", "listed", "unreadable"}.
core::Json to_json(const DayTotals& totals);

// Orders listed in one hour.
struct HourTotals : DecisionCounts {
    double start = 0.0;  // UTC seconds
};

// {"start" (ISO 8601 UTC text with milliseconds), "judged", "bid", "rejected",
// "refused", "failed", "held", "listed", "unreadable"}.
core::Json to_json(const HourTotals& totals);

// How many orders one check refused.
struct ReasonCount {
    std::string code;
    std::int64_t count = 0;
};

// {"code", "count"}.
core::Json to_json(const ReasonCount& count);

// `field` as one CSV field: quoted, its quotes doubled, when it holds a comma,
// a quote, CR or LF; as it is otherwise.
std::string csv_field(std::string_view field);

// `text` as a spreadsheet shows it as text: with a leading apostrophe when it
// begins with "=", "+", "-", "@", a tab or CR, which a spreadsheet would
// otherwise take for the start of a formula; as it is otherwise.
std::string spreadsheet_text(std::string_view text);

// "journal.db" in the vendor data folder; no path when that folder is none.
OptionalPath journal_database_path(const ToolkitFolders& folders);

class JournalStore {
public:
    // Opens the journal at `path` for writing, making it (0600, WAL) when it is
    // missing, and prunes it to `limits` as of `now` (UTC seconds). A file that
    // is damaged, not a database or of an unknown schema is moved aside, with a
    // console line naming where, and a new journal is made. Throws StoreError
    // when no journal can be opened there.
    static JournalStore open_for_writing(const std::filesystem::path& path, double now, const JournalLimits& limits,
                                         int busy_timeout_ms = default_busy_timeout_ms);
    // A second connection to a journal that a writer opened, for the queries.
    static JournalStore open_for_reading(const std::filesystem::path& path);

    JournalStore(JournalStore&& other) noexcept;
    JournalStore& operator=(JournalStore&&) = delete;
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;
    ~JournalStore();

    // Writes the entries in one transaction: all of them or, when it throws
    // StoreError, none. An order without a listing time is stamped `now`.
    void write(std::span<const JournalEntry> entries, double now);

    // The newest orders that match, newest first.
    std::vector<JournalRow> latest(const JournalQuery& query);
    // One entry per local day in the range with orders, oldest first.
    std::vector<DayTotals> day_totals(const DayRange& days);
    // Every rejection code of the orders in the range, most frequent first.
    std::vector<ReasonCount> rejection_counts(const DayRange& days);
    // When each bid of `account` (ASCII case ignored) listed after `since`
    // (UTC seconds) was recorded, oldest first, in UTC seconds.
    std::vector<double> bid_times(std::string_view account, double since);
    // The orders the filter judged (every decision but listed and
    // unreadable) listed at `since` (UTC seconds) or later, of `account`
    // (ASCII case ignored) unless it is empty, oldest first, without their
    // rejections and with only the fields the filter reads (no account,
    // listing time, price, message or reply); only those listed before
    // `until` when there is one.
    std::vector<JudgedOrder> judged_since(double since, std::string_view account,
                                          std::optional<double> until = std::nullopt);
    // `hours` entries, oldest first, for the hours that begin at `first_hour`
    // (UTC seconds) and each 3600 s later; an hour without orders counts zero.
    std::vector<HourTotals> hour_totals(double first_hour, int hours);

    // The orders of the range, oldest first, as CSV (RFC 4180, UTF-8, a header
    // row, CRLF line ends), written to a temporary file renamed to `path`.
    // Every text field is a spreadsheet_text(); numbers are written as numbers.
    // Throws StoreError or std::filesystem::filesystem_error.
    void write_csv(const std::filesystem::path& path, const DayRange& days);
    // As write_csv, into `folder` under the first free name of
    // "journal-<today>.csv", "journal-<today>-2.csv", ...; an existing file is
    // never replaced. Returns the file's path.
    std::filesystem::path export_csv(const std::filesystem::path& folder, const DayRange& days, std::string_view today);

private:
    struct Statements;
    explicit JournalStore(sqlite3* database);
    std::vector<Rejection> rejections_of(std::int64_t row);
    std::string csv_text(const DayRange& days);

    sqlite3* m_database;
    std::unique_ptr<Statements> m_statements;
    // The row of each run this store has written, by the caller's number.
    std::unordered_map<std::int64_t, std::int64_t> m_run_rows;
};

// The local day "YYYY-MM-DD" (localtime) of `seconds` since the UNIX epoch.
std::string local_day(double seconds);

}  // namespace tolvane::toolkit
