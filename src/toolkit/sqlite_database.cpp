/*
 * Wraps SQLite's C calls so that a failed result code leaves as an exception, sorted by kind in
 * one place. open_database returns a raw handle that the caller must close, and a Statement
 * borrows such a handle without owning it. A statement is prepared by its constructor, bound, then
 * stepped until it gives false; columns are read while a step has returned true.
 */
#include "toolkit/sqlite_database.h"

#include <sqlite3.h>

#include "platform/private_files.h"

namespace tolvane::toolkit {

namespace {

[[noreturn]] void throw_for_code(int code, const std::string& message) {
    // Extended codes keep the primary code in their low byte: 2067, a UNIQUE violation, masks to
    // 19, SQLITE_CONSTRAINT. The exception carries the full code.
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT:
            throw IntegrityError(code, message);
        case SQLITE_ERROR:
        case SQLITE_ABORT:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_IOERR:
        case SQLITE_FULL:
        case SQLITE_CANTOPEN:
        case SQLITE_PROTOCOL:
        case SQLITE_PERM:
            throw OperationalError(code, message);
        // A damaged file or one that is no database lands here, so a handler for OperationalError
        // does not catch it.
        default:
            throw StoreError(code, message);
    }
}

}  // namespace

void throw_store_error(sqlite3* database, int code) {
    throw_for_code(code, database ? sqlite3_errmsg(database) : sqlite3_errstr(code));
}

sqlite3* open_database(const std::filesystem::path& path, int busy_timeout_ms, Access access) {
    // SQLite would make a missing file 0644; made here first it is 0600, and
    // SQLite gives its journal the database file's mode.
    platform::make_empty_private_file(path);
    sqlite3* handle = nullptr;
    const int flags = access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // SQLite takes the name in UTF-8 on every system.
    const std::u8string name = path.u8string();
    int code = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &handle, flags, nullptr);
    if (code != SQLITE_OK) {
        // SQLite usually gives a handle even when opening fails. Its message is copied first,
        // because closing the handle frees that text; closing a null handle does nothing.
        std::string message = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
        sqlite3_close_v2(handle);
        throw_for_code(code, message);
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busy_timeout_ms);
    return handle;
}

void execute(sqlite3* database, std::string_view sql) {
    // A string_view need not end in a zero byte, which sqlite3_exec relies on.
    const std::string text(sql);
    int code = sqlite3_exec(database, text.c_str(), nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        throw_store_error(database, code);
    }
}

Statement::Statement(sqlite3* database, std::string_view sql) : m_database(database) {
    // On failure SQLite leaves the statement null, so nothing leaks although a throwing
    // constructor skips the destructor.
    int code = sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr);
    if (code != SQLITE_OK) {
        throw_store_error(database, code);
    }
}

Statement::~Statement() {
    sqlite3_finalize(m_statement);
}

void Statement::bind(int index, const FieldValue& value) {
    int code =
        value ? sqlite3_bind_text(m_statement, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT)
              : sqlite3_bind_null(m_statement, index);
    check(code);
}

void Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(m_statement, index, value));
}

void Statement::bind(int index, double value) {
    check(sqlite3_bind_double(m_statement, index, value));
}

void Statement::bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
    check(sqlite3_bind_blob(m_statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
}

bool Statement::step() {
    int code = sqlite3_step(m_statement);
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    throw_store_error(m_database, code);
}

void Statement::reset() {
    // The result is ignored because it repeats the error of the last step, which has already been
    // thrown.
    sqlite3_reset(m_statement);
    // A reset alone keeps the old values; cleared parameters read as NULL until bound again.
    sqlite3_clear_bindings(m_statement);
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
    // The text is fetched before its size, since fetching may convert the value and change the
    // byte count. Using the size keeps zero bytes inside the text.
    const auto* text = sqlite3_column_text(m_statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)))
                : std::string();
}

std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(m_statement, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(m_statement, column);
}

void Statement::check(int code) {
    if (code != SQLITE_OK) {
        throw_store_error(m_database, code);
    }
}

}  // namespace tolvane::toolkit
