// The toolkit's one adapter to SQLite: its result codes become StoreError and
// its kinds here and nowhere else, a database file is made 0600 before SQLite
// opens it, and every connection waits a while for another's lock before it
// gives up. SQLite's own header stays inside the adapter's source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvane::toolkit {

// A database failure, with SQLite's (extended) result code and its message.
class StoreError : public Error {
public:
    StoreError(int code, const std::string& message) : Error(message), m_code(code) {}
    int code() const { return m_code; }

private:
    int m_code;
};

// The database could not do what was asked: a missing table, a locked or
// read-only file, a full disk, a file that cannot be opened.
class OperationalError : public StoreError {
public:
    using StoreError::StoreError;
};

// A constraint refused the write: a name or IP stored already, a missing value.
class IntegrityError : public StoreError {
public:
    using StoreError::StoreError;
};

// One value bound into a text column; empty binds SQL NULL.
using FieldValue = std::optional<std::string>;

// How long a statement waits for another connection's lock before failing.
inline constexpr int default_busy_timeout_ms = 5000;

// Throws the StoreError kind that SQLite's result `code` stands for, with the
// connection's message (SQLite's text for the code when there is no connection).
[[noreturn]] void throw_store_error(sqlite3* database, int code);

enum class Access {
    ReadWrite,
    // Changes nothing on disk, not even SQLite's own tidying of WAL files.
    ReadOnly,
};

// Opens the database at `path`, first making the file (0600) when it is
// missing; SQLite gives its journal files the same mode. Extended result codes
// are on. Throws StoreError when it cannot be opened.
sqlite3* open_database(const std::filesystem::path& path, int busy_timeout_ms = default_busy_timeout_ms,
                       Access access = Access::ReadWrite);

// Runs `sql`, one or more statements that give no rows. Throws StoreError.
void execute(sqlite3* database, std::string_view sql);

// One prepared statement, finalised when destroyed. Bind indexes count from 1,
// column indexes from 0.
class Statement {
public:
    Statement(sqlite3* database, std::string_view sql);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    void bind(int index, const FieldValue& value);
    void bind(int index, std::int64_t value);
    void bind(int index, double value);
    void bind_blob(int index, const std::vector<std::uint8_t>& bytes);

    // True while a row is ready; false once the statement is done.
    bool step();
    // Makes the statement ready to run again, its bindings cleared.
    void reset();

    bool is_null(int column) const;
    // The column's text; empty for NULL.
    std::string text(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;

    sqlite3_stmt* get() const { return m_statement; }

private:
    void check(int code);

    sqlite3* m_database;
    sqlite3_stmt* m_statement = nullptr;
};

}  // namespace tolvane::toolkit
