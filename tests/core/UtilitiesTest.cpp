/*
 * Table-driven tests for the core string, number, time and GUID helpers and for LockPool. parseInt
 * and parseInt64 return 0 for anything but a whole signed decimal that fits their range. urlDecode
 * turns plus into space and decodes percent escapes. The text conversions cover 16-bit wide
 * strings, a Latin-1 fallback for invalid UTF-8, MD5 and ASCII-only case folding. LockPool maps
 * each record address to one of a fixed set of recursive mutexes.
 */
#include "core/Utilities.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "core/LockPool.h"

TEST(Utilities, GuidsAreDistinctLowercaseVersionOne) {
    const Guid first = generateGuid();
    const Guid second = generateGuid();
    EXPECT_NE(first, second);
    for (const Guid& guid : {first, second}) {
        ASSERT_EQ(36u, guid.size()) << guid;
        for (size_t i = 0; i < guid.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ('-', guid[i]) << guid;
            } else {
                EXPECT_TRUE(std::isdigit(guid[i]) || (guid[i] >= 'a' && guid[i] <= 'f')) << guid;
            }
        }
        // Index 14 is the first digit of the third group, where '1' marks a version 1 GUID.
        EXPECT_EQ('1', guid[14]) << guid;
    }
}

TEST(Utilities, ParseIntAcceptsOnlyWholeDecimalNumbersInRange) {
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"+12", 12}, {"-7", -7}, {"007", 7}, {" 1", 0}, {"1 ", 0}, {"", 0}, {"abc", 0}, {"12a", 0},
        {"99999999999", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", 0},
        {"+", 0}, {"-", 0}, {"0x10", 0},
    };
    // Leading or trailing spaces, a bare sign, a hex prefix and values out of range all give 0,
    // the same as the text "0"; for example 2147483648, one past the largest int, yields 0.
    for (const auto& c : cases) EXPECT_EQ(c.expected, parseInt(c.text)) << '"' << c.text << '"';
    EXPECT_EQ(4294967296LL, parseInt64("4294967296"));
    EXPECT_EQ(0, parseInt64("9223372036854775808"));
}

TEST(Utilities, UrlDecodeTable) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"a+b%20c", "a b c"},
        {"abc%", "abc"},
        {"%41%4", "A"},
        {"%2B", "+"},
        {"%2b+", "+ "},
        {"%4z", std::string(1, '\x40')},
        {"%zz", std::string(1, '\0')},
        {"%e9", "\xe9"},
        {"plain", "plain"},
    };
    // An escape cut off at the end of the text is dropped, as in abc% and %41%4.
    for (const auto& c : cases) EXPECT_EQ(c.expected, urlDecode(c.text)) << '"' << c.text << '"';
}

TEST(Utilities, FormatStringGrowsPastItsFirstBuffer) {
    EXPECT_EQ("", formatString(nullptr));
    EXPECT_EQ("a-1-b", formatString("%s-%d-%s", "a", 1, "b"));
    const std::string longText(1000, 'x');
    // A 1001-character result checks that output longer than the first buffer comes back whole.
    EXPECT_EQ(longText + "!", formatString("%s!", longText.c_str()));
    EXPECT_EQ(std::string(255, 'y'), formatString("%s", std::string(255, 'y').c_str()));
}

TEST(Utilities, TextConversions) {
    EXPECT_FALSE(isTrueText("True"));
    EXPECT_FALSE(isTrueText("1"));
    EXPECT_TRUE(isTrueText("true"));
    EXPECT_STREQ("false", toBoolText(false));
    EXPECT_EQ("-42", toString(-42));
    EXPECT_EQ("9000000000", toString(9000000000LL));

    // Narrowing keeps only characters below 256; the euro sign is outside that range and becomes a
    // NUL byte, so the result is three bytes with a zero in the middle.
    EXPECT_EQ(std::string("a\0b", 3), wideToNarrow(u"a\u20acb"));
    EXPECT_EQ(std::u16string(1, char16_t(0xE9)), narrowToWide("\xe9"));

    EXPECT_EQ(u"caf\u00e9", utf8ToWide("caf\xc3\xa9"));
    EXPECT_EQ(u"caf\u00e9", utf8ToWide("caf\xe9"));  // not UTF-8: Latin-1
    // A four-byte UTF-8 sequence becomes a surrogate pair in the 16-bit string.
    EXPECT_EQ(std::u16string(u"\U0001F3B5"), utf8ToWide("\xf0\x9f\x8e\xb5"));
    EXPECT_EQ("caf\xc3\xa9", wideToUtf8(u"caf\u00e9"));
    // The one-pass narrowing agrees with the two steps it replaces.
    const std::vector<std::string> texts = {"caf\xc3\xa9", "caf\xe9", "\xf0\x9f\x8e\xb5 \xe2\x82\xac", "\xc3",
                                            std::string("a\0\xff", 3)};
    for (const std::string& text : texts) {
        // Invalid input, such as a lone lead byte or a raw 0xff, must narrow the same way by both
        // paths.
        EXPECT_EQ(wideToNarrow(utf8ToWide(text)), utf8ToNarrow(text)) << text;
    }

    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5Hex("abc"));

    // Only A-Z fold: bytes of other scripts stay as they are.
    EXPECT_EQ("abc\xc9", toLowerAscii("ABc\xc9"));
    EXPECT_TRUE(equalsIgnoringCase("Music", "mUSIC"));
    EXPECT_FALSE(equalsIgnoringCase("\xe9", "\xc9"));
    EXPECT_FALSE(equalsIgnoringCase("ab", "abc"));
}

TEST(Utilities, SlashSplitting) {
    EXPECT_EQ("b.txt", afterLastSlash("/a/b.txt"));
    EXPECT_EQ("/a", beforeLastSlash("/a/b.txt"));
    EXPECT_EQ("name", afterLastSlash("name"));
    EXPECT_EQ("", beforeLastSlash("name"));
}

TEST(Utilities, FormatTimeAndTestClock) {
    std::tm time{};
    time.tm_year = 110;
    time.tm_mon = 0;
    time.tm_mday = 15;
    time.tm_hour = 9;
    time.tm_min = 5;
    time.tm_sec = 3;
    EXPECT_EQ("2010-01-15 09:05:03", formatTime(time, "%Y-%m-%d %H:%M:%S"));

    // 4102444800 is past the signed 32-bit limit, so now must pass the hook's 64-bit value through
    // unchanged.
    setClockForTesting([] { return int64_t{4102444800}; });  // beyond 2038
    EXPECT_EQ(4102444800, now());
    setClockForTesting(nullptr);
    // With the hook cleared, now falls back to the real clock, which reads later than this fixed
    // lower bound.
    EXPECT_GT(now(), 1700000000);
}

TEST(LockPool, SpreadsRecordsOverItsMutexesAndAnEmptyPoolLocksNothing) {
    LockPool pool(5);
    int records[10];
    std::set<std::recursive_mutex*> used;
    // Ten distinct addresses should spread over more than one of the five mutexes, while repeated
    // calls for one address return the same mutex.
    for (int& record : records) used.insert(pool.lockFor(&record));
    EXPECT_GT(used.size(), 1u);
    EXPECT_EQ(pool.lockFor(&records[3]), pool.lockFor(&records[3]));

    LockPool empty(0);
    // A pool of zero mutexes has no lock to give, so lockFor returns null and PoolLock has to cope
    // with that.
    EXPECT_EQ(nullptr, empty.lockFor(&records[0]));
    PoolLock noLock(empty, &records[0]);  // must not crash
}
