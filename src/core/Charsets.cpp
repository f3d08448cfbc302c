/*
 * Converts between UTF-8, ISO-8859-1 bytes and UTF-16 code units. The UTF-8 readers share
 * forEachCodePoint, which never fails because invalid bytes fall back to Latin-1. Code points too
 * wide for one byte become zero bytes, and code points too wide for one unit become surrogate
 * pairs.
 */
#include "core/Charsets.h"

#include <utf8.h>

#include <cstdint>
#include <iterator>

std::u16string narrowToWide(const std::string& text) {
    std::u16string wide(text.size(), u'\0');
    // Going through unsigned char keeps bytes 0x80 to 0xFF as U+0080 to U+00FF instead of
    // sign-extending them.
    for (size_t i = 0; i < text.size(); ++i) wide[i] = static_cast<unsigned char>(text[i]);
    return wide;
}

std::string wideToNarrow(const std::u16string& text) {
    std::string narrow(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        narrow[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '\0';
    return narrow;
}

namespace {
// Calls `take` with each code point of `text`; a byte that does not start valid UTF-8 is taken as
// Latin-1, so no input is ever refused.
template <typename Take>
void forEachCodePoint(const std::string& text, Take take) {
    auto it = text.begin();
    const auto end = text.end();
    while (it != end) {
        // validate_next works on a copy, so a failed decode leaves `it` on the bad byte for the
        // Latin-1 fallback; a lone 0xE9 gives U+00E9.
        auto next = it;
        uint32_t codePoint = 0;
        if (utf8::internal::validate_next(next, end, codePoint) == utf8::internal::UTF8_OK) {
            it = next;
        } else {
            codePoint = static_cast<unsigned char>(*it);
            ++it;
        }
        take(codePoint);
    }
}
}  // namespace

std::u16string utf8ToWide(const std::string& text) {
    std::u16string wide;
    wide.reserve(text.size());
    forEachCodePoint(text, [&wide](uint32_t codePoint) {
        // Example: U+1F600 minus 0x10000 is 0xF600, which gives the units 0xD83D then 0xDE00.
        if (codePoint > 0xFFFF) {
            codePoint -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(codePoint));
        }
    });
    return wide;
}

std::string utf8ToNarrow(const std::string& text) {
    std::string narrow;
    narrow.reserve(text.size());
    forEachCodePoint(text, [&narrow](uint32_t codePoint) {
        if (codePoint > 0xFFFF)
            narrow.append(2, '\0');  // a surrogate pair: two units above 255
        else
            narrow.push_back(codePoint > 0xFF ? '\0' : static_cast<char>(codePoint));
    });
    return narrow;
}

std::string wideToUtf8(const std::u16string& text) {
    std::string narrow;
    try {
        // When the exception comes, the back inserter has already appended everything before the
        // bad unit.
        utf8::utf16to8(text.begin(), text.end(), std::back_inserter(narrow));
    } catch (const utf8::exception&) {
        // Unpaired surrogates: keep what converted.
    }
    return narrow;
}
