/*
 * Tests the sqlite3x wrapper: opening and closing a connection, preparing and running commands,
 * binding values, walking rows with a reader, and scoped transactions. Most tests use a fixture
 * that opens test.db in a fresh TempDir and creates table t. Errors are compared by their exact
 * text through errorOf. A command runs its statement and, through executeReader, hands the rows to
 * a reader. While that reader is open the command refuses bind, reset and clearBindings, and
 * closing or destroying the reader resets the command for its next run.
 */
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
    // Catches any std::exception, so std::out_of_range texts come back as well.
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
        // Each test gets its own file in its own TempDir, so tests share no rows.
        db_.open(dir_.file("test.db"));
        db_.executeNonQuery("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    }

    // Row count of t, used to see which writes stayed.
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
    // Each listed call, even constructing a command on it, throws "database is not open".
    for (const auto& [name, action] : cases) EXPECT_EQ("database is not open", errorOf(action)) << name;

    // close on a connection that was never opened throws nothing.
    EXPECT_EQ("", errorOf([&] { never.close(); }));
}

TEST(Sqlite3xConnection, OpenFailsInAMissingFolderAndCloseMakesItUnusable) {
    TempDir dir;
    connection db;
    EXPECT_EQ("unable to open database", errorOf([&] { db.open(dir.file("missing/test.db")); }));
    // A failed open leaves the connection closed, and the next open on it succeeds.
    EXPECT_FALSE(db.isOpen());

    db.open(dir.file("test.db"));
    EXPECT_EQ(1, db.executeInt64("SELECT 1"));
    db.close();
    EXPECT_EQ("database is not open", errorOf([&] { db.executeInt64("SELECT 1"); }));
}

TEST_F(Sqlite3xTest, ErrorTextsOfCommandsAndReaders) {
    // A query that returns no row makes the single-value calls throw "nothing to read".
    EXPECT_EQ("nothing to read", errorOf([&] { db_.executeInt64("SELECT id FROM t"); }));
    EXPECT_EQ("nothing to read", errorOf([&] { db_.executeString16("SELECT name FROM t"); }));
    EXPECT_EQ("no such table: missing", errorOf([&] { db_.executeNonQuery("SELECT * FROM missing"); }));
    EXPECT_EQ("no such table: missing", errorOf([&] { db_.executeNonQuery(u"SELECT * FROM missing"); }));

    command query(db_, "SELECT id, name FROM t");
    reader rows = query.executeReader();
    // Index 2 is past the two columns and -1 is below zero; both throw std::out_of_range, checked
    // before any row is read.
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
    // Once closed, each listed reader call throws "reader is closed".
    for (const auto& [name, action] : closed) EXPECT_EQ("reader is closed", errorOf(action)) << name;
}

TEST_F(Sqlite3xTest, FailedStepReportsTheLibraryMessageAndLeavesTheCommandReusable) {
    db_.executeNonQuery("INSERT INTO t VALUES (1, 'one')");
    command insert(db_, "INSERT INTO t VALUES (2, 'two')");
    insert.executeNonQuery();
    // The second run of the same insert hits the primary key, and the message is the library's
    // own.
    EXPECT_EQ("UNIQUE constraint failed: t.id", errorOf([&] { insert.executeNonQuery(); }));

    db_.executeNonQuery("DELETE FROM t WHERE id=2");
    // After the failure the same command runs again once the conflicting row is gone, leaving the
    // rows with ids 1 and 2.
    insert.executeNonQuery();
    EXPECT_EQ(2, rows());
}

TEST_F(Sqlite3xTest, OnlyTheFirstStatementOfATextRuns) {
    db_.executeNonQuery("INSERT INTO t (name) VALUES ('a'); INSERT INTO t (name) VALUES ('b')");
    db_.executeNonQuery(u"INSERT INTO t (name) VALUES ('c'); DROP TABLE t");
    command(db_, std::string("INSERT INTO t (name) VALUES ('d');DELETE FROM t")).executeNonQuery();
    // Three rows, a, c and d: the second statement of each text, DROP TABLE and DELETE included,
    // never runs.
    EXPECT_EQ(3, rows());
    // A text without any statement runs nothing and is no error.
    db_.executeNonQuery("  -- nothing here\n");
}

TEST_F(Sqlite3xTest, ReaderWalksRowsAndClosingResetsTheCommand) {
    db_.executeNonQuery("INSERT INTO t VALUES (7, 'seven')");
    // getInsertId gives the rowid of the last insert, here the explicit ids 7 and 8.
    EXPECT_EQ(7, db_.getInsertId());
    db_.executeNonQuery("INSERT INTO t VALUES (8, 'eight')");
    EXPECT_EQ(8, db_.getInsertId());

    command query(db_, "SELECT id, name AS label FROM t ORDER BY id");
    EXPECT_EQ(2, query.getColumnCount());
    // The first reader closes at the end of its scope and resets the command, so the second pass
    // reads from row one again.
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
    // executeInt64 reads the first row, 7, so the abandoned reader reset the command when
    // destroyed.
    EXPECT_EQ(7, query.executeInt64());
}

