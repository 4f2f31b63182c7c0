/*
 * Stores proxies in one SQLite table and turns its rows into page lists and launch records.
 * Lookups pass through query_rows and read_row, where the password is unsealed; inserts and
 * updates share bind_fields, which seals it. Both take the protector from the Connection, which
 * also owns the database handle. The table is made by create_proxy_table, which select_all_proxies
 * calls when its first query fails; the other operations expect it to exist.
 */
#include "toolkit/proxy_store.h"

#include <sqlite3.h>

#include <functional>
#include <span>
#include <utility>

#include "core/console.h"
#include "core/number_format.h"
#include "platform/data_protection.h"

namespace tolvane::toolkit {

namespace {

std::optional<std::string> column_password(const Statement& statement, int column,
                                           const platform::DataProtector& protector) {
    sqlite3_stmt* s = statement.get();
    // The type of the stored value decides, not the declared VARCHAR: SQLite keeps a BLOB as it is
    // in a text column, so sealed and clear passwords can share the column.
    switch (sqlite3_column_type(s, column)) {
        case SQLITE_BLOB: {
            // The bytes belong to the statement and last until its next step or its end, so they
            // are unsealed before the row is left.
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, column));
            return protector.unprotect(std::span<const std::uint8_t>(bytes, size));
        }
        case SQLITE_NULL:
            return std::nullopt;
        default:
            // A clear password that an earlier version stored as text.
            return statement.text(column);
    }
}

ProxyRow read_row(const Statement& statement, const platform::DataProtector& protector) {
    ProxyRow row;
    // Columns are read by position from SELECT *, so these indexes must follow the column order in
    // proxy_table.
    row.id = statement.int64(0);
    row.name = statement.text(1);
    row.ip = statement.text(2);
    row.http_port = statement.text(3);
    // text() gives an empty string for NULL, so NULL is tested first to keep a missing port apart
    // from an empty one.
    if (!statement.is_null(4)) {
        row.socks_port = statement.text(4);
    }
    row.username = statement.text(5);
    row.password = column_password(statement, 6, protector);
    return row;
}

using Binder = std::function<void(Statement&)>;

std::vector<ProxyRow> query_rows(Connection& connection, std::string_view sql, const Binder& bind = {}) {
    Statement statement(connection.handle(), sql);
    if (bind) {
        // Binding has to come before the first step, since SQLite refuses new values on a
        // statement that is already running.
        bind(statement);
    }
    std::vector<ProxyRow> rows;
    while (statement.step()) {
        rows.push_back(read_row(statement, connection.protector()));
    }
    return rows;
}

// The six values in column order, the password sealed. A missing password is
// bound as NULL so that the NOT NULL constraint refuses it.
void bind_fields(Statement& statement, const Connection& connection, const FieldValue& name, const FieldValue& ip,
                 const FieldValue& http_port, const FieldValue& socks_port, const FieldValue& username,
                 const FieldValue& password) {
    statement.bind(1, name);
    statement.bind(2, ip);
    statement.bind(3, http_port);
    statement.bind(4, socks_port);
    statement.bind(5, username);
    if (password) {
        // Bound as a BLOB because column_password takes a TEXT value for a clear password. An
        // empty password is still a value and is sealed too, not turned into NULL.
        statement.bind_blob(6, connection.protector().protect(*password));
    } else {
        statement.bind(6, FieldValue{});
    }
}

// Each write is a single statement in SQLite's autocommit mode, so it is
// committed the moment it completes.
constexpr std::string_view k_insert =
    "INSERT INTO proxies(name,ip,http_port,socks_port,username,password) VALUES(?,?,?,?,?,?)";
constexpr std::string_view k_update =
    "UPDATE proxies SET name=?, ip=?, http_port=?, socks_port=?, username=?, password=? WHERE id=?";
constexpr std::string_view k_select_all = "SELECT * FROM proxies";
constexpr std::string_view k_select_by_name = "SELECT * FROM proxies WHERE name=?";
constexpr std::string_view k_select_by_id = "SELECT * FROM proxies WHERE id=?";
constexpr std::string_view k_delete = "DELETE FROM proxies WHERE id=?";

// Name and id are both unique in the table, so a lookup by either finds at most one row. The
// vector is this function's own copy, which lets the row be moved out.
std::optional<ProxyRow> first(std::vector<ProxyRow> rows) {
    if (rows.empty()) {
        return std::nullopt;
    }
    return std::move(rows.front());
}

}  // namespace

core::Json to_json(const ProxyRow& row) {
    auto text_or_null = [](const std::optional<std::string>& value) {
        return value ? core::Json(*value) : core::Json(nullptr);
    };
    // Presence is tested, not content, so an empty password is masked as well. The mask has a
    // fixed length and does not show how long the password is.
    const core::Json password = row.password ? core::Json(std::string(proxy_password_mask)) : core::Json(nullptr);
    return core::Json::array(
        {row.id, row.name, row.ip, row.http_port, text_or_null(row.socks_port), row.username, password});
}

core::Json to_json(const ProxyRecord& record) {
    core::Json json = core::Json::object();
    json["proxy"] = record.proxy;
    json["httpPort"] = record.http_port;
    json["usename"] = record.usename;
    json["password"] = record.password;
    return json;
}

