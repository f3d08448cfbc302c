#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

// printf-style formatting into a string of any length; a null format gives "".
std::string formatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string formatStringV(const char* format, va_list args);

std::string toString(int value);
std::string toString(long value);
std::string toString(long long value);

// The value when the whole text is an optional sign and decimal digits in range, 0 otherwise.
int parseInt(const std::string& text);
int64_t parseInt64(const std::string& text);

// The text without the `characters` at either end (by default the white space of the C locale).
std::string trim(const std::string& text, const char* characters = " \t\r\n\f\v");

// Letter case of A-Z only, whatever the locale.
std::string toLowerAscii(std::string text);
bool equalsIgnoringCase(const std::string& a, const std::string& b);

const char* toBoolText(bool value);
// True only for the exact text "true".
bool isTrueText(const std::string& text);

// "+" becomes a space, then %XX escapes become bytes (a non-hex digit counts as 0; a cut escape
// at the end produces nothing).
std::string urlDecode(const std::string& text);

std::string afterLastSlash(const std::string& text);
std::string beforeLastSlash(const std::string& text);
