/*
 * Tests the statistics manager, which takes per-user downloads, keeps them pending, and writes
 * them on save() as one row per user and UTC day in the downloads table. getTotals() reports
 * today, week, month and total sums measured against local period boundaries, and reads from the
 * database the first time a user is asked for. The fixture points the manager's clock at clock_
 * through setClockForTesting, so each test moves time by assigning clock_. The tests also cover a
 * removed user's rows and pending transfers, unknown users, a manager with no database, and a
 * table that is gone.
 */
#include "media/StatisticsManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "core/TaskRunner.h"
#include "db/DatabaseManager.h"
#include "security/UserManager.h"
#include "support/TestHome.h"

namespace {

// Seconds of a UTC calendar time.
int64_t utc(int year, int month, int day, int hour) {
    // timegm reads the fields as UTC, and the value-initialised tm leaves minutes and seconds at
    // 0. tm_year counts from 1900 and tm_mon from 0, so utc(2030, 3, 10, 23) sets 130 and 2.
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    return timegm(&time);
}

class StatisticsManagerTest : public ::testing::Test {
protected:
    StatisticsManagerTest() {
        StatisticsManager::createInstance();
        // The lambda reads clock_ on every call rather than copying it, so a test moves the
        // manager's time simply by assigning clock_.
        setClockForTesting([this] { return clock_; });
    }
    // Clears the clock so that no lambda holding this fixture's this pointer outlives the fixture.
    ~StatisticsManagerTest() override { setClockForTesting({}); }

    StatisticsManager& statistics() { return *StatisticsManager::instance(); }

    User addUser(const std::string& name) {
        User user;
        user.setName(name);
        EXPECT_TRUE(UserManager::instance()->addUser(user));
        return user;
    }

    void download(const User& user, int64_t size, int64_t time) {
        Download transfer;
        transfer.timeStamp = time;
        transfer.size = size;
        transfer.userId = user.dbId();
        statistics().addDownload(transfer);
    }

    int64_t scalar(const std::string& sql) { return home_.serverScalar(sql); }

