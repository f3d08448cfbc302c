#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class HttpServerRequest;
class HttpServerResponse;

// Collects the bytes of one request as they arrive, in whatever pieces: the head up to its blank
// line within maxHeaderSize, then the form body of a POST, of its declared length or in chunks,
// within maxPostSize. Parses both into the request. A request it refuses is complete at once with
// the refusing status set in the response (400, 405, 413, 417 or 501), for the pipeline to answer.
// Bytes after the end of the request belong to the next one on the same connection and are kept.
class RequestReader {
public:
    // Sizes compared unsigned: -1 means no limit.
    RequestReader(HttpServerRequest& request, HttpServerResponse& response, uint32_t maxHeaderSize,
                  uint32_t maxPostSize);

    // Takes the next bytes. True once the request is complete (accepted or refused); bytes given
    // from its end on are kept for the next request.
    bool feed(const char* data, size_t length);

    bool isComplete() const { return complete_; }
    bool hasReceived() const { return received_; }
    bool isHeadComplete() const { return headComplete_; }
    // The body bytes still to come: the declared length of a POST once its head is in, else 0
    // (also for a chunked body, whose length is not known).
    uint64_t getExpectedBodyLength() const;
    bool isChunked() const { return chunked_; }
    // Bytes of the body received so far, with their chunk framing.
    uint64_t getBodyBytesReceived() const { return bodyBytes_; }
    // The client waits for "100 Continue" before it sends the body, and has not been sent it yet.
    bool wantsContinue() const;
    void continueSent() { continueSent_ = true; }
    // What arrived after the end of this request.
    std::string takeLeftover() { return std::move(leftover_); }

private:
    bool finish();
    bool fail(int status);
    // Takes chunked body bytes from `data`; the bytes after the body's end go to leftover_.
    bool feedChunked(const char* data, size_t length);

    HttpServerRequest& request_;
    HttpServerResponse& response_;
    const uint32_t maxHeaderSize_;
    const uint32_t maxPostSize_;
    std::string head_;
    std::string body_;
    std::string leftover_;
    uint64_t bodyBytes_ = 0;
    bool received_ = false;
    bool headComplete_ = false;
    bool complete_ = false;
    bool continueSent_ = false;

    // Chunked bodies.
    enum class ChunkState { kSize, kData, kDataEnd, kTrailer };
    bool chunked_ = false;
    ChunkState chunkState_ = ChunkState::kSize;
    std::string line_;        // the chunk-size or trailer line being read
    uint64_t chunkLeft_ = 0;  // bytes of the current chunk still to come
    uint64_t trailerBytes_ = 0;
};
