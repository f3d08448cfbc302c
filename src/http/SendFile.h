#pragma once

#include <cstdint>
#include <istream>
#include <string>

class HttpServerRequest;
class HttpServerResponse;

// Streams a file to the client for the share handler: checks the transfer quota of the request's
// user, sends no-cache headers (unless the request has the parameter "allowcaching"), paces the
// transfer to the user's bandwidth limit, keeps the session attribute "zuna.sharehandler.bandwidth"
// at the current rate, and counts the bytes the client actually received with the statistics.
//
// `file` is open for binary reading; its position is moved to the start and it stays open.
// `mimeType` is the "Content-Type". Without a user no quota, limit or statistics apply; without a
// session the bandwidth attribute is not kept. False (403 with sub-status 4, nothing sent) when the
// quota forbids the file; true otherwise, also when the client went away during the transfer.
bool sendFile(HttpServerRequest& request, HttpServerResponse& response, std::istream& file,
              const std::string& mimeType);

// Pieces of a transfer: small enough that throttling stays smooth at low limits.
constexpr size_t kSendPieceBytes = 2048;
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
    int32_t windowBytes_ = 0;
};
