/*
 * Tests a proxy store kept in an SQLite file, both through its own functions and through a raw
 * connection that shows what really lies in the table. The fixture's helpers open a new connection
 * for each call, so what one step leaves for the next passes through the file. The first listing
 * creates the table, which is why tests that save call list() beforehand. Failures surface in two
 * ways, as a line on the captured console or as an exception, and the tests pin down which one
 * each operation uses.
 */
#include "toolkit/proxy_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_protection.h"
#include "support/captured_console.h"
#include "support/raw_database.h"
#include "support/temporary_folder.h"

namespace tolvane::toolkit {
namespace {

namespace fs = std::filesystem;
using core::Json;

using testing::RawDatabase;

// Writes a row past the store, with a password the caller has already sealed. create_proxy would
// not do, since it takes clear text and the connection's own protector.
void insert_blob_password(RawDatabase& raw, const std::string& name, const std::string& ip,
                          const std::vector<std::uint8_t>& sealed) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw.handle(),
                       "INSERT INTO proxies(name,ip,http_port,socks_port,username,password) "
                       "VALUES(?,?,'8080',NULL,'user',?)",
                       -1, &statement, nullptr);
    // Parameters are numbered from 1. SQLITE_TRANSIENT makes SQLite take its own copy of the
    // bytes.
    sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, ip.c_str(), -1, SQLITE_TRANSIENT);
    // Bound as a blob because that is the type the store gives a sealed password; a text value is
    // read as clear text.
    sqlite3_bind_blob(statement, 3, sealed.data(), static_cast<int>(sealed.size()), SQLITE_TRANSIENT);
    int code = sqlite3_step(statement);
    // Finalized before the result is looked at, so the statement is released on the failing path
    // too.
    sqlite3_finalize(statement);
    // An INSERT returns no rows, so a successful step goes straight to SQLITE_DONE.
    if (code != SQLITE_DONE) {
        throw std::runtime_error("insert failed");
    }
}

class ProxyStoreTest : public ::testing::Test {
protected:
    // Turns an empty result into an exception, so a test stops at once and does not go on without
    // a connection.
    Connection connect() {
        auto connection = create_connection(m_database, m_protector);
        if (!connection) {
            throw std::runtime_error("no connection");
        }
        return std::move(*connection);
    }

    // Also used for its side effect: listing creates the table in a new file.
    std::vector<ProxyRow> list() {
        auto connection = connect();
        return select_all_proxies(connection);
    }

    // Takes optional values, so that a test can leave a field out (std::nullopt) as well as send
    // it empty ("").
    void save(const FieldValue& name, const FieldValue& ip, const FieldValue& http_port, const FieldValue& socks_port,
              const FieldValue& username, const FieldValue& password) {
        auto connection = connect();
        create_proxy(connection, name, ip, http_port, socks_port, username, password);
    }

    std::vector<std::string> lines() { return m_console.lines(); }

    // The rows in the form the page receives, where a mask or null stands in the password's place.
    std::vector<Json> listing_as_json() {
        std::vector<Json> rows;
        for (const auto& row : list()) {
            rows.push_back(to_json(row));
        }
        return rows;
    }

    // Declared first because the database path and the key path are built from it, and destroyed
    // last, after everything that uses the folder.
    test::TemporaryFolder m_folder;
    fs::path m_database = m_folder / "proxies.db";
    platform::DataProtector m_protector{m_folder / "config" / "protection.key"};
    tolvane::testing::CapturedConsole m_console;
};

TEST_F(ProxyStoreTest, TheFirstListingMakesAPrivateFileAndTheTable) {
    ASSERT_FALSE(fs::exists(m_database));
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(test::mode_of(m_database), 0600);
    RawDatabase raw(m_database);
    // The comparison is exact: any further table would fail it, including the sqlite_sequence
    // table SQLite adds for AUTOINCREMENT.
    EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table'"), std::vector<std::string>{"proxies"});
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProxyStoreTest, SavingBeforeAnyListingReachesTheCaller) {
    auto connection = connect();
    // Connecting alone does not create the table, so the INSERT has nowhere to go. The error is
    // thrown to the caller and leaves no console line, unlike a duplicate.
    EXPECT_THROW(create_proxy(connection, "office", "10.0.0.1", "8080", "", "u", "p"), OperationalError);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProxyStoreTest, SavedProxiesAreListedInIdOrderWithTheirValues) {
    list();
    save("office", "10.0.0.1", "8080", "", "alice", "pa ss\"word");
    // One proxy is saved with an empty SOCKS port and the other with none, and the second password
    // is empty. All three must come back as they were given.
    save("home", "10.0.0.2", "3128", std::nullopt, "bob", "");
    const auto rows = list();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].password, "pa ss\"word");
    EXPECT_EQ(rows[1].password, "");
    // The page's form of a row carries the mask, never the password.
    EXPECT_EQ(listing_as_json(),
              (std::vector<Json>{Json::array({1, "office", "10.0.0.1", "8080", "", "alice", "********"}),
                                 Json::array({2, "home", "10.0.0.2", "3128", nullptr, "bob", "********"})}));
    RawDatabase raw(m_database);
    // An empty field and a missing one stay apart in the file: "" is stored as text, std::nullopt
    // as NULL.
    EXPECT_EQ(raw.column("SELECT typeof(socks_port) FROM proxies ORDER BY id"),
              (std::vector<std::string>{"text", "null"}));
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProxyStoreTest, APasswordSavedNowIsABlobWithoutTheClearText) {
    list();
    save("office", "10.0.0.1", "8080", "", "alice", "hunter2-secret");
    {
        auto connection = connect();
        // The row is looked at only after this update, so the checks below cover the password that
        // update_proxy sealed.
        update_proxy(connection, "office", "10.0.0.9", "9090", "1080", "alice", "changed-secret", 1);
    }
    RawDatabase raw(m_database);
    EXPECT_EQ(raw.column("SELECT typeof(password) FROM proxies"), std::vector<std::string>{"blob"});
    // The search word is part of the password, so a row stored in the clear would be counted.
    EXPECT_EQ(raw.column("SELECT count(*) FROM proxies WHERE instr(password, 'secret') > 0"),
              std::vector<std::string>{"0"});
    auto connection = connect();
    auto row = select_proxy_by_id(connection, 1);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->ip, "10.0.0.9");
    EXPECT_EQ(row->socks_port, "1080");
    EXPECT_EQ(row->password, "changed-secret");
    // An id without a row gives an empty result, not an exception.
    EXPECT_EQ(select_proxy_by_id(connection, 2), std::nullopt);
}

