// The saved HTTP proxies in the SQLite database "proxies.db": one connection per
// operation, every write one statement committed at once. Passwords are stored
// sealed by the per-user data protection as a BLOB; a TEXT password is a clear
// one from an earlier version and is read unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "toolkit/data_folders.h"
#include "toolkit/error.h"
#include "toolkit/sqlite_database.h"

namespace tolvane::platform {
class DataProtector;
}

namespace tolvane::toolkit {

inline constexpr std::string_view proxy_database_name = "proxies.db";

inline constexpr std::string_view proxy_table =
    "CREATE TABLE IF NOT EXISTS proxies ("
    "id integer PRIMARY KEY, "
    "name VARCHAR(20) NOT NULL UNIQUE, "
    "ip VARCHAR(20) NOT NULL UNIQUE, "
    "http_port VARCHAR(20) NOT NULL, "
    "socks_port VARCHAR(20), "
    "username VARCHAR(30) NOT NULL, "
    "password VARCHAR(30) NOT NULL);";

inline constexpr std::string_view proxy_not_unique_line =
    "The entry already exists in the database: Proxy is not unique.";

// No proxy is saved under the name looked up.
class ProxyNotFound : public Error {
public:
    using Error::Error;
};

// One row of `proxies`, columns in table order. `password` is the clear text,
// or empty when it was sealed under a key this user does not hold.
struct ProxyRow {
    std::int64_t id = 0;
    std::string name;
    std::string ip;
    std::string http_port;
    std::optional<std::string> socks_port;
    std::string username;
    std::optional<std::string> password;
};

// What the page is shown in place of a saved password: the page never needs
// the password itself, and whatever reaches it can be read by its window.
inline constexpr std::string_view proxy_password_mask = "********";

// The row as the page receives it: a list of the seven values, null for an
// empty socks port; the password is `proxy_password_mask`, or null when it
// cannot be read.
core::Json to_json(const ProxyRow& row);

// What the browser launcher and the bot session need to use a proxy.
struct ProxyRecord {
    std::string proxy;
    std::string http_port;
    std::string usename;
    std::string password;
};

// The map with the keys "proxy", "httpPort", "usename" and "password". Nothing
// calls it today (the record travels typed); kept on purpose as the record's form.
core::Json to_json(const ProxyRecord& record);

// An open database connection together with the protector that seals and
// opens its passwords. Closed when destroyed.
class Connection {
public:
    Connection(sqlite3* database, const platform::DataProtector& protector);
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return m_database; }
    const platform::DataProtector& protector() const { return *m_protector; }

private:
    sqlite3* m_database;
    const platform::DataProtector* m_protector;
};

// "proxies.db" in the vendor data folder; no path when that folder is none.
OptionalPath proxy_database_path(const ToolkitFolders& folders);

// Opens (and when missing makes, 0600) the database at `database`. On failure
// writes the database's message as a console line and gives no connection.
std::optional<Connection> create_connection(const std::filesystem::path& database,
                                            const platform::DataProtector& protector);

// Runs `proxy_table`. A failure becomes a console line with its message.
void create_proxy_table(Connection& connection);

// Inserts one proxy, its password sealed first. A stored name or IP, or a
// missing required value, writes `proxy_not_unique_line` and stores nothing;
// any other failure reaches the caller.
void create_proxy(Connection& connection, const FieldValue& name, const FieldValue& ip, const FieldValue& http_port,
                  const FieldValue& socks_port, const FieldValue& username, const FieldValue& password);

// Every row in ascending id order. Makes the table when the first query meets
// an operational error (a new file); the repeated query's failure reaches the caller.
std::vector<ProxyRow> select_all_proxies(Connection& connection);

// The row with exactly this name (case-sensitive), or none. Errors reach the caller.
std::optional<ProxyRow> select_proxy_by_name(Connection& connection, std::string_view name);

// The row with this id, or none. Errors reach the caller. Nothing calls it
// today; kept on purpose as part of the store's interface.
std::optional<ProxyRow> select_proxy_by_id(Connection& connection, std::int64_t id);

// Deletes the row with this id; an unknown id deletes nothing. A failure
// becomes a console line with its message.
void delete_proxy(Connection& connection, std::int64_t id);

// Replaces the six values of the row with this id, the password sealed first.
// Errors reach the caller. Nothing calls it today (the page cannot edit a
// proxy); kept on purpose as part of the store's interface.
void update_proxy(Connection& connection, const FieldValue& name, const FieldValue& ip, const FieldValue& http_port,
                  const FieldValue& socks_port, const FieldValue& username, const FieldValue& password,
                  std::int64_t id);

// The proxy record for `name`, on a connection of its own. Throws ProxyNotFound
// when no proxy has that name, toolkit::Error when the store cannot be opened
// or the password was sealed under a key this user does not hold, and
// StoreError for other database failures.
ProxyRecord get_proxy_details(const std::filesystem::path& database, const platform::DataProtector& protector,
                              std::string_view name);

// A form value as the page sends it, as the text SQLite would store in a text
// column: a text as it is, a number as its decimal text, a boolean as 1 or 0,
// null as no value. Throws toolkit::Error for a list or a map.
FieldValue field_value(const core::Json& value);

}  // namespace tolvane::toolkit
