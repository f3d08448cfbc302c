/*
 * Folds names into the texts the library compares: lower case, Latin letters without accents, runs
 * of white space made one space and trimmed. Input is read as UTF-8, and any byte that does not
 * start a valid sequence is taken as an ISO-8859-1 character, so both kinds of tag text fold the
 * same way. fold is the base of the other steps: parseArticles folds each article, and sortKey
 * folds the name before cutting one of those articles off its front. splitValues is separate; it
 * cuts a multi-valued column at U+001F and trims each value.
 */
#include "library/SortKeys.h"

#include <cstdint>

namespace sortkeys {
namespace {

// Decodes one UTF-8 sequence at text[i]; an invalid byte stands for itself (ISO-8859-1).
char32_t decode(const std::string& text, size_t& i) {
    // Reads the byte as unsigned so that lead bytes of 0x80 and above compare as numbers.
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    // The lead byte gives the count of continuation bytes; 0x80-0xC1 and 0xF5 and above give 0 and
    // are read as single Latin-1 characters.
    const int extra = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 && lead < 0xF0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : 0;
    // A sequence cut short by the end of the text is also taken byte by byte; i + extra must be a
    // valid index for the last continuation byte.
    if (extra == 0 || i + extra >= text.size()) {
        ++i;
        return lead;
    }
    // Keeps the payload bits of the lead byte; e.g. "é" as C3 A9: 0xC3 & 0x1F = 0x03, then (0x03
    // << 6) | 0x29 = 0xE9.
    char32_t value = lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        // A byte that is not 10xxxxxx means the lead was not UTF-8, so only the lead is used and
        // decoding goes on at the next byte.
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return lead;
        }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    i += extra + 1;
    return value;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Base letters of U+00C0 to U+017F, lower case; "" where the character has none of its own.
const char* const kLatin[] = {
    // U+00C0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "ss",
    // U+00E0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    // U+0100
    "a", "a", "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",
    "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",
    "l", "l", "l", "n", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",
    "s", "s", "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",
    "u", "u", "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",
};

// U+001F is taken as white space, so values joined by the column separator fold into words split
// by one space.
bool isSpace(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0xA0 || c == 0x1F; }

}  // namespace

std::string fold(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool pendingSpace = false;
    for (size_t i = 0; i < text.size();) {
        const char32_t c = decode(text, i);
        if (isSpace(c)) {
            // A space is only remembered after some output, and only written before the next
            // character, so leading and trailing white space drop out.
            pendingSpace = !out.empty();
            continue;
        }
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c >= 0xC0 && c <= 0x17F && kLatin[c - 0xC0][0] != '\0') {
            out += kLatin[c - 0xC0];
        } else if (c >= 0x300 && c <= 0x36F) {
            // A combining accent (decomposed text) goes with its letter.
        } else if (c >= 0x391 && c <= 0x3A9) {
            // Α (U+0391) becomes α (U+03B1); the capitals and small letters of this block lie 0x20
            // apart.
            encode(c + 0x20, out);  // Greek capitals
        } else if (c >= 0x410 && c <= 0x42F) {
            encode(c + 0x20, out);  // Cyrillic capitals
        } else {
            encode(c, out);
        }
    }
    return out;
}

std::vector<std::string> parseArticles(const std::string& text) {
    std::vector<std::string> articles;
    std::string word;
    // Runs one step past the end with a space as sentinel, so the last word is added too; e.g.
    // "The, A" gives {"the", "a"}.
    for (size_t i = 0; i <= text.size(); ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        if (c == ' ' || c == ',' || c == '\t' || c == ';') {
            if (!word.empty()) articles.push_back(fold(word));
            word.clear();
        } else {
            word += c;
        }
    }
    return articles;
}

std::string sortKey(const std::string& text, const std::vector<std::string>& articles) {
    std::string key = fold(text);
    for (const std::string& article : articles) {
        // The key has to be longer than the article plus its space, so "The The" folds to "the
        // the" and sorts as "the", while "The" alone stays "the". The first matching article in
        // list order is removed, and only one.
        if (key.size() > article.size() + 1 && key.compare(0, article.size(), article) == 0 &&
            key[article.size()] == ' ')
            return key.substr(article.size() + 1);
    }
    return key;
}

std::vector<std::string> splitValues(const std::string& joined) {
    std::vector<std::string> values;
    size_t start = 0;
    // Uses <= so an empty value after a trailing separator is still visited; the loop ends when
    // start passes the end. For example "Rock\x1f Pop \x1f" gives {"Rock", "Pop"}.
    while (start <= joined.size()) {
        size_t end = joined.find('\x1f', start);
        if (end == std::string::npos) end = joined.size();
        size_t first = start, last = end;
        while (first < last && (joined[first] == ' ' || joined[first] == '\t')) ++first;
        while (last > first && (joined[last - 1] == ' ' || joined[last - 1] == '\t')) --last;
        if (last > first) values.push_back(joined.substr(first, last - first));
        start = end + 1;
    }
    return values;
}

}  // namespace sortkeys
