#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

// What an HttpClientRequest read back: the head as received, its status code and headers, and at
// most kMaxBodyBytes of body, kept as received (a chunked body keeps its framing).
class HttpClientResponse {
public:
    static constexpr size_t kMaxHeadBytes = 2097152;
    static constexpr size_t kMaxBodyBytes = 4096;

    // Takes the next received bytes; false refuses the response (a head that is too long or does
    // not parse, or a body past its limit), and reading stops.
    bool receive(const char* bytes, size_t length);

    bool isHeadParsed() const { return headParsed_; }
    int32_t getStatusCode() const { return statusCode_; }
    // The head up to and including its blank line.
    const std::string& getHead() const { return head_; }
    const std::string& getBody() const { return body_; }
    bool isChunked() const { return chunked_; }
    // Headers by name as received.
    const std::map<std::string, std::string>& getHeaders() const { return headers_; }
    // The header whose name equals `name` ignoring case.
    bool getHeader(const std::string& name, std::string& value) const;

private:
    bool parseHead();

    std::string head_;
    std::string body_;
    std::map<std::string, std::string> headers_;
    int32_t statusCode_ = 0;
    bool chunked_ = false;
    bool headParsed_ = false;
};
