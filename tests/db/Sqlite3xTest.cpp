#include "db/Sqlite3x.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/TempDir.h"

using sqlite3x::command;
using sqlite3x::connection;
using sqlite3x::database_error;
using sqlite3x::reader;
using sqlite3x::transaction;

namespace {

// The text of the error `action` raises, or "" when it raises none.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class Sqlite3xTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_.open(dir_.file("test.db"));
        db_.executeNonQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    }

    int64_t rows() { return db_.executeInt64("SELECT COUNT(*) FROM t"); }

    TempDir dir_;
    connection db_;
};

}  // namespace

TEST(Sqlite3xConnection, EveryOperationButOpenAndCloseNeedsAnOpenDatabase) {
    connection never;
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"setBusyTimeout", [&] { never.setBusyTimeout(10); }},
        {"getInsertId", [&] { never.getInsertId(); }},
        {"getChanges", [&] { never.getChanges(); }},
        {"executeNonQuery narrow", [&] { never.executeNonQuery("SELECT 1"); }},
        {"executeNonQuery string", [&] { never.executeNonQuery(std::string("SELECT 1")); }},
        {"executeNonQuery wide", [&] { never.executeNonQuery(u"SELECT 1"); }},
        {"executeInt64", [&] { never.executeInt64("SELECT 1"); }},
        {"executeString16", [&] { never.executeString16("SELECT 1"); }},
        {"command", [&] { command(never, "SELECT 1"); }},
    };
    for (const auto& [name, action] : cases) EXPECT_EQ("database is not open", errorOf(action)) << name;

    EXPECT_EQ("", errorOf([&] { never.close(); }));
}

TEST(Sqlite3xConnection, OpenFailsInAMissingFolderAndCloseMakesItUnusable) {
    TempDir dir;
    connection db;
    EXPECT_EQ("unable to open database", errorOf([&] { db.open(dir.file("missing/test.db")); }));
    EXPECT_FALSE(db.isOpen());

    db.open(dir.file("test.db"));
    EXPECT_EQ(1, db.executeInt64("SELECT 1"));
    db.close();
    EXPECT_EQ("database is not open", errorOf([&] { db.executeInt64("SELECT 1"); }));
}

TEST_F(Sqlite3xTest, ErrorTextsOfCommandsAndReaders) {
    EXPECT_EQ("nothing to read", errorOf([&] { db_.executeInt64("SELECT id FROM t"); }));
    EXPECT_EQ("nothing to read", errorOf([&] { db_.executeString16("SELECT name FROM t"); }));
    EXPECT_EQ("no such table: missing", errorOf([&] { db_.executeNonQuery("SELECT * FROM missing"); }));
    EXPECT_EQ("no such table: missing", errorOf([&] { db_.executeNonQuery(u"SELECT * FROM missing"); }));

    command query(db_, "SELECT id, name FROM t");
    reader rows = query.executeReader();
    for (int index : {2, -1}) {
        try {
            rows.getInt64(index);
            ADD_FAILURE() << "no error for column " << index;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ("index out of range", e.what());
        }
    }

    rows.close();
    rows.close();  // a second close does nothing
    const std::vector<std::pair<const char*, std::function<void()>>> closed = {
        {"read", [&] { rows.read(); }},
        {"getColumnCount", [&] { rows.getColumnCount(); }},
        {"getInt64", [&] { rows.getInt64(0); }},
        {"getString", [&] { rows.getString(1); }},
        {"getString16", [&] { rows.getString16(1); }},
        {"getColumnName", [&] { rows.getColumnName(0); }},
    };
    for (const auto& [name, action] : closed) EXPECT_EQ("reader is closed", errorOf(action)) << name;
}

TEST_F(Sqlite3xTest, FailedStepReportsTheLibraryMessageAndLeavesTheCommandReusable) {
    db_.executeNonQuery("INSERT INTO t VALUES (1, 'one')");
    command insert(db_, "INSERT INTO t VALUES (2, 'two')");
    insert.executeNonQuery();
    EXPECT_EQ("UNIQUE constraint failed: t.id", errorOf([&] { insert.executeNonQuery(); }));

    db_.executeNonQuery("DELETE FROM t WHERE id=2");
    insert.executeNonQuery();
    EXPECT_EQ(2, rows());
}

