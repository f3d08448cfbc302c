#include "http/HttpClientResponse.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>

bool HttpClientResponse::receive(const char* bytes, size_t length) {
    std::string piece(bytes, length);
    if (!headParsed_) {
        head_ += piece;
        piece.clear();
        const size_t end = head_.find("\r\n\r\n");
        if (end != std::string::npos) {
            piece = head_.substr(end + 4);
            head_.resize(end + 4);
        }
        if (head_.size() > kMaxHeadBytes) return false;
        if (end != std::string::npos && !parseHead()) return false;
    }
    if (!piece.empty()) {
        if (body_.size() + piece.size() > kMaxBodyBytes) return false;
        body_ += piece;
    }
    return true;
}

bool HttpClientResponse::getHeader(const std::string& name, std::string& value) const {
    for (const auto& header : headers_) {
        if (::strcasecmp(header.first.c_str(), name.c_str()) == 0) {
            value = header.second;
            return true;
        }
    }
    return false;
}

bool HttpClientResponse::parseHead() {
    const size_t lineEnd = head_.find("\r\n");
    if (lineEnd == std::string::npos) return false;
    const std::string statusLine = head_.substr(0, lineEnd);
    if (statusLine.compare(0, 5, "HTTP/") != 0) return false;
    const size_t space = statusLine.find(' ');
    if (space == std::string::npos) return false;
    const size_t codeEnd = statusLine.find(' ', space + 1);
    const std::string code = statusLine.substr(space + 1, codeEnd == std::string::npos ? std::string::npos : codeEnd - space - 1);
    char* rest = nullptr;
    const long number = std::strtol(code.c_str(), &rest, 10);
    statusCode_ = (code.empty() || *rest != '\0' || number > INT32_MAX) ? 0 : static_cast<int32_t>(number);
    if (statusCode_ <= 0) return false;

    size_t line = lineEnd + 2;
    for (;;) {
        const size_t next = head_.find("\r\n", line);
        if (next == std::string::npos || next == line) break;
        const std::string text = head_.substr(line, next - line);
        const size_t colon = text.find(':');
        if (colon != std::string::npos) {
            const std::string name = text.substr(0, colon);
            const size_t valueStart = text.find_first_not_of(" \t", colon + 1);
            const std::string value = valueStart == std::string::npos ? std::string() : text.substr(valueStart);
            headers_[name] = value;
            if (::strcasecmp(name.c_str(), "transfer-encoding") == 0 && ::strcasecmp(value.c_str(), "chunked") == 0)
                chunked_ = true;
        }
        line = next + 2;
    }
    headParsed_ = true;
    return true;
}