Connection::Connection(sqlite3* database, const platform::DataProtector& protector)
    : m_database(database), m_protector(&protector) {}

Connection::Connection(Connection&& other) noexcept
    : m_database(std::exchange(other.m_database, nullptr)), m_protector(other.m_protector) {}

Connection::~Connection() {
    if (m_database) {
        // The v2 form puts off the real closing until any statement still open on the handle is
        // finalised.
        sqlite3_close_v2(m_database);
    }
}

OptionalPath proxy_database_path(const ToolkitFolders& folders) {
    if (!folders.company_specific_directory) {
        return std::nullopt;
    }
    return *folders.company_specific_directory / proxy_database_name;
}

std::optional<Connection> create_connection(const std::filesystem::path& database,
                                            const platform::DataProtector& protector) {
    sqlite3* handle = nullptr;
    try {
        handle = open_database(database);
    } catch (const StoreError& error) {
        core::print(error.what());
        return std::nullopt;
    }
    // From here the Connection owns the handle and closes it.
    return Connection(handle, protector);
}

void create_proxy_table(Connection& connection) {
    try {
        Statement statement(connection.handle(), proxy_table);
        statement.step();
    } catch (const StoreError& error) {
        core::print(error.what());
    }
}

void create_proxy(Connection& connection, const FieldValue& name, const FieldValue& ip, const FieldValue& http_port,
                  const FieldValue& socks_port, const FieldValue& username, const FieldValue& password) {
    try {
        Statement statement(connection.handle(), k_insert);
        bind_fields(statement, connection, name, ip, http_port, socks_port, username, password);
        statement.step();
    } catch (const IntegrityError&) {
        core::print(proxy_not_unique_line);
    }
}

std::vector<ProxyRow> select_all_proxies(Connection& connection) {
    try {
        return query_rows(connection, k_select_all);
    } catch (const OperationalError&) {
        // In a new database file the table does not exist yet.
    }
    // A missing table fails while the query is prepared. A locked database can lead here too,
    // which does no harm, as the table is made just when absent. A failure to make it is printed,
    // not thrown, so the second query still runs and reports to the caller.
    create_proxy_table(connection);
    return query_rows(connection, k_select_all);
}

std::optional<ProxyRow> select_proxy_by_name(Connection& connection, std::string_view name) {
    // The lambda may capture by reference because query_rows calls it before returning.
    return first(query_rows(connection, k_select_by_name,
                            [&](Statement& statement) { statement.bind(1, FieldValue(std::string(name))); }));
}

std::optional<ProxyRow> select_proxy_by_id(Connection& connection, std::int64_t id) {
    return first(query_rows(connection, k_select_by_id, [&](Statement& statement) { statement.bind(1, id); }));
}

void delete_proxy(Connection& connection, std::int64_t id) {
    try {
        Statement statement(connection.handle(), k_delete);
        statement.bind(1, id);
        statement.step();
    } catch (const StoreError& error) {
        core::print(error.what());
    }
}

void update_proxy(Connection& connection, const FieldValue& name, const FieldValue& ip, const FieldValue& http_port,
                  const FieldValue& socks_port, const FieldValue& username, const FieldValue& password,
                  std::int64_t id) {
    Statement statement(connection.handle(), k_update);
    bind_fields(statement, connection, name, ip, http_port, socks_port, username, password);
    // The id is the seventh placeholder, after the six that bind_fields fills. If no row has it,
    // the statement succeeds and changes nothing.
    statement.bind(7, id);
    statement.step();
}

ProxyRecord get_proxy_details(const std::filesystem::path& database, const platform::DataProtector& protector,
                              std::string_view name) {
    // Declared outside the block so that the row outlives the connection, which is closed before
    // the checks below.
    std::optional<ProxyRow> row;
    {
        auto connection = create_connection(database, protector);
        if (!connection) {
            // create_connection has already printed the database's own message, so this error
            // stays general.
            throw Error("the proxy store cannot be opened");
        }
        row = select_proxy_by_name(*connection, name);
    }
    if (!row) {
        throw ProxyNotFound("no proxy is saved under the name \"" + std::string(name) + "\"");
    }
    // An unreadable password stops here; passing on an empty one would make the proxy refuse the
    // login for no visible reason.
    if (!row->password) {
        throw Error("the saved password of proxy \"" + std::string(name) +
                    "\" cannot be read by this user; delete the proxy and save it again");
    }
    // All four members are strings, so a changed order would still compile; the row's ip goes into
    // `proxy`.
    return ProxyRecord{row->ip, row->http_port, row->username, *row->password};
}

FieldValue field_value(const core::Json& value) {
    if (value.is_null()) {
        // No value becomes SQL NULL when bound: allowed for the socks port, refused by NOT NULL in
        // the other fields. An empty text is a value and passes both.
        return std::nullopt;
    }
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        return std::string(value.get<bool>() ? "1" : "0");
    }
    if (value.is_number()) {
        return core::format_number(value);
    }
    // Lists and maps end up here, having no single text to store.
    throw Error("a proxy field must be a text, a number, a boolean or null");
}

}  // namespace tolvane::toolkit
