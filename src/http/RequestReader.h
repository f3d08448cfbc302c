#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HttpServerRequest;
class HttpServerResponse;

// Collects the bytes of one request as they arrive, in whatever pieces: the head up to its blank
// line within maxHeaderSize, then the form body of a POST up to its declared length within
// maxPostSize. Parses both into the request. A request it refuses is complete at once with the
// refusing status set in the response (400, 405 or 413), for the pipeline to answer.
class RequestReader {
public:
    // Sizes compared unsigned: -1 means no limit.
    RequestReader(HttpServerRequest& request, HttpServerResponse& response, uint32_t maxHeaderSize,
                  uint32_t maxPostSize);

    // Takes the next bytes. True once the request is complete (accepted or refused); bytes given
    // after that are ignored.
    bool feed(const char* data, size_t length);

    bool isComplete() const { return complete_; }
    bool hasReceived() const { return received_; }
    bool isHeadComplete() const { return headComplete_; }
    // The body bytes still to come: the declared length of a POST once its head is in, else 0.
    uint64_t getExpectedBodyLength() const;

private:
    bool finish();

    HttpServerRequest& request_;
    HttpServerResponse& response_;
    const uint32_t maxHeaderSize_;
    const uint32_t maxPostSize_;
    std::string head_;
    std::string body_;
    bool received_ = false;
    bool headComplete_ = false;
    bool complete_ = false;
};
