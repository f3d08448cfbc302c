#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

// Identifiers: 36 lowercase characters of a version-1 (time-based) UUID.
using Guid = std::string;
Guid generateGuid();

// printf-style formatting into a string of any length; a null format gives "".
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args);

// strftime of `time` with `pattern`, at most 254 characters.
std::string formatTime(const std::tm& time, const char* pattern);

// Seconds since 1970-01-01 UTC from the process clock; tests may replace the clock.
int64_t now();
// Replaces the clock behind now(); an empty function restores the system clock.
void setClockForTesting(std::function<int64_t()> clock);

// Thread-safe conversion to broken-down local time.
std::tm localTime(int64_t time);

std::string toString(int value);
std::string toString(long value);
std::string toString(long long value);

// The value when the whole text is an optional sign and decimal digits in range, 0 otherwise.
int parseInt(const std::string& text);
int64_t parseInt64(const std::string& text);

// Letter case of A-Z only, whatever the locale.
std::string toLowerAscii(std::string text);
bool equalsIgnoringCase(const std::string& a, const std::string& b);

const char* toBoolText(bool value);
// True only for the exact text "true".
bool isTrueText(const std::string& text);

// ISO-8859-1 widening and narrowing: one byte per code unit; code units above 255 become zero bytes.
std::u16string narrowToWide(const std::string& text);
std::string wideToNarrow(const std::u16string& text);

// UTF-8 to UTF-16, taking bytes that are not valid UTF-8 as ISO-8859-1.
std::u16string utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::u16string& text);

std::string md5Hex(const void* data, size_t length);
inline std::string md5Hex(const std::string& data) { return md5Hex(data.data(), data.size()); }

// "+" becomes a space, then %XX escapes become bytes (a non-hex digit counts as 0; a cut escape
// at the end produces nothing).
std::string urlDecode(const std::string& text);

std::string afterLastSlash(const std::string& text);
std::string beforeLastSlash(const std::string& text);
