#include "db/DatabaseManager.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "core/TaskRunner.h"
#include "db/DatabaseTask.h"
#include "support/LogRecorder.h"
#include "support/Signal.h"
#include "support/TempDir.h"

namespace {

// Names of the tables in the connection's schema, read from sqlite_master; a set, so comparisons
// ignore order.
std::set<std::string> tablesOf(sqlite3x::connection& db) {
    std::set<std::string> names;
    sqlite3x::command query(db, "SELECT name FROM sqlite_master WHERE type='table'");
    sqlite3x::reader rows = query.executeReader();
    while (rows.read()) names.insert(rows.getString(0));
    return names;
}

std::vector<std::string> columnsOf(sqlite3x::connection& db, const std::string& table) {
    std::vector<std::string> names;
    sqlite3x::command query(db, "PRAGMA table_info([" + table + "])");
    sqlite3x::reader rows = query.executeReader();
    while (rows.read()) names.push_back(rows.getString(1));
    return names;
}

// A home folder with a log manager that reports every line.
class DatabaseManagerTest : public ::testing::Test {
protected:
    // Creates the LogManager singleton per test so the code under test logs into log_; TearDown
    // removes the listener before destroying the singleton.
    void SetUp() override {
        LogManager::createInstance()->addListener(&log_);
    }
    void TearDown() override {
        LogManager::instance()->removeListener(&log_);
        LogManager::destroyInstance();
    }

    // Declared before log_, so it is built first and destroyed last.
    TempHome home_;
    LogRecorder log_;
};

}  // namespace

TEST_F(DatabaseManagerTest, ReadsTheDatabaseListOfTheConfiguration) {
    ConfigManager::createInstance();
    auto manager = std::make_unique<DatabaseManager>();
    ConfigManager::instance()->load();  // no file: the two default databases

    {
        ScopedConnection server(*manager, "server", ConnectionMode::kShared);
        ASSERT_TRUE(server);
        ScopedConnection index(*manager, "index", ConnectionMode::kShared);
        ASSERT_TRUE(index);
        // Names match with letter case, so "Server" finds nothing, and an empty name yields
        // nullptr in exclusive mode as well.
        EXPECT_EQ(nullptr, manager->getConnection("Server", ConnectionMode::kShared));
        EXPECT_EQ(nullptr, manager->getConnection("", ConnectionMode::kExclusive));
    }
    // Both files exist after the borrowers are gone, though initialize was never called.
    EXPECT_TRUE(boost::filesystem::exists("db/server.db"));
    EXPECT_TRUE(boost::filesystem::exists("db/index.db"));

    manager.reset();  // unregisters before the configuration goes
    ConfigManager::destroyInstance();
}

TEST_F(DatabaseManagerTest, TheLastReturnedConnectionIsLentFirst) {
    DatabaseManager manager;
    manager.addDatabase("index", "db/index.db", false);

    DatabaseConnection* first = manager.getConnection("index", ConnectionMode::kShared);
    DatabaseConnection* second = manager.getConnection("index", ConnectionMode::kShared);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Two connections borrowed at once are distinct objects.
    EXPECT_NE(first, second);
    // second goes back before first, so first is the most recently returned connection.
    manager.releaseConnection(second);
    manager.releaseConnection(first);

    for (int i = 0; i < 2; ++i) {
        // Round 0 borrows shared and round 1 exclusive; both get first, so the mode does not
        // change which pooled connection is lent.
        DatabaseConnection* lent = manager.getConnection("index", i == 1 ? ConnectionMode::kExclusive : ConnectionMode::kShared);
        EXPECT_EQ(first, lent);
        manager.releaseConnection(lent);
    }

    // A borrower that leaves by an exception still gives the connection back.
    try {
        ScopedConnection connection(manager, "index", ConnectionMode::kExclusive);
        // The query throws database_error; the ScopedConnection destructor runs during unwinding
        // and returns the connection.
        connection->executeNonQuery("SELECT * FROM missing");
    } catch (const sqlite3x::database_error&) {
    }
    std::atomic<bool> taken{false};
    std::thread other([&] {
        ScopedConnection connection(manager, "index", ConnectionMode::kExclusive);
        // Another thread gets first back, which shows the connection returned to the pool and the
        // exclusive lock taken by the failed borrower was released; a held lock would block this
        // thread.
        taken = connection.get() == first;
    });
    other.join();
    EXPECT_TRUE(taken);
}

