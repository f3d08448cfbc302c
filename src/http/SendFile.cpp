#include "http/SendFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "core/Utilities.h"
#include "core/WorkerThread.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/Session.h"
#include "security/DownloadAccounting.h"
#include "security/User.h"

namespace {

// Milliseconds of a monotonic clock; only differences matter, and they survive the wrap of 32 bits.
uint32_t nowMilliseconds() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void yieldWorker() {
    if (WorkerThread* thread = WorkerThread::current())
        thread->yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool interrupted() {
    WorkerThread* thread = WorkerThread::current();
    return thread && (thread->isInterrupted() || thread->isStopRequested());
}

}  // namespace

void BandwidthMeter::update(uint32_t now) {
    const uint32_t elapsed = now - windowStart_;
    // Bytes sent within the first millisecond of a window count as sent in one millisecond: a
    // fast socket takes hundreds of pieces in that time, which would otherwise pass unmetered.
    if (windowBytes_ > 0)
        rate_ = static_cast<int32_t>(static_cast<double>(windowBytes_) / (elapsed > 0 ? elapsed : 1) * 1.024);
    else
        rate_ = 0;
    if (elapsed > 1000) {
        windowBytes_ = 0;
        windowStart_ = now;
    }
}

void BandwidthMeter::add(size_t bytes, uint32_t now) {
    update(now);
    windowBytes_ += static_cast<int64_t>(bytes);
    total_ += bytes;
}

OpenFile::OpenFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

FileStamp OpenFile::stamp() const { return stampOf(fd_); }

int64_t pieceBytesFor(int32_t limit) {
    if (limit < 0) return kSendPieceBytes;
    return std::min(std::max(static_cast<int64_t>(limit) * 1024 / 10, kPacedPieceMinBytes), kPacedPieceMaxBytes);
}

bool sendFile(HttpServerRequest& request, HttpServerResponse& response, int fd, const std::string& mimeType) {
    const FileStamp stamp = stampOf(fd);
    std::string ignored;
    const bool cacheable = request.getParameter("allowcaching", ignored);
    // A forwarded error keeps its status and gets the whole file.
    const bool plain = response.getStatus() == 200;
    if (plain && cacheable && isNotModified(request, stamp)) {
        sendNotModified(response, stamp);
        return true;
    }
    ByteRange range{0, stamp.size};
    const RangeAnswer answer = plain ? chooseRange(request, stamp, range) : RangeAnswer::kWhole;
    if (answer == RangeAnswer::kWhole) range = ByteRange{0, stamp.size};
    response.setHeader("Accept-Ranges", "bytes");
    if (answer == RangeAnswer::kUnsatisfiable) {
        sendUnsatisfiable(response, stamp);
        return true;
    }

    // Only the bytes asked for count against the quota: a resumed download needs room for its rest.
    const std::shared_ptr<User>& user = request.getUser();
    if (range.length != 0 && user && !user->checkDownloadQuota(range.length)) {
        response.removeHeader("Accept-Ranges");
        response.setStatus(403);
        response.setSubStatus(HttpServerResponse::kSubStatusTransferQuota);
        return false;
    }

    if (!cacheable) {
        response.setHeader("Cache-Control", "no-store,no-cache,must-revalidate,max-age=0");
        response.setHeader("Pragma", "no-cache");
        response.setHeader("Last-Modified", httpDate(now()));
        response.setHeader("Expires", "-1000");
        // Not for caching, but a download resumed with "If-Range" needs it.
        response.setHeader("ETag", weakETag(stamp));
    } else {
        setValidators(response, stamp);
    }
    response.setContentType(mimeType);
    if (answer == RangeAnswer::kPart)
        setPartHeaders(response, stamp, range);
    else if (stamp.size > 0)
        response.setContentLength(stamp.size);

    // HEAD: the head as to GET, and nothing counted or reported.
    if (request.isHead()) {
        response.flush();
        return true;
    }

    const std::shared_ptr<Session>& session = request.getSession();
    BandwidthMeter meter(nowMilliseconds());
    const int64_t startTime = now();
    int64_t lastReport = startTime;
    const int32_t limit = user ? user->getMaxBandwidth() : -1;
    const int64_t pieceBytes = pieceBytesFor(limit);

    int64_t offset = range.first;
    int64_t remaining = range.length;
    while (remaining > 0) {
        if (interrupted()) break;
        const int64_t wanted = std::min(remaining, pieceBytes);
        // What the connection took is what counts: a client that went away is not charged for
        // the rest, and nothing more is sent to it.
        const int64_t sent = response.writeFile(fd, offset, wanted);
        if (sent > 0) meter.add(static_cast<size_t>(sent), nowMilliseconds());
        offset += sent;
        remaining -= sent;
        if (sent != wanted) break;

        if (limit >= 0) {
            while (limit < meter.rate() && !interrupted()) {
                meter.update(nowMilliseconds());
                yieldWorker();
            }
        }
        const int64_t second = now();
        if (session && second != lastReport) {
            session->setAttribute(kBandwidthAttribute, toString(meter.rate()));
            lastReport = second;
        }
    }
    response.flush();
    if (session) session->setAttribute(kBandwidthAttribute, "0");

    if (meter.total() != 0 && user) {
        if (DownloadAccounting* accounting = DownloadAccounting::installed())
            accounting->recordTransfer(*user, startTime, static_cast<int64_t>(meter.total()));
    }
    return true;
}