TEST_F(Sqlite3xTest, TextKeepsZeroBytesAndConvertsBetweenUtf8AndUtf16) {
    db_.executeNonQuery("INSERT INTO t VALUES (1, CAST(x'610062' AS TEXT))");
    command query(db_, "SELECT name FROM t WHERE id=1");
    reader rows = query.executeReader();
    ASSERT_TRUE(rows.read());
    // Both getters keep all three bytes, so a zero byte does not cut the text short.
    EXPECT_EQ(std::string("a\0b", 3), rows.getString(0));
    EXPECT_EQ(std::u16string(u"a\0b", 3), rows.getString16(0));
    rows.close();

    // Narrow SQL is UTF-8, wide SQL UTF-16; both land as the same text.
    db_.executeNonQuery("INSERT INTO t VALUES (2, 'M\xC3\xBCsik \xE2\x82\xAC')");
    db_.executeNonQuery(u"INSERT INTO t VALUES (3, 'M\u00FCsik \u20AC')");
    EXPECT_EQ(u"M\u00FCsik \u20AC", db_.executeString16("SELECT name FROM t WHERE id=2"));
    EXPECT_EQ("M\xC3\xBCsik \xE2\x82\xAC", db_.executeString("SELECT name FROM t WHERE id=3"));
    // The text inserted through narrow SQL and the one through wide SQL are stored as equal
    // values.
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
        // After commit the transaction is inactive, so its destructor does nothing more.
        EXPECT_FALSE(work.isActive());
    }
    EXPECT_EQ(1, rows());

    {
        transaction work(db_);
        db_.executeNonQuery("INSERT INTO t (name) VALUES ('undone')");
        work.rollback();
        // After rollback this insert runs outside any transaction and stays, making two rows with
        // "kept".
        db_.executeNonQuery("INSERT INTO t (name) VALUES ('after the rollback')");
    }
    EXPECT_EQ(2, rows());

    // An error leaving the scope still rolls back.
    EXPECT_EQ("boom", errorOf([&] {
                  transaction work(db_);
                  db_.executeNonQuery("INSERT INTO t (name) VALUES ('thrown away')");
                  // The thrown error unwinds through the transaction's destructor, which rolls
                  // back the insert.
                  throw database_error("boom");
              }));
    EXPECT_EQ(2, rows());

    // Built with false, the transaction is not active.
    transaction idle(db_, false);
    EXPECT_FALSE(idle.isActive());
}

// Bound values go in byte for byte, whatever they hold, and never become part of the statement.
TEST_F(Sqlite3xTest, BoundValuesOfEveryTypeRoundTripByIndexAndByName) {
    db_.executeNonQuery("CREATE TABLE v (k INTEGER, i INTEGER, r REAL, s TEXT, b BLOB)");
    // Five parameters in four prefix styles; parameterIndex takes the name with its prefix, and
    // :big is second.
    command insert(db_, "INSERT INTO v VALUES (?1, :big, @real, $text, ?5)");
    EXPECT_EQ(5, insert.getParameterCount());
    EXPECT_EQ(2, insert.parameterIndex(":big"));

    // Holds a zero byte, bytes that are not UTF-8, a quote and SQL text; bound, all of it is
    // stored as data.
    const std::string awkward = std::string("it's 100%") + '\0' + " \xFF\xFE '); DROP TABLE t; --";
    const unsigned char bytes[] = {0, 1, 0, 255};
    insert.bind(1, 1).bind(":big", int64_t{1} << 40).bind("@real", 2.5).bind("$text", awkward).bindBlob(5, bytes, 4);
    insert.executeNonQuery();
    // The bindings of the first run stay until replaced.
    insert.bind(1, 2).bind(":big", nullptr).bind("$text", std::string()).bindBlob(5, nullptr, 0);
    insert.executeNonQuery();
    // The second bind to parameter 4 replaces the first, and bindNull leaves column b NULL.
    insert.bind(1, 3).bind(4, static_cast<const char*>(nullptr)).bind(4, u"M\u00FCsik").bindNull(5);
    insert.executeNonQuery();
    // After clearBindings, row four has NULL in each checked column.
    insert.clearBindings();
    insert.executeNonQuery();

    command query(db_, "SELECT k, typeof(i), i, typeof(r), r, typeof(s), s, typeof(b), b FROM v ORDER BY rowid");
    reader got = query.executeReader();
    ASSERT_TRUE(got.read());
    EXPECT_EQ(int64_t{1} << 40, got.getInt64(2));
    EXPECT_EQ(2.5, got.getDouble(4));
    EXPECT_EQ(awkward, got.getString(6));
    EXPECT_EQ((std::vector<unsigned char>{0, 1, 0, 255}), got.getBlob(8));
    EXPECT_EQ("blob", got.getString(7));
    ASSERT_TRUE(got.read());
    EXPECT_EQ("null", got.getString(1));
    EXPECT_EQ(2.5, got.getDouble(4)) << "kept from the first run";
    EXPECT_EQ("text", got.getString(5)) << "an empty text is not NULL";
    EXPECT_EQ("", got.getString(6));
    EXPECT_EQ("blob", got.getString(7)) << "an empty blob is not NULL";
    ASSERT_TRUE(got.read());
    EXPECT_EQ("M\xC3\xBCsik", got.getString(6));
    EXPECT_EQ("null", got.getString(7));
    ASSERT_TRUE(got.read());
    for (int column : {1, 3, 5, 7}) EXPECT_EQ("null", got.getString(column)) << "cleared, column " << column;
    EXPECT_FALSE(got.read());
    got.close();
    // t still has zero rows: the SQL inside awkward never ran.
    EXPECT_EQ(0, rows());  // the table named in the text is still there, and untouched
}