TEST_F(DatabaseManagerTest, ExclusiveBorrowersWaitForEachOtherButPlainOnesDoNot) {
    DatabaseManager manager;
    manager.addDatabase("index", "db/index.db", false);

    // Holds the exclusive lock of "index" on the test thread; on the heap so reset can end it at a
    // chosen point.
    auto holder = std::make_unique<ScopedConnection>(manager, "index", ConnectionMode::kExclusive);
    ASSERT_TRUE(*holder);

    Signal exclusiveTaken;
    Signal plainTaken;
    std::thread exclusive([&] {
        ScopedConnection connection(manager, "index", ConnectionMode::kExclusive);
        if (connection) exclusiveTaken.raise();
    });
    std::thread plain([&] {
        ScopedConnection connection(manager, "index", ConnectionMode::kShared);
        if (connection) plainTaken.raise();
    });

    // The shared borrower gets a connection while the exclusive lock is held.
    EXPECT_TRUE(plainTaken.waitFor(std::chrono::seconds(5)));
    plain.join();
    // The second exclusive borrower is still blocked after 100 ms.
    EXPECT_FALSE(exclusiveTaken.waitFor(std::chrono::milliseconds(100)));

    // The lock is recursive: the holder's thread may take a second exclusive connection.
    {
        ScopedConnection again(manager, "index", ConnectionMode::kExclusive);
        EXPECT_TRUE(again);
        // The nested borrower gets another connection because the holder's is still lent.
        EXPECT_NE(holder->get(), again.get());
    }
    // Giving back the nested exclusive connection does not free the lock the holder still has.
    EXPECT_FALSE(exclusiveTaken.isRaised());

    holder.reset();
    // Releasing the holder lets the blocked exclusive borrower through.
    EXPECT_TRUE(exclusiveTaken.waitFor(std::chrono::seconds(5)));
    exclusive.join();
}

TEST_F(DatabaseManagerTest, InitScriptSkipsCommentBlocksAndRunsMultiLineStatements) {
    // With debug logging on, more lines may be recorded, so the executed statements are picked out
    // by their prefix below.
    LogManager::instance()->setDebug(true);
    // CR LF line ends, a comment block indented before "--", a statement over several lines, a
    // comment line inside a statement, and a final empty line.
    writeFile("db/server.db.sql",
              "-- a comment block\r\n-- over two lines\r\n\r\n"
              "   \t-- indented comment\r\nCREATE TABLE [hidden] (x)\r\n\r\n"
              "CREATE TABLE IF NOT EXISTS [users] (\r\n"
              "    userId INTEGER PRIMARY KEY, -- the row id\r\n"
              "    guid TEXT\r\n"
              ")\r\n\r\n"
              "INSERT INTO [users] (guid) VALUES ('x')\r\n\r\n");
    // Each script sits at its database path with .sql appended; this one holds only comment
    // blocks, so it runs no statement and logs none.
    writeFile("db/index.db.sql", "-- only comments\n\n-- and nothing else\n");

    DatabaseManager manager;
    manager.addDatabase("server", "db/server.db", false);
    manager.addDatabase("index", "db/index.db", true);
    ASSERT_TRUE(manager.initialize());
    ASSERT_TRUE(manager.initialize());  // the script runs at every start

    ScopedConnection server(manager, "server", ConnectionMode::kShared);
    // Only "users" exists: the block whose first line is an indented comment is skipped whole, so
    // CREATE TABLE [hidden] in it never runs.
    EXPECT_EQ(std::set<std::string>{"users"}, tablesOf(*server));
    EXPECT_EQ((std::vector<std::string>{"userId", "guid"}), columnsOf(*server, "users"));
    // Two rows because the INSERT ran once for each initialize call.
    EXPECT_EQ(2, server->executeInt64("SELECT COUNT(*) FROM [users]"));

    std::vector<std::string> executed;
    for (const std::string& line : log_.lines()) {
        if (line.rfind("INFO DatabaseManager - Executing init query: ", 0) == 0) executed.push_back(line);
    }
    // Two statements per run and two runs give four lines; the first text shows CR LF turned into
    // LF and the comment line inside the statement kept.
    ASSERT_EQ(4u, executed.size());
    EXPECT_EQ("INFO DatabaseManager - Executing init query: CREATE TABLE IF NOT EXISTS [users] (\n"
              "    userId INTEGER PRIMARY KEY, -- the row id\n    guid TEXT\n)",
              executed[0]);
    EXPECT_EQ("INFO DatabaseManager - Executing init query: INSERT INTO [users] (guid) VALUES ('x')", executed[1]);
}

