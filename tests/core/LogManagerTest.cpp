/*
 * Tests LogManager writing to date-patterned files under a temporary home. The fixture sets a
 * pattern whose %y%m%d fields pick one file per local day, registers a recorder listener, and
 * clears the test clock afterwards. Each line is the level word, a tab, the bracketed local time,
 * the category, a spaced dash, the message and CRLF. Categories and messages are written as given,
 * even with dashes or newlines in them.
 */
#include "core/LogManager.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <vector>

#include "core/Utilities.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace {
class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_.setPath("logs/server-%y%m%d.log");
        log_.addListener(&recorder_);
    }
    // The clock hook is global, so it is reset here to keep a fixed time from leaking into other
    // tests.
    void TearDown() override { setClockForTesting(nullptr); }

    TempHome home_;
    LogManager log_;
    LogRecorder recorder_;
};
}  // namespace

TEST_F(LogManagerTest, WritesLevelWordTimeCategoryAndMessage) {
    setClockForTesting([] { return localSeconds(2010, 1, 15, 9, 5, 3); });
    log_.info("Core", "Initializing %s", "server");
    log_.warning("Odd - Category", "two\nlines - %d", 2);

    EXPECT_EQ(
        "INFO\t[2010-01-15 09:05:03] Core - Initializing server\r\n"
        "WARNING\t[2010-01-15 09:05:03] Odd - Category - two\nlines - 2\r\n",
        readFile("logs/server-100115.log"));
    const std::vector<LogEntry> entries = recorder_.entries();
    ASSERT_EQ(2u, entries.size());
    EXPECT_EQ(kLogWarning, entries[1].level);
    EXPECT_EQ("Odd - Category", entries[1].category);
}

TEST_F(LogManagerTest, StartsANewFileAtLocalMidnight) {
    int64_t clock = localSeconds(2010, 12, 31, 23, 59, 59);
    setClockForTesting([&clock] { return clock; });
    log_.info("Core", "last of the year");
    // Two seconds past 23:59:59 crosses local midnight into 2011-01-01, so the pattern yields
    // server-110101.log instead of server-101231.log.
    clock += 2;
    log_.info("Core", "first of the next");

    EXPECT_EQ("INFO\t[2010-12-31 23:59:59] Core - last of the year\r\n", readFile("logs/server-101231.log"));
    EXPECT_EQ("INFO\t[2011-01-01 00:00:01] Core - first of the next\r\n", readFile("logs/server-110101.log"));
}

TEST_F(LogManagerTest, DebugLinesOnlyWhenEnabled) {
    log_.debug("Core", "hidden");
    EXPECT_TRUE(recorder_.entries().empty());
    // Neither a listener entry nor today's file appears while debug is off, so a suppressed line
    // never opens a file.
    EXPECT_FALSE(boost::filesystem::exists("logs"  "/" + formatTime(localTime(now()), "server-%y%m%d.log")));

    log_.setDebug(true);
    log_.debug("Core", "shown");
    const std::vector<LogEntry> entries = recorder_.entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(kLogDebug, entries[0].level);
    EXPECT_NE(std::string::npos,
              readFile("logs/" + formatTime(localTime(now()), "server-%y%m%d.log")).find("DEBUG\t["));
}

TEST_F(LogManagerTest, WithoutAPathOnlyListenersHear) {
    // An empty path turns off file output: the logs folder stays empty, yet the recorder still
    // gets the entry.
    log_.setPath("");
    log_.info("Core", "nowhere");
    EXPECT_EQ(1u, recorder_.entries().size());
    EXPECT_TRUE(boost::filesystem::is_empty("logs"));
}

TEST_F(LogManagerTest, APatternWithoutDateFieldsAppendsToOneFile) {
    log_.setPath("logs/fixed.log");
    int64_t clock = localSeconds(2010, 1, 1, 12, 0, 0);
    setClockForTesting([&clock] { return clock; });
    log_.info("A", "one");
    // Three days later would switch files under a dated pattern; with no date fields both lines
    // land in fixed.log.
    clock += 86400 * 3;
    log_.info("A", "two");
    const std::string text = readFile("logs/fixed.log");
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));
}
