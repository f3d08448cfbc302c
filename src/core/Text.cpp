/*
 * String helpers: printf-style formatting into a growing buffer, strict decimal parsing, trimming,
 * ASCII case folding, URL decoding and splitting at the last slash. The formatting and parsing
 * helpers return an empty string or 0 on invalid input rather than reporting an error.
 */
#include "core/Text.h"

#include <climits>
#include <cstdio>
#include <vector>

std::string formatStringV(const char* format, va_list args) {
    if (format == nullptr) return std::string();
    std::vector<char> buffer(256, '\0');
    for (;;) {
        va_list copy;
        // vsnprintf consumes the argument list, so each try works on a fresh copy.
        va_copy(copy, args);
        const int written = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (written < 0) return std::string();
        // vsnprintf returns the length it needed. The output fits only when that length is below
        // the buffer size, which leaves room for the terminator. Example: 600 characters of output
        // try 256, then 512, then succeed at 1024.
        if (static_cast<size_t>(written) < buffer.size()) return std::string(buffer.data(), written);
        buffer.assign(buffer.size() * 2, '\0');
    }
}

std::string formatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = formatStringV(format, args);
    va_end(args);
    return text;
}

std::string toString(int value) { return std::to_string(value); }
std::string toString(long value) { return std::to_string(value); }
std::string toString(long long value) { return std::to_string(value); }

namespace {
// Strict decimal parse: optional sign, at least one digit, nothing else, no overflow.
bool parseStrict(const std::string& text, long long minimum, long long maximum, long long& out) {
    size_t i = 0;
    bool negative = false;
    // A sign alone or empty text fails at the next check.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    unsigned long long magnitude = 0;
    // The largest magnitude allowed. For INT_MIN, -(INT_MIN + 1) + 1 gives 2147483648 without
    // overflowing int; for text without a minus sign it is the maximum.
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(-(minimum + 1)) + 1 : static_cast<unsigned long long>(maximum);
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so "2147483648" fails parseInt while "-2147483648" passes.
        if (magnitude > limit) return false;
    }
    out = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
    return true;
}
}  // namespace

int parseInt(const std::string& text) {
    long long value = 0;
    // Any failure, including out of range, gives 0, the same result as the text "0".
    return parseStrict(text, INT_MIN, INT_MAX, value) ? static_cast<int>(value) : 0;
}

int64_t parseInt64(const std::string& text) {
    long long value = 0;
    return parseStrict(text, LLONG_MIN, LLONG_MAX, value) ? value : 0;
}

std::string trim(const std::string& text, const char* characters) {
    const size_t first = text.find_first_not_of(characters);
    // Empty text, or text made only of the given characters, gives "".
    if (first == std::string::npos) return std::string();
    // Example: "  ab " has first 2 and last 3, so substr(2, 2) gives "ab".
    return text.substr(first, text.find_last_not_of(characters) - first + 1);
}

std::string toLowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    // Strings of different lengths never match, so comparing byte by byte with A-Z folded is
    // enough.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const char* toBoolText(bool value) { return value ? "true" : "false"; }

// Any other spelling, such as "True" or "1", gives false.
bool isTrueText(const std::string& text) { return text == "true"; }

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Non-hex digits count as 0, so "%zz" yields a zero byte.
    return 0;
}
}  // namespace

std::string urlDecode(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            result.push_back(' ');
        } else if (c == '%') {
            // Example: "a%4" stops at the '%' and gives "a"; "%41" has two digits after the '%'
            // and gives "A".
            if (i + 2 >= text.size()) break;  // an escape cut off by the end produces nothing
            result.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            result.push_back(c);
        }
    }
    return result;
}

std::string afterLastSlash(const std::string& text) {
    const size_t slash = text.rfind('/');
    // Without a slash the whole text is returned; "a/b/" gives "".
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string beforeLastSlash(const std::string& text) {
    const size_t slash = text.rfind('/');
    // Without a slash the result is ""; "/a" also gives "".
    return slash == std::string::npos ? std::string() : text.substr(0, slash);
}