TEST_F(DatabaseManagerTest, NoScriptLeavesTheDatabaseAsItIsAndLogsNothing) {
    DatabaseManager manager;
    manager.addDatabase("server", "db/server.db", false);
    ASSERT_TRUE(manager.initialize());
    ScopedConnection server(manager, "server", ConnectionMode::kShared);
    // Without a script the database gets no tables, yet it is still switched to WAL journal mode,
    // and nothing is logged.
    EXPECT_TRUE(tablesOf(*server).empty());
    EXPECT_EQ("wal", server->executeString("PRAGMA journal_mode"));
    EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DatabaseManagerTest, FailingStartsNameTheDatabaseAndStopAtIt) {
    struct Case {
        const char* name;
        const char* serverPath;
        const char* serverScript;
        std::vector<std::string> warnings;
    };
    // Each case makes initialize fail at the server database and lists the exact warnings it must
    // log.
    const std::vector<Case> cases = {
        {"failing script statement", "db/server.db",
         "CREATE TABLE [before] (x)\n\nINSERT INTO [missing] VALUES (1)\n\nCREATE TABLE [after] (x)\n",
         {"WARNING DatabaseManager - Could not execute script for database 'server' [no such table: missing]"}},
        {"missing folder", "nodir/server.db", "",
         {"WARNING Database - Could not create connection to database 'server' [unable to open database]",
          "WARNING DatabaseManager - Could not retrieve an initial connection to database 'server'"}},
        {"not a database", "db/server.db", "",
         {"WARNING DatabaseManager - Could not optimize database 'server' [file is not a database]"}},
    };
    for (const Case& test : cases) {
        // A fresh home folder and recorder per case, so files and lines of one case do not reach
        // the next.
        TempHome home;
        LogRecorder log;
        LogManager::instance()->addListener(&log);
        writeFile("db/server.db.sql", test.serverScript);
        // 4096 bytes of 'x' give a file that exists but is not a database, which is reported at
        // the optimize step.
        if (std::string(test.name) == "not a database") writeFile("db/server.db", std::string(4096, 'x'));

        {
            DatabaseManager manager;
            manager.addDatabase("server", test.serverPath, false);
            manager.addDatabase("index", "db/index.db", false);
            EXPECT_FALSE(manager.initialize()) << test.name;
            EXPECT_EQ(test.warnings, log.lines()) << test.name;
            EXPECT_FALSE(boost::filesystem::exists("db/index.db")) << test.name << ": later databases are left alone";
            if (std::string(test.name) == "failing script statement") {
                ScopedConnection server(manager, "server", ConnectionMode::kShared);
                // The statement before the failing one stays and the one after never runs, so only
                // [before] exists.
                EXPECT_EQ(std::set<std::string>{"before"}, tablesOf(*server));
            }
        }
        LogManager::instance()->removeListener(&log);
    }
}

