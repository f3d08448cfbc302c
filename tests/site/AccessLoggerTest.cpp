/*
 * Tests the access logger against a pinned clock. Each request becomes one CRLF-terminated line
 * holding the time, the address, the user guid or '-', the method, the uri, the query or '-', and
 * the status, with control bytes percent-escaped. The fixture pins the clock in SetUp and clears
 * it in TearDown, so the file name pattern and each line's timestamp can be predicted. TempDir
 * gives the tests a folder to write into. The tests also cover reopening after the file is moved
 * away or the date changes, and quiet failure when the folder is missing.
 */
#include "site/AccessLogger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/Utilities.h"
#include "support/TempDir.h"

namespace {
constexpr int64_t kNoon = 1700049600;  // 2023-11-15 12:00:00 UTC

class AccessLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The logger's clock returns kNoon, so the expected text below can be built from
        // localTime(kNoon) in whatever time zone the test runs.
        setClockForTesting([] { return kNoon; });
    }
    // Clears the pinned clock so it does not carry over into later tests.
    void TearDown() override { setClockForTesting(nullptr); }

    TempDir dir_;
};
}  // namespace

// A decoded uri may hold line breaks; written raw they would forge a second request in the log.
TEST_F(AccessLoggerTest, WritesOneLinePerRequestWithControlsEscaped) {
    // The pattern is expanded with time fields when a line is written, so the real file name
    // carries the date of kNoon.
    AccessLogger logger(dir_.file("access-%Y%m%d.log"));
    // Fields in order are remote address, user guid (empty, and written as '-'), method, uri,
    // query string and status.
    AccessLogEntry entry{"127.0.0.1", "", "GET", "/a\r\n127.0.0.1 - GET /forged", "x=1\n\x7f", 404};
    logger.log(entry);
    entry.userGuid = "0c7bc4e4-1dd2-11b2-8000-0123456789ab";
    entry.method = "POST";
    entry.uri = "/caf\xe9 latte.html";  // text above 0x7F and spaces stay as they are
    entry.queryString.clear();
    entry.status = 200;
    logger.log(entry);

    const std::string time = formatTime(localTime(kNoon), "%Y-%m-%d %H:%M:%S");
    const std::string file = dir_.file(formatTime(localTime(kNoon), "access-%Y%m%d.log"));
    // CR, LF and DEL become %0D, %0A and %7F, so the forged request stays inside the first line,
    // and every line ends in CRLF.
    EXPECT_EQ(time + " 127.0.0.1 - GET /a%0D%0A127.0.0.1 - GET /forged x=1%0A%7F 404\r\n" + time +
                  " 127.0.0.1 0c7bc4e4-1dd2-11b2-8000-0123456789ab POST /caf\xe9 latte.html - 200\r\n",
              readFile(file));
}

// The file stays open between lines, yet a file rotated aside or a new day starts a new file.
TEST_F(AccessLoggerTest, FollowsItsFileNameThroughRotationAndDays) {
    // The variable is static so the captureless lambda can read it, and moving it forward moves
    // the logger's clock.
    static int64_t clock = kNoon;
    setClockForTesting([] { return clock; });
    AccessLogger logger(dir_.file("access-%Y%m%d.log"));
    const std::string today = dir_.file(formatTime(localTime(kNoon), "access-%Y%m%d.log"));
    const AccessLogEntry entry{"127.0.0.1", "", "GET", "/", "", 200};
    const std::string line = formatTime(localTime(kNoon), "%Y-%m-%d %H:%M:%S") + " 127.0.0.1 - GET / - 200\r\n";

    logger.log(entry);
    // Moves the open file aside, so the next log must notice that its name no longer exists and
    // create a fresh file.
    ASSERT_EQ(0, std::rename(today.c_str(), (today + ".1").c_str()));
    clock = kNoon + 1;
    logger.log(entry);
    EXPECT_EQ(line, readFile(today + ".1"));
    // The moved file keeps only the first line, and the new file under today's name holds exactly
    // one.
    EXPECT_EQ(1u, readFile(today).size() / line.size());

    // One day later the pattern yields another name, so today's file must not grow.
    clock = kNoon + 86400;
    logger.log(entry);
    EXPECT_EQ(1u, readFile(today).size() / line.size());
    EXPECT_FALSE(readFile(dir_.file(formatTime(localTime(clock), "access-%Y%m%d.log"))).empty());
}

TEST_F(AccessLoggerTest, WritesNothingWhereNoFileCanBeOpened) {
    // Opening fails because the folder is missing, so log must return quietly and leave no file
    // behind.
    AccessLogger logger(dir_.file("no-such-folder/access.log"));
    logger.log({"127.0.0.1", "", "GET", "/", "", 200});
    EXPECT_EQ("", readFile(dir_.file("no-such-folder/access.log")));
}

TEST(AccessLogger, EscapesEveryControlCharacter) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    // The input is 32 control bytes plus DEL, '~', space and '%'. Every control byte becomes three
    // characters, while '~', space and '%' are copied as they are, giving 32*3 + 3 + 3 = 102
    // characters.
    const std::string escaped = AccessLogger::escapeControls(all + "\x7f~ %");
    EXPECT_EQ(0u, escaped.find("%00%01%02"));
    EXPECT_EQ("%1E%1F%7F~ %", escaped.substr(escaped.size() - 12));
    EXPECT_EQ(0x20u * 3 + 6, escaped.size());
}
