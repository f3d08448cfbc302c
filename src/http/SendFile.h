#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/FileValidators.h"

class HttpServerRequest;
class HttpServerResponse;

// A file opened for reading, closed when this goes away.
class OpenFile {
public:
    explicit OpenFile(const std::string& path);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Size and modification time as they are now.
    FileStamp stamp() const;

private:
    int fd_;
};

// Streams a file to the client for the share handler: answers a single byte range, checks the
// transfer quota of the request's user against the bytes asked for, sends no-cache headers
// (unless the request has the parameter "allowcaching", which also allows 304 answers), paces the
// transfer to the user's bandwidth limit, keeps the session attribute
// "zuna.sharehandler.bandwidth" at the current rate, and counts the bytes actually sent with the
// statistics.
//
// `fd` is a file open for reading; it stays open. `mimeType` is the "Content-Type". Without a user
// no quota, limit or statistics apply; without a session the bandwidth attribute is not kept.
// False (403 with sub-status 4, nothing sent) when the quota forbids the transfer; true otherwise,
// also when the client went away during the transfer.
bool sendFile(HttpServerRequest& request, HttpServerResponse& response, int fd, const std::string& mimeType);

// Pieces of a transfer without a bandwidth limit: large, so that a fast client costs few calls.
constexpr int64_t kSendPieceBytes = 1 << 20;
// Under a limit the pieces are sized from it, for about ten pieces a second, within these bounds.
constexpr int64_t kPacedPieceMinBytes = 2048;
constexpr int64_t kPacedPieceMaxBytes = 1 << 20;
// The piece size for a limit in kilobytes per second (-1: none).
int64_t pieceBytesFor(int32_t limit);
constexpr const char* kBandwidthAttribute = "zuna.sharehandler.bandwidth";

// The transfer rate over one-second windows, in kilobytes (1024 bytes) per second.
class BandwidthMeter {
public:
    explicit BandwidthMeter(uint32_t nowMilliseconds) : windowStart_(nowMilliseconds) {}

    void update(uint32_t nowMilliseconds);
    void add(size_t bytes, uint32_t nowMilliseconds);

    uint64_t total() const { return total_; }
    int32_t rate() const { return rate_; }

private:
    uint64_t total_ = 0;
    int32_t rate_ = 0;
    uint32_t windowStart_;
    int64_t windowBytes_ = 0;  // a fast transfer passes 2 GiB within one window
};
