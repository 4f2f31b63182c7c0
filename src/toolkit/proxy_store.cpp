#include "toolkit/proxy_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <span>
#include <utility>

#include "core/console.h"
#include "core/number_format.h"
#include "platform/data_protection.h"

namespace tolvane::toolkit {

namespace {

// How long a statement waits for another connection's lock before failing.
constexpr int k_busy_timeout_ms = 5000;

// SQLite's result codes become the store's exceptions here and nowhere else.
[[noreturn]] void throw_store_error(sqlite3* database, int code) {
    std::string message = database ? sqlite3_errmsg(database) : sqlite3_errstr(code);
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
        default:
            throw StoreError(code, message);
    }
}

class Statement {
public:
    Statement(sqlite3* database, std::string_view sql) : m_database(database) {
        int code = sqlite3_prepare_v2(database, sql.data(), static_cast<int>(sql.size()), &m_statement, nullptr);
        if (code != SQLITE_OK) {
            throw_store_error(database, code);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_statement); }

    void bind(int index, const FieldValue& value) {
        int code = value ? sqlite3_bind_text(m_statement, index, value->data(), static_cast<int>(value->size()),
                                             SQLITE_TRANSIENT)
                         : sqlite3_bind_null(m_statement, index);
        check(code);
    }
    void bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
        check(sqlite3_bind_blob(m_statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
    }
    void bind(int index, std::int64_t value) { check(sqlite3_bind_int64(m_statement, index, value)); }

    // True while a row is ready; false once the statement is done.
    bool step() {
        int code = sqlite3_step(m_statement);
        if (code == SQLITE_ROW) {
            return true;
        }
        if (code == SQLITE_DONE) {
            return false;
        }
        throw_store_error(m_database, code);
    }

    sqlite3_stmt* get() const { return m_statement; }

private:
    void check(int code) {
        if (code != SQLITE_OK) {
            throw_store_error(m_database, code);
        }
    }

    sqlite3* m_database;
    sqlite3_stmt* m_statement = nullptr;
};

std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

std::optional<std::string> column_password(sqlite3_stmt* statement, int column,
                                           const platform::DataProtector& protector) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_BLOB: {
            const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
            return protector.unprotect(std::span<const std::uint8_t>(bytes, size));
        }
        case SQLITE_NULL:
            return std::nullopt;
        default:
            // A clear password that an earlier version stored as text.
            return column_text(statement, column);
    }
}

ProxyRow read_row(const Statement& statement, const platform::DataProtector& protector) {
    sqlite3_stmt* s = statement.get();
    ProxyRow row;
    row.id = sqlite3_column_int64(s, 0);
    row.name = column_text(s, 1);
    row.ip = column_text(s, 2);
    row.http_port = column_text(s, 3);
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) {
        row.socks_port = column_text(s, 4);
    }
    row.username = column_text(s, 5);
    row.password = column_password(s, 6, protector);
    return row;
}

using Binder = std::function<void(Statement&)>;

std::vector<ProxyRow> query_rows(Connection& connection, std::string_view sql, const Binder& bind = {}) {
    Statement statement(connection.handle(), sql);
    if (bind) {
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
    const core::Json password = row.password ? core::Json(std::string(proxy_password_mask)) : core::Json(nullptr);
    return core::Json::array({row.id, row.name, row.ip, row.http_port, text_or_null(row.socks_port), row.username,
                              password});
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
    // SQLite would make a missing file 0644; made here first it is 0600, and
    // SQLite gives its journal the database file's mode.
    int fd = ::open(database.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }
    sqlite3* handle = nullptr;
    int code = sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
        core::print(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(code));
        sqlite3_close_v2(handle);
        return std::nullopt;
    }
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, k_busy_timeout_ms);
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
    create_proxy_table(connection);
    return query_rows(connection, k_select_all);
}

std::optional<ProxyRow> select_proxy_by_name(Connection& connection, std::string_view name) {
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
    statement.bind(7, id);
    statement.step();
}

ProxyRecord get_proxy_details(const std::filesystem::path& database, const platform::DataProtector& protector,
                              std::string_view name) {
    std::optional<ProxyRow> row;
    {
        auto connection = create_connection(database, protector);
        if (!connection) {
            throw Error("the proxy store cannot be opened");
        }
        row = select_proxy_by_name(*connection, name);
    }
    if (!row) {
        throw ProxyNotFound("no proxy is saved under the name \"" + std::string(name) + "\"");
    }
    if (!row->password) {
        throw Error("the saved password of proxy \"" + std::string(name) +
                    "\" cannot be read by this user; delete the proxy and save it again");
    }
    return ProxyRecord{row->ip, row->http_port, row->username, *row->password};
}

FieldValue field_value(const core::Json& value) {
    if (value.is_null()) {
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
    throw Error("a proxy field must be a text, a number, a boolean or null");
}

}  // namespace tolvane::toolkit