TEST_F(DatabaseManagerTest, ShippedScriptsCreateEveryTableAndEmptySessionsAtEachStart) {
    // Copies the shipped scripts beside the databases, so the real init scripts run at both starts
    // below.
    for (const char* script : {"server.db.sql", "index.db.sql"}) {
        boost::filesystem::copy_file(std::string(ZUNA_DIST_DIR "/db/") + script, std::string("db/") + script);
    }
    {
        DatabaseManager manager;
        manager.addDatabase("server", "db/server.db", false);
        manager.addDatabase("index", "db/index.db", false);
        ASSERT_TRUE(manager.initialize());
        ScopedConnection server(manager, "server", ConnectionMode::kShared);
        // Leaves a row in sessions and one in users for the second start to act on.
        server->executeNonQuery("INSERT INTO [sessions] (guid) VALUES ('left over')");
        server->executeNonQuery("INSERT INTO [users] (guid) VALUES ('kept')");
    }

    DatabaseManager manager;
    manager.addDatabase("server", "db/server.db", false);
    manager.addDatabase("index", "db/index.db", false);
    ASSERT_TRUE(manager.initialize());
    // A second start on the same files logs no warning.
    EXPECT_TRUE(log_.lines().empty());

    ScopedConnection server(manager, "server", ConnectionMode::kShared);
    // The shipped script empties sessions at each start but keeps users.
    EXPECT_EQ(0, server->executeInt64("SELECT COUNT(*) FROM [sessions]"));
    EXPECT_EQ(1, server->executeInt64("SELECT COUNT(*) FROM [users]"));
    EXPECT_EQ(1, server->executeInt64("PRAGMA auto_vacuum"));  // 1 is FULL
    EXPECT_EQ("wal", server->executeString("PRAGMA journal_mode"));
    const std::vector<std::pair<std::string, std::vector<std::string>>> serverTables = {
        {"users", {"userId", "guid"}},
        {"groups", {"groupId", "guid"}},
        {"shares", {"shareId", "guid"}},
        {"sessions", {"sessionId", "guid"}},
        {"downloads", {"downloadId", "userId", "files", "size", "timeStamp"}},
    };
    for (const auto& [table, columns] : serverTables) EXPECT_EQ(columns, columnsOf(*server, table)) << table;
    // Checks that downloads has an index whose definition covers userId.
    EXPECT_EQ(1, server->executeInt64("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND "
                                      "tbl_name='downloads' AND sql LIKE '%(userId)%'"));

    ScopedConnection index(manager, "index", ConnectionMode::kShared);
    EXPECT_EQ((std::vector<std::string>{"itemId", "shareId", "parentItemId", "name", "hash", "path", "directory",
                                        "directories", "files", "size", "lastWriteTime"}),
              columnsOf(*index, "items"));
    // path compares without letter case, and the lookups by share, share and path, and hash use indexes.
    index->executeNonQuery("INSERT INTO [items] (shareId,name,hash,path) VALUES (1,'a','h','/Music/A.mp3')");
    // The stored path differs in letter case from the one queried, yet it matches.
    EXPECT_EQ(1, index->executeInt64("SELECT COUNT(*) FROM [items] WHERE path='/music/a.MP3'"));
    // The first row of EXPLAIN QUERY PLAN describes the access path in its fourth column (index
    // 3), which must name an index starting with items_.
    for (const char* query : {"SELECT itemId FROM [items] WHERE shareId=1",
                              "SELECT itemId FROM [items] WHERE shareId=1 AND path='/music/a.mp3'",
                              "SELECT path FROM [items] WHERE shareId IN (1,2) AND hash='h'"}) {
        sqlite3x::command plan(*index, std::string("EXPLAIN QUERY PLAN ") + query);
        sqlite3x::reader rows = plan.executeReader();
        ASSERT_TRUE(rows.read());
        EXPECT_NE(std::string::npos, rows.getString(3).find("INDEX items_")) << query << ": " << rows.getString(3);
    }
}