    // As a member, home_ is constructed before the constructor body runs, so the test home already
    // exists when the manager instance is created.
    TestHome home_;
    int64_t clock_ = localSeconds(2030, 3, 13, 12);  // a Wednesday
};

TEST_F(StatisticsManagerTest, MergesTransfersOfOneUtcDayIntoOneRow) {
    const User alice = addUser("alice");
    const User bob = addUser("bob");
    // The clock is set after every transfer below; rows are split by each transfer's own
    // timestamp, not by the clock.
    clock_ = utc(2030, 3, 11, 12);
    download(alice, 100, utc(2030, 3, 10, 10));
    download(alice, 50, utc(2030, 3, 10, 23));
    download(bob, 5, utc(2030, 3, 10, 11));
    // Exactly 00:00 UTC on the 11th opens the new day, and the firstDay filter (timeStamp < that
    // second) leaves it out, which gives alice two rows.
    download(alice, 7, utc(2030, 3, 11, 0));
    // pendingCount counts each transfer; transfers are merged only when saved.
    EXPECT_EQ(4u, statistics().pendingCount());
    ASSERT_EQ(0, statistics().save());
    EXPECT_EQ(0u, statistics().pendingCount());

    const std::string rows = "SELECT COUNT(*) FROM [downloads] WHERE userId=";
    EXPECT_EQ(2, scalar(rows + toString(alice.dbId())));
    EXPECT_EQ(1, scalar(rows + toString(bob.dbId())));
    const std::string firstDay = " FROM [downloads] WHERE userId=" + toString(alice.dbId()) + " AND timeStamp<" +
                                 toString(utc(2030, 3, 11, 0));
    // 100 + 50 gives files 2 and size 150; the merged row keeps the latest timestamp, 23:00.
    EXPECT_EQ(2, scalar("SELECT files" + firstDay));
    EXPECT_EQ(150, scalar("SELECT size" + firstDay));
    EXPECT_EQ(utc(2030, 3, 10, 23), scalar("SELECT timeStamp" + firstDay));

    // A later save adds to the day's row.
    download(alice, 3, utc(2030, 3, 11, 8));
    // This 3 joins the 7 already saved for the 11th, so the row now reads files 2 and size 10
    // instead of a new row being added.
    ASSERT_EQ(0, statistics().save());
    const std::string secondDay = " FROM [downloads] WHERE userId=" + toString(alice.dbId()) + " AND timeStamp>=" +
                                  toString(utc(2030, 3, 11, 0));
    EXPECT_EQ(2, scalar("SELECT files" + secondDay));
    EXPECT_EQ(10, scalar("SELECT size" + secondDay));

    // Nothing pending: an empty transaction, still 0.
    ASSERT_EQ(0, statistics().save());
    // Two rows for alice plus one for bob; the empty save adds none.
    EXPECT_EQ(3, scalar("SELECT COUNT(*) FROM [downloads]"));
}

TEST_F(StatisticsManagerTest, PeriodsEndAtLocalMidnightWeekMonthAndYear) {
    struct Case {
        const char* what;
        int64_t start;
        int64_t later;
        bool keepsToday;
        bool keepsWeek;
        bool keepsMonth;
    };
    // 13 March 2030 is a Wednesday. Saturday the 16th to Sunday the 17th ends the week, so weeks
    // begin on Sunday here. 30 April (Tuesday) to 1 May (Wednesday) keeps the week, while 31
    // December (Tuesday) to 1 January (Wednesday) still loses it, so a new year ends the week as
    // well.
    const Case cases[] = {
        {"same day", localSeconds(2030, 3, 13, 9), localSeconds(2030, 3, 13, 23, 59), true, true, true},
        {"past midnight", localSeconds(2030, 3, 13, 23, 59), localSeconds(2030, 3, 14, 0, 1), false, true, true},
        {"Saturday to Sunday", localSeconds(2030, 3, 16, 12), localSeconds(2030, 3, 17, 12), false, false, true},
        {"into May", localSeconds(2030, 4, 30, 12), localSeconds(2030, 5, 1, 12), false, true, false},
        {"into the new year", localSeconds(2030, 12, 31, 12), localSeconds(2031, 1, 1, 12), false, false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A fresh user for each case keeps one case's transfer out of the next case's totals.
        const User user = addUser("user" + toString(index++));
        clock_ = c.start;
        download(user, 10, c.start);
        DownloadTotals totals = statistics().getTotals(user);
        EXPECT_EQ(10, totals.todayBytes) << c.what;
        EXPECT_EQ(1, totals.todayFiles) << c.what;

        clock_ = c.later;
        totals = statistics().getTotals(user);
        EXPECT_EQ(c.keepsToday ? 10 : 0, totals.todayBytes) << c.what;
        EXPECT_EQ(c.keepsToday ? 1 : 0, totals.todayFiles) << c.what;
        EXPECT_EQ(c.keepsWeek ? 10 : 0, totals.weekBytes) << c.what;
        EXPECT_EQ(c.keepsMonth ? 10 : 0, totals.monthBytes) << c.what;
        EXPECT_EQ(10, totals.totalBytes) << c.what;
        EXPECT_EQ(1, totals.totalFiles) << c.what;
        // lastCheck follows the clock of the latest getTotals call.
        EXPECT_EQ(c.later, totals.lastCheck) << c.what;
    }
}

TEST_F(StatisticsManagerTest, ATransferAfterMidnightIsNotLostWithYesterday) {
    const User user = addUser("night");
    clock_ = localSeconds(2030, 3, 13, 23, 50);
    download(user, 10, clock_);
    ASSERT_EQ(10, statistics().getTotals(user).todayBytes);
    clock_ = localSeconds(2030, 3, 14, 0, 10);
    download(user, 4, clock_);
    // The new day starts from the 4 bytes alone, while the week keeps both transfers: 10 + 4 = 14.
    EXPECT_EQ(4, statistics().getTotals(user).todayBytes);
    EXPECT_EQ(14, statistics().getTotals(user).weekBytes);
}

TEST_F(StatisticsManagerTest, ReadsTotalsFromTheDatabaseOnFirstUse) {
    const User user = addUser("alice");
    const std::string id = toString(user.dbId());
    const auto row = [&](int files, int size, int64_t time) {
        home_.serverExecute("INSERT INTO [downloads] (userId,files,size,timeStamp) VALUES (" + id + "," +
                            toString(files) + "," + toString(size) + "," + toString(time) + ")");
    };
    row(2, 100, localSeconds(2030, 3, 13, 9));   // today
    row(1, 10, localSeconds(2030, 3, 11, 9));    // Monday of this week
    row(1, 1, localSeconds(2030, 3, 2, 9));      // earlier this month
    row(5, 1000, localSeconds(2029, 3, 13, 9));  // last year

    // With the clock at Wednesday 13 March 12:00: today is 100 bytes and 2 files; Monday adds 10
    // for a week of 110 and 3; 2 March, the previous Saturday, counts only in the month, giving
    // 111 and 4; last year counts only in the total, giving 1111 and 9.
    const DownloadTotals totals = statistics().getTotals(user);
    EXPECT_EQ(user.dbId(), totals.userId);
    EXPECT_EQ(100, totals.todayBytes);
    EXPECT_EQ(2, totals.todayFiles);
    EXPECT_EQ(110, totals.weekBytes);
    EXPECT_EQ(3, totals.weekFiles);
    EXPECT_EQ(111, totals.monthBytes);
    EXPECT_EQ(4, totals.monthFiles);
    EXPECT_EQ(1111, totals.totalBytes);
    EXPECT_EQ(9, totals.totalFiles);
}

TEST_F(StatisticsManagerTest, RemovedUserLosesPendingTransfersAndRows) {
    const User alice = addUser("alice");
    const User bob = addUser("bob");
    // Saved rows: alice 10, bob 20. The two transfers after the save stay pending.
    download(alice, 10, clock_);
    download(bob, 20, clock_);
    ASSERT_EQ(0, statistics().save());
    download(alice, 30, clock_);
    download(bob, 40, clock_);

    // Removing a user deletes the user's rows from a task, so a runner has to be started; the loop
    // below polls for at most 500 × 10 ms.
    TaskRunner::createInstance();
    ASSERT_TRUE(TaskRunner::instance()->start());
    ASSERT_TRUE(UserManager::instance()->removeUser(alice));
    // alice's pending transfer is dropped at once, and only bob's 40 is left.
    EXPECT_EQ(1u, statistics().pendingCount());

    const std::string aliceRows = "SELECT COUNT(*) FROM [downloads] WHERE userId=" + toString(alice.dbId());
    bool deleted = false;
    for (int i = 0; i < 500 && !deleted; ++i) {
        deleted = scalar(aliceRows) == 0;
        if (!deleted) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(deleted);
    TaskRunner::instance()->stop(TaskRunner::StopMode::kRunDue);
    TaskRunner::destroyInstance();

    download(bob, 5, clock_);  // joins bob's waiting transfers of the day
    EXPECT_EQ(2u, statistics().pendingCount());
    ASSERT_EQ(0, statistics().save());
    EXPECT_EQ(0, scalar(aliceRows));
    // bob's day row sums 20 + 40 + 5 = 65 bytes over 3 files.
    EXPECT_EQ(65, scalar("SELECT size FROM [downloads] WHERE userId=" + toString(bob.dbId())));
    EXPECT_EQ(3, scalar("SELECT files FROM [downloads] WHERE userId=" + toString(bob.dbId())));
    EXPECT_EQ(0, statistics().getTotals(alice).totalBytes);
}

TEST_F(StatisticsManagerTest, IgnoresUnknownUsersAndKeepsTransfersWithoutTheDatabase) {
    Download stranger;
    stranger.userId = 999;
    stranger.size = 5;
    // No user has id 999, so the transfer is not kept at all.
    statistics().addDownload(stranger);
    EXPECT_EQ(0u, statistics().pendingCount());

    const User alice = addUser("alice");
    download(alice, 10, clock_);
    DatabaseManager::destroyInstance();
    DatabaseManager::createInstance();  // knows no database
    // With no database, save still returns 0 and keeps the transfer pending, and the totals below
    // come from memory.
    EXPECT_EQ(0, statistics().save());
    EXPECT_EQ(1u, statistics().pendingCount());
    EXPECT_EQ(10, statistics().getTotals(alice).todayBytes);
}

TEST_F(StatisticsManagerTest, ReportsATransferThatCannotBeSaved) {
    const User alice = addUser("alice");
    download(alice, 10, clock_);
    home_.serverExecute("DROP TABLE [downloads]");
    // save returns 0 although the write fails; the failure shows only as the logged warning, and
    // the transfer is dropped.
    EXPECT_EQ(0, statistics().save());
    EXPECT_TRUE(home_.logged(kLogWarning, "StatisticsManager",
                             "Could not save download statistics [no such table: downloads]"))
        << ::testing::PrintToString(home_.entries("StatisticsManager"));
    // The transfer is given up; the others would have been saved.
    EXPECT_EQ(0u, statistics().pendingCount());

    // Reading fails the same way for a user not cached yet.
    const User bob = addUser("bob");
    // bob is not cached, so his totals must be read, and that read fails: totalBytes stays 0 and a
    // warning names him.
    EXPECT_EQ(0, statistics().getTotals(bob).totalBytes);
    EXPECT_TRUE(home_.logged(kLogWarning, "StatisticsManager",
                             "Could not get download statistics for user 'bob' [no such table: downloads]"));
}

}  // namespace
