/*
 * Collects an answer that arrives in pieces. Bytes join the head until its blank line appears; the
 * head is then parsed once, and what follows it, in that piece and every later one, goes to the
 * body. receive checks kMaxHead before parsing and kMaxBody on the body. parseHead fills the
 * status code, the headers and the chunked flag, and marks the head done.
 */
#include "http/HttpClientResponse.h"

#include <cstdlib>

#include "core/Text.h"

bool HttpClientResponse::receive(std::string piece) {
    if (!headParsed_) {
        // The end of the head may straddle two pieces, so look for it in everything so far.
        head_ += piece;
        piece.clear();
        const size_t end = head_.find("\r\n\r\n");
        if (end != std::string::npos) {
            // For "HTTP/1.1 200 OK\r\n\r\nab", end is 15, piece becomes "ab" and the head keeps 19
            // bytes.
            piece = head_.substr(end + 4);
            head_.resize(end + 4);
        }
        // Checked after trimming, so only the head proper counts once its end is found.
        if (head_.size() > kMaxHead) return false;
        if (end != std::string::npos && !parseHead()) return false;
    }
    if (piece.empty()) return true;
    // A piece that would pass the limit is refused whole, not cut.
    if (body_.size() + piece.size() > kMaxBody) return false;
    body_ += piece;
    return true;
}

bool HttpClientResponse::getHeader(const std::string& name, std::string& value) const {
    // A scan rather than a lookup, since the map orders names by case.
    for (const auto& [key, text] : headers_) {
        if (equalsIgnoringCase(key, name)) {
            value = text;
            return true;
        }
    }
    return false;
}

bool HttpClientResponse::parseHead() {
    size_t lineEnd = head_.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    const std::string statusLine = head_.substr(0, lineEnd);
    if (statusLine.compare(0, 5, "HTTP/") != 0) return false;
    const size_t space = statusLine.find(' ');
    if (space == std::string::npos) return false;
    const size_t next = statusLine.find(' ', space + 1);
    // "HTTP/1.1 404 Not Found" gives "404"; with no second space the rest of the line is taken.
    const std::string code = statusLine.substr(space + 1, next == std::string::npos ? std::string::npos : next - space - 1);
    char* end = nullptr;
    const long number = std::strtol(code.c_str(), &end, 10);
    // Text that is not a whole number reads as 0, which is refused like any code below 1.
    statusCode_ = code.empty() || *end != '\0' || number > 0x7fffffff ? 0 : static_cast<int>(number);
    if (statusCode_ <= 0) return false;

    // Stops at the first empty line, the blank line that ends the head.
    for (size_t start = lineEnd + 2; (lineEnd = head_.find("\r\n", start)) != std::string::npos && lineEnd > start;
         start = lineEnd + 2) {
        const std::string line = head_.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = colon + 1;
        while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
        const std::string name = line.substr(0, colon);
        // A repeated name keeps its last value.
        headers_[name] = line.substr(value);
        // Only a value of exactly "chunked", ignoring case, sets the flag; "gzip, chunked" does
        // not.
        if (equalsIgnoringCase(name, "transfer-encoding") && equalsIgnoringCase(headers_[name], "chunked"))
            chunked_ = true;
    }
    headParsed_ = true;
    return true;
}