TEST_F(Sqlite3xTest, OnlyTheFirstStatementOfATextRuns) {
    db_.executeNonQuery("INSERT INTO t (name) VALUES ('a'); INSERT INTO t (name) VALUES ('b')");
    db_.executeNonQuery(u"INSERT INTO t (name) VALUES ('c'); DROP TABLE t");
    command(db_, std::string("INSERT INTO t (name) VALUES ('d');DELETE FROM t")).executeNonQuery();
    EXPECT_EQ(3, rows());
    // A text without any statement runs nothing and is no error.
    db_.executeNonQuery("  -- nothing here\n");
}

TEST_F(Sqlite3xTest, ReaderWalksRowsAndClosingResetsTheCommand) {
    db_.executeNonQuery("INSERT INTO t VALUES (7, 'seven')");
    EXPECT_EQ(7, db_.getInsertId());
    db_.executeNonQuery("INSERT INTO t VALUES (8, 'eight')");
    EXPECT_EQ(8, db_.getInsertId());

    command query(db_, "SELECT id, name AS label FROM t ORDER BY id");
    EXPECT_EQ(2, query.getColumnCount());
    for (int pass = 0; pass < 2; ++pass) {
        reader rows = query.executeReader();
        EXPECT_EQ(2, rows.getColumnCount());
        EXPECT_EQ("label", rows.getColumnName(1));
        std::vector<std::string> seen;
        while (rows.read()) seen.push_back(std::to_string(rows.getInt64(0)) + rows.getString(1));
        EXPECT_EQ((std::vector<std::string>{"7seven", "8eight"}), seen) << "pass " << pass;
    }
    // A reader abandoned after its first row also resets the command when it goes.
    {
        reader rows = query.executeReader();
        ASSERT_TRUE(rows.read());
    }
    EXPECT_EQ(7, query.executeInt64());
}

TEST_F(Sqlite3xTest, TextKeepsZeroBytesAndConvertsBetweenUtf8AndUtf16) {
    db_.executeNonQuery("INSERT INTO t VALUES (1, CAST(x'610062' AS TEXT))");
    command query(db_, "SELECT name FROM t WHERE id=1");
    reader rows = query.executeReader();
    ASSERT_TRUE(rows.read());
    EXPECT_EQ(std::string("a\0b", 3), rows.getString(0));
    EXPECT_EQ(std::u16string(u"a\0b", 3), rows.getString16(0));
    rows.close();

    // Narrow SQL is UTF-8, wide SQL UTF-16; both land as the same text.
    db_.executeNonQuery("INSERT INTO t VALUES (2, 'M\xC3\xBCsik \xE2\x82\xAC')");
    db_.executeNonQuery(u"INSERT INTO t VALUES (3, 'M\u00FCsik \u20AC')");
    EXPECT_EQ(u"M\u00FCsik \u20AC", db_.executeString16("SELECT name FROM t WHERE id=2"));
    EXPECT_EQ("M\xC3\xBCsik \xE2\x82\xAC", db_.executeString("SELECT name FROM t WHERE id=3"));
    EXPECT_EQ(1, db_.executeInt64("SELECT COUNT(DISTINCT name) FROM t WHERE id IN (2,3)"));
}

TEST_F(Sqlite3xTest, TransactionRollsBackUnlessCommitted) {
    {
        transaction work(db_);
        EXPECT_TRUE(work.isActive());
        db_.executeNonQuery("INSERT INTO t (name) VALUES ('dropped')");
    }
    EXPECT_EQ(0, rows());

    {
        transaction work(db_);
        db_.executeNonQuery("INSERT INTO t (name) VALUES ('kept')");
        work.commit();
        EXPECT_FALSE(work.isActive());
    }
    EXPECT_EQ(1, rows());

    {
        transaction work(db_);
        db_.executeNonQuery("INSERT INTO t (name) VALUES ('undone')");
        work.rollback();
        db_.executeNonQuery("INSERT INTO t (name) VALUES ('after the rollback')");
    }
    EXPECT_EQ(2, rows());

    // An error leaving the scope still rolls back.
    EXPECT_EQ("boom", errorOf([&] {
                  transaction work(db_);
                  db_.executeNonQuery("INSERT INTO t (name) VALUES ('thrown away')");
                  throw database_error("boom");
              }));
    EXPECT_EQ(2, rows());

    transaction idle(db_, false);
    EXPECT_FALSE(idle.isActive());
}