TEST_F(ProxyStoreTest, ADuplicateOrIncompleteProxyIsRefusedWithTheLine) {
    list();
    save("office", "10.0.0.1", "8080", "", "alice", "secret");
    auto before = listing_as_json();
    struct Refused {
        const char* description;
        FieldValue name, ip, http_port, username, password;
    };
    // The first two cases clash on one column each; the IP alone is enough, even with port 9999.
    // The others use a free name and address, so only the missing value can be the cause.
    const Refused cases[] = {
        {"same name", "office", "10.0.0.2", "8080", "u", "p"},
        {"same IP with another port", "other", "10.0.0.1", "9999", "u", "p"},
        {"no name", std::nullopt, "10.0.0.3", "8080", "u", "p"},
        {"no http port", "third", "10.0.0.3", std::nullopt, "u", "p"},
        {"no password", "third", "10.0.0.3", "8080", "u", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        // Clears the line of the previous case, so that exactly one is expected each time.
        m_console.clear();
        save(c.name, c.ip, c.http_port, "", c.username, c.password);
        // A missing value gives the same line as a duplicate, and save() does not throw in either
        // case.
        EXPECT_EQ(lines(),
                  (std::vector<std::string>{"The entry already exists in the database: Proxy is not unique."}));
        EXPECT_EQ(listing_as_json(), before);
    }
}

TEST_F(ProxyStoreTest, DeletingRemovesOneRowAndAnUnknownIdChangesNothing) {
    list();
    save("office", "10.0.0.1", "8080", "", "alice", "a");
    save("home", "10.0.0.2", "8080", "", "bob", "b");
    {
        auto connection = connect();
        // Matches no row, which is not an error: the listing keeps both rows and no line is
        // written.
        delete_proxy(connection, 99);
    }
    EXPECT_EQ(list().size(), 2u);
    {
        auto connection = connect();
        delete_proxy(connection, 1);
    }
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "home");
    EXPECT_TRUE(lines().empty());
}

TEST_F(ProxyStoreTest, DeleteFailuresBecomeAConsoleLine) {
    auto connection = connect();  // a new file: no table yet
    // The same missing table that makes create_proxy throw is reported here with SQLite's message
    // on the console.
    EXPECT_NO_THROW(delete_proxy(connection, 1));
    EXPECT_EQ(lines(), std::vector<std::string>{"no such table: proxies"});
}

TEST_F(ProxyStoreTest, LookUpGivesTheRecordByExactName) {
    list();
    save("office", "10.0.0.1", "8080", "1080", "alice", "secret");
    ProxyRecord record = get_proxy_details(m_database, m_protector, "office");
    // Comparing the dumped text fixes the key names and their order as well as the values. The
    // SOCKS port, saved as 1080, is not part of the record.
    EXPECT_EQ(to_json(record).dump(),
              R"({"proxy":"10.0.0.1","httpPort":"8080","usename":"alice","password":"secret"})");
    // Differs from the saved name only in the case of one letter.
    EXPECT_THROW(get_proxy_details(m_database, m_protector, "Office"), ProxyNotFound);
    EXPECT_THROW(get_proxy_details(m_database, m_protector, "elsewhere"), ProxyNotFound);
}

