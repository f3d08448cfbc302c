/*
 * Tests LogOnThrottle's per-address failure counting, passing each time point in explicitly so
 * time is simulated. With the default limits the fifth failure blocks the address for 60 s, each
 * further failure doubles the block up to 3600 s, and a success clears the address. Custom limits
 * show failures older than the window being ignored and a maxFailures of 0 disabling blocking.
 */
#include "http/LogOnThrottle.h"

#include <gtest/gtest.h>

namespace {

using Clock = LogOnThrottle::Clock;
using std::chrono::seconds;

}  // namespace

TEST(LogOnThrottle, BlocksAfterMaxFailuresAndDoublesUpToTheMaximum) {
    LogOnThrottle throttle;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, throttle.recordFailure("10.0.0.1", now += seconds(1)));
    EXPECT_EQ(0, throttle.secondsBlocked("10.0.0.1", now));
    EXPECT_EQ(60, throttle.recordFailure("10.0.0.1", now += seconds(1)));
    EXPECT_EQ(60, throttle.secondsBlocked("10.0.0.1", now));
    // With 500 ms left the result is 1, so a partial second is rounded up.
    EXPECT_EQ(1, throttle.secondsBlocked("10.0.0.1", now + seconds(59) + std::chrono::milliseconds(500)));
    EXPECT_EQ(0, throttle.secondsBlocked("10.0.0.1", now + seconds(60)));
    // Other addresses are not affected.
    EXPECT_EQ(0, throttle.secondsBlocked("10.0.0.2", now));

    // Each further failure within the window doubles the time, up to an hour.
    const int64_t expected[] = {120, 240, 480, 960, 1920, 3600, 3600};
    // 60 doubles through 120 up to 1920; the next doubling, 3840, is capped at 3600.
    for (const int64_t blocked : expected) EXPECT_EQ(blocked, throttle.recordFailure("10.0.0.1", now += seconds(1)));

    throttle.recordSuccess("10.0.0.1");
    EXPECT_EQ(0, throttle.secondsBlocked("10.0.0.1", now));
    EXPECT_EQ(0, throttle.recordFailure("10.0.0.1", now));
}

TEST(LogOnThrottle, FailuresOlderThanTheWindowAndAZeroLimitDoNotCount) {
    LogOnThrottle throttle;
    LogOnThrottle::Limits limits;
    limits.maxFailures = 3;
    limits.failureWindowSeconds = 100;
    limits.blockSeconds = 10;
    throttle.setLimits(limits);
    Clock::time_point now = Clock::now();
    EXPECT_EQ(0, throttle.recordFailure("a", now));
    EXPECT_EQ(0, throttle.recordFailure("a", now += seconds(60)));
    // The window is 100 s. At t=120 the failure at t=0 has aged out, leaving two; at t=121 the
    // failures at 60, 120 and 121 make three, which reaches the limit.
    EXPECT_EQ(0, throttle.recordFailure("a", now += seconds(60)));  // the first has aged out
    EXPECT_EQ(10, throttle.recordFailure("a", now += seconds(1)));

    limits.maxFailures = 0;
    throttle.setLimits(limits);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(0, throttle.recordFailure("b", now));
}
