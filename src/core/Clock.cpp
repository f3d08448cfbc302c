/*
 * Time helpers: strftime formatting, a clock that tests can swap under a mutex, and reentrant
 * conversion to local time.
 */
#include "core/Clock.h"

#include <chrono>
#include <mutex>

std::string formatTime(const std::tm& time, const char* pattern) {
    char buffer[255];
    const size_t length = std::strftime(buffer, sizeof buffer, pattern, &time);
    // strftime returns 0 when the result does not fit, so an overlong output yields an empty
    // string.
    return std::string(buffer, length);
}

namespace {
std::mutex clockMutex;
std::function<int64_t()> testClock;  // guarded by clockMutex
}  // namespace

int64_t now() {
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        // The test clock runs while the lock is held, so it must not call setClockForTesting.
        if (testClock) return testClock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void setClockForTesting(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(clock);
}

std::tm localTime(int64_t time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm result{};
    localtime_r(&t, &result);
    return result;
}
