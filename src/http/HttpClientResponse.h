#pragma once

#include <cstddef>
#include <map>
#include <string>

// What an outgoing request got back: the head as received, the status code and headers parsed from
// it, and at most 4096 bytes of body (a chunked body keeps its chunk framing). Filled piece by piece
// by HttpClientRequest::execute.
class HttpClientResponse {
public:
    using Map = std::map<std::string, std::string>;

    static constexpr size_t kMaxBody = 4096;
    static constexpr size_t kMaxHead = 2097152;

    // Takes the next bytes from the connection. False refuses the response: a head that cannot be
    // parsed or is too long, or a body over kMaxBody.
    bool receive(std::string piece);

    int getStatusCode() const { return statusCode_; }
    const std::string& getBody() const { return body_; }
    // The head up to and including its blank line (all that came, while it is incomplete).
    const std::string& getHead() const { return head_; }
    bool isHeadParsed() const { return headParsed_; }
    bool isChunked() const { return chunked_; }
    // Headers by their names as received.
    const Map& getHeaders() const { return headers_; }
    // The value of the first header whose name equals `name` ignoring case.
    bool getHeader(const std::string& name, std::string& value) const;

private:
    bool parseHead();

    int statusCode_ = 0;
    Map headers_;
    std::string head_;
    std::string body_;
    bool headParsed_ = false;
    bool chunked_ = false;
};