TEST_F(ProxyStoreTest, AClearPasswordFromAnEarlierVersionIsReadUnchanged) {
    list();
    // Inserted directly, since create_proxy would seal the password. The temporary connection
    // closes at the end of the statement.
    RawDatabase(m_database)
        .execute(
            "INSERT INTO proxies(name,ip,http_port,socks_port,username,password) "
            "VALUES('legacy','10.1.1.1','8080','','carol','old clear pass')");
    auto rows = list();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].password, "old clear pass");
    EXPECT_EQ(get_proxy_details(m_database, m_protector, "legacy").password, "old clear pass");
    EXPECT_EQ(RawDatabase(m_database).column("SELECT typeof(password) FROM proxies"), std::vector<std::string>{"text"})
        << "reading does not rewrite the row";
}

TEST_F(ProxyStoreTest, APasswordThisUserCannotOpenKeepsTheRowListedButFailsTheLookUp) {
    list();
    save("mine", "10.0.0.1", "8080", "", "alice", "mine-secret");
    // A protector with its own key file plays the second user; what it seals cannot be opened with
    // the fixture's key.
    platform::DataProtector other_user(m_folder / "other" / "protection.key");
    {
        RawDatabase raw(m_database);
        insert_blob_password(raw, "theirs", "10.0.0.2", other_user.protect("x"));
    }

    ASSERT_EQ(list().size(), 2u);
    EXPECT_EQ(list()[0].password, "mine-secret");
    auto rows = listing_as_json();
    EXPECT_EQ(rows[0][6], "********");
    // Null in the password's place tells the page that it could not be read, while a readable one
    // shows the mask.
    EXPECT_EQ(rows[1], Json::array({2, "theirs", "10.0.0.2", "8080", nullptr, "user", nullptr}));

    // Written out instead of EXPECT_THROW because two kinds of exception must be told apart.
    // Handlers are tried in order, so ProxyNotFound has to come before Error.
    try {
        get_proxy_details(m_database, m_protector, "theirs");
        ADD_FAILURE() << "the look-up must fail";
    } catch (const ProxyNotFound&) {
        ADD_FAILURE() << "the proxy exists; its password is what cannot be read";
    } catch (const Error& error) {
        // The message must name the proxy, so the user knows which entry to correct.
        EXPECT_NE(std::string(error.what()).find("theirs"), std::string::npos);
    }
    EXPECT_EQ(get_proxy_details(m_database, m_protector, "mine").password, "mine-secret");

    // The user can still remove it.
    auto connection = connect();
    // Deleting goes by id and does not need the password to be readable.
    delete_proxy(connection, 2);
    EXPECT_EQ(select_all_proxies(connection).size(), 1u);
}

TEST_F(ProxyStoreTest, AStoreThatCannotBeOpenedWritesItsMessage) {
    // SQLite creates a missing file but not a missing folder, so opening fails.
    fs::path unreachable = m_folder / "missing" / "proxies.db";
    EXPECT_EQ(create_connection(unreachable, m_protector), std::nullopt);
    EXPECT_EQ(lines(), std::vector<std::string>{"unable to open database file"});
    // The look-up needs a record to return, so the same failure becomes an exception here.
    EXPECT_THROW(get_proxy_details(unreachable, m_protector, "office"), Error);
}

TEST_F(ProxyStoreTest, AListingOfAFileThatIsNotADatabaseReachesTheCaller) {
    {
        std::FILE* file = std::fopen(m_database.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // An SQLite file begins with a fixed header, which this text lacks, so reading it as a
        // database fails.
        std::fputs("this is not a database, just text that is long enough to matter........", file);
        std::fclose(file);
    }
    EXPECT_THROW(list(), StoreError);
}

TEST_F(ProxyStoreTest, AWriteWaitsForAnotherConnectionsLock) {
    list();
    RawDatabase holder(m_database);
    // Takes the write lock at once; a plain BEGIN would take it only at the first write.
    holder.execute("BEGIN IMMEDIATE");
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.execute("COMMIT");
    });
    // Starts while the lock is normally still held. A store that did not wait would be told the
    // database is locked, and the row would be missing below.
    save("office", "10.0.0.1", "8080", "", "alice", "secret");
    // Joined before the checks; destroying a thread that is still joinable would end the whole
    // program.
    release.join();
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(list().size(), 1u);
}

TEST(ProxyFieldValue, FormValuesBecomeTheTextSqliteWouldStore) {
    EXPECT_EQ(field_value(Json("8080")), "8080");
    EXPECT_EQ(field_value(Json("")), "");
    EXPECT_EQ(field_value(Json(8080)), "8080");
    EXPECT_EQ(field_value(Json(1.5)), "1.5");
    // A number with a fraction part keeps it even when it is zero, so 8080.0 and 8080 give
    // different texts.
    EXPECT_EQ(field_value(Json(8080.0)), "8080.0");
    EXPECT_EQ(field_value(Json(true)), "1");
    // Null becomes a missing value, which the store keeps as NULL, and not the text "null".
    EXPECT_EQ(field_value(Json(nullptr)), std::nullopt);
    // Lists and objects have no single text to store, so they are refused.
    EXPECT_THROW(field_value(Json::array({1})), Error);
    EXPECT_THROW(field_value(Json::object()), Error);
}

}  // namespace
}  // namespace tolvane::toolkit
