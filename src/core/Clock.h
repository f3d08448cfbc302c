#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// strftime of `time` with `pattern`, at most 254 characters.
std::string formatTime(const std::tm& time, const char* pattern);

// Seconds since 1970-01-01 UTC from the process clock; tests may replace the clock.
int64_t now();
// Replaces the clock behind now(); an empty function restores the system clock.
void setClockForTesting(std::function<int64_t()> clock);

// Thread-safe conversion to broken-down local time.
std::tm localTime(int64_t time);