TEST_F(Sqlite3xTest, APreparedQueryRunsAgainWithNewValues) {
    db_.executeNonQuery("INSERT INTO t VALUES (1, 'one')");
    db_.executeNonQuery("INSERT INTO t VALUES (2, 'two')");
    command query(db_, "SELECT name FROM t WHERE id=?");
    // Each execute after a new bind runs the statement afresh with that value.
    EXPECT_EQ("one", query.bind(1, 1).executeString());
    EXPECT_EQ("two", query.bind(1, 2).executeString());
    // No row has id 3, so there is nothing to read.
    EXPECT_EQ("nothing to read", errorOf([&] { query.bind(1, 3).executeString(); }));

    // Left part-way, a run starts again from its first row after reset.
    command all(db_, "SELECT id FROM t ORDER BY id");
    {
        reader rows = all.executeReader();
        ASSERT_TRUE(rows.read());
        ASSERT_TRUE(rows.read());
    }
    all.reset();
    // After reset the next run starts again and its first row gives 1.
    EXPECT_EQ(1, all.executeInt64());
}

TEST_F(Sqlite3xTest, AReusedStatementStartsAfreshForEachCommand) {
    db_.executeNonQuery("INSERT INTO t (name) VALUES ('a'), ('b')");
    const std::string sql = "SELECT name FROM t WHERE id=? OR name=?";
    {
        command first(db_, sql, command::Reuse::kYes);
        first.bind(1, 1);
        reader rows = first.executeReader();  // left open: the next command still starts at row one
        ASSERT_TRUE(rows.read());
        // The same text while the first is alive gets a statement of its own.
        command nested(db_, sql, command::Reuse::kYes);
        EXPECT_EQ("b", nested.bind(1, 2).executeString());
    }
    command again(db_, sql, command::Reuse::kYes);
    // Bindings of an earlier command do not carry over: both parameters are NULL and match no row.
    EXPECT_EQ("nothing to read", errorOf([&] { again.executeString(); }));  // no bindings left over
    EXPECT_EQ("a", again.bind(2, "a").executeString());
    // A schema change in between recompiles the kept statement.
    db_.executeNonQuery("ALTER TABLE t ADD COLUMN extra TEXT");
    command afterChange(db_, sql, command::Reuse::kYes);
    // After ALTER TABLE, a command reusing the same text still returns the right row.
    EXPECT_EQ("b", afterChange.bind(1, 2).executeString());
}

TEST_F(Sqlite3xTest, BindingErrors) {
    command insert(db_, "INSERT INTO t (id, name) VALUES (?, :name)");
    command nothing(db_, "-- no statement");
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"column index out of range", [&] { insert.bind(0, 1); }},
        {"column index out of range", [&] { insert.bind(3, "x"); }},
        {"column index out of range", [&] { nothing.bind(1, 1); }},
        {"no such parameter: :other", [&] { insert.bind(":other", 1); }},
        {"no such parameter: name", [&] { insert.bind("name", 1); }},
    };
    for (const auto& [expected, action] : cases) EXPECT_EQ(expected, errorOf(action));

    command query(db_, "SELECT id FROM t WHERE id>?");
    reader rows = query.executeReader();
    // While the reader is open, bind, reset and clearBindings throw "reader is open".
    EXPECT_EQ("reader is open", errorOf([&] { query.bind(1, 1); }));
    EXPECT_EQ("reader is open", errorOf([&] { query.reset(); }));
    EXPECT_EQ("reader is open", errorOf([&] { query.clearBindings(); }));
    rows.close();
    // After close, binding works again.
    EXPECT_EQ("", errorOf([&] { query.bind(1, 1); }));
}