// The indexer holds one transaction for a whole run. Without WAL, once the writer's changes spill
// out of its page cache it locks every reader out; the readers here give up at once (busy time-out
// 0) instead of waiting, so a lock-out shows as an error, not as a delay.
TEST_F(DatabaseManagerTest, ReadersAreNotBlockedByALargeUncommittedTransaction) {
    // Inserts 20000 rows of long texts, far more than the small cache it sets can hold.
    const auto fill = [](sqlite3x::connection& writer) {
        writer.executeNonQuery("PRAGMA cache_size=50");  // spill early, as a large run does
        for (int i = 0; i < 20000; ++i) {
            writer.executeNonQuery("INSERT INTO [items] (shareId,name,hash,path) VALUES (1,'song" +
                                   std::to_string(i) + ".mp3','0123456789abcdef0123456789abcdef',"
                                   "'/home/someone/Music/A rather long folder name/and another/song" +
                                   std::to_string(i) + ".mp3')");
        }
    };
    const char* const kCreate = "CREATE TABLE [items] (itemId INTEGER PRIMARY KEY, shareId INTEGER, name TEXT, "
                                "hash TEXT, path TEXT COLLATE NOCASE)";

    // Without the manager's settings: the reader is locked out.
    {
        // Two raw connections on a new file, without the manager's settings, while the writer's
        // transaction is open.
        sqlite3x::connection writer;
        writer.open("db/plain.db");
        writer.executeNonQuery(kCreate);
        sqlite3x::connection reader;
        reader.open("db/plain.db");
        reader.setBusyTimeout(0);
        sqlite3x::transaction run(writer);
        fill(writer);
        // The reader fails with "database is locked" at once; an empty string here would mean the
        // read went through.
        EXPECT_EQ("database is locked", [&]() -> std::string {
            try {
                reader.executeInt64("SELECT COUNT(*) FROM [items]");
            } catch (const sqlite3x::database_error& e) {
                return e.what();
            }
            return "";
        }());
    }

    // Through the manager: the reader gets the last committed state at once.
    writeFile("db/index.db.sql", kCreate);
    DatabaseManager manager;
    manager.addDatabase("index", "db/index.db", false);
    ASSERT_TRUE(manager.initialize());
    ScopedConnection writer(manager, "index", ConnectionMode::kExclusive);
    ScopedConnection reader(manager, "index", ConnectionMode::kShared);
    // Time-out 0 as above, so any lock-out throws rather than waits.
    reader->setBusyTimeout(0);
    {
        sqlite3x::transaction run(*writer);
        fill(*writer);
        // Inside the open transaction the reader sees the last committed state: zero rows.
        EXPECT_EQ(0, reader->executeInt64("SELECT COUNT(*) FROM [items]"));
        run.commit();
    }
    // After the commit the same reader sees all 20000 rows.
    EXPECT_EQ(20000, reader->executeInt64("SELECT COUNT(*) FROM [items]"));
}

TEST_F(DatabaseManagerTest, QueuedDatabaseTasksRunOnceAndLogFailures) {
    writeFile("db/server.db.sql", "CREATE TABLE IF NOT EXISTS [downloads] (downloadId INTEGER PRIMARY KEY, userId)\n\n"
                                  "INSERT INTO [downloads] (userId) VALUES (1)\n\nINSERT INTO [downloads] (userId) VALUES (2)");
    // The tasks and the ScopedConnection below get no manager passed in, so this test sets up the
    // singleton.
    DatabaseManager::createInstance()->addDatabase("server", "db/server.db", false);
    ASSERT_TRUE(DatabaseManager::instance()->initialize());

    TaskRunner runner;
    ASSERT_TRUE(runner.start());
    // Binds 1 to the placeholder, deleting the row whose userId is 1.
    runner.add(std::make_unique<DatabaseTask>("server", "DELETE FROM [downloads] WHERE userId=?", ConnectionMode::kExclusive,
                                                std::vector<int64_t>{1}));
    runner.add(std::make_unique<DatabaseTask>("server", "DELETE FROM [missing] WHERE userId=1", ConnectionMode::kExclusive));
    // A task naming an unknown database adds no line to the log, as the exact comparison below
    // shows.
    runner.add(std::make_unique<DatabaseTask>("nosuchdatabase", "DELETE FROM [downloads]", ConnectionMode::kExclusive));
    // kRunDue lets the queued tasks run before the checks that follow.
    runner.stop(TaskRunner::StopMode::kRunDue);

    EXPECT_EQ(std::vector<std::string>{"WARNING DatabaseTask - Failed to execute query [no such table: missing]"},
              log_.lines());
    {
        ScopedConnection server("server", ConnectionMode::kExclusive);  // the tasks gave their exclusive lock back
        ASSERT_TRUE(server);
        // Only the row with userId 2 is left, and executeInt64 reads it from the first row.
        EXPECT_EQ(2, server->executeInt64("SELECT userId FROM [downloads]"));
    }
    DatabaseManager::destroyInstance();
}
