#include "http/SendFile.h"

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

std::string httpDate(int64_t time) {
    const time_t seconds = static_cast<time_t>(time);
    std::tm utc;
    gmtime_r(&seconds, &utc);
    return formatTime(utc, "%a, %d %b %Y %H:%M:%S GMT");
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
    windowBytes_ += static_cast<int32_t>(bytes);
    total_ += bytes;
}

bool sendFile(HttpServerRequest& request, HttpServerResponse& response, std::istream& file,
              const std::string& mimeType) {
    file.clear();
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    const int64_t size = end > 0 ? static_cast<int64_t>(end) : 0;
    file.clear();
    file.seekg(0, std::ios::beg);

    const std::shared_ptr<User>& user = request.getUser();
    if (size != 0 && user && !user->checkDownloadQuota(size)) {
        response.setStatus(403);
        response.setSubStatus(HttpServerResponse::kSubStatusTransferQuota);
        return false;
    }

    std::string ignored;
    if (!request.getParameter("allowcaching", ignored)) {
        response.setHeader("Cache-Control", "no-store,no-cache,must-revalidate,max-age=0");
        response.setHeader("Pragma", "no-cache");
        response.setHeader("Last-Modified", httpDate(now()));
        response.setHeader("Expires", "-1000");
    }
    response.setHeader("Connection", "close");
    response.setContentType(mimeType);
    if (size > 0) response.setContentLength(size);

    const std::shared_ptr<Session>& session = request.getSession();
    BandwidthMeter meter(nowMilliseconds());
    const int64_t startTime = now();
    int64_t lastReport = startTime;

    char piece[kSendPieceBytes];
    while (file) {
        if (interrupted()) break;
        file.read(piece, sizeof piece);
        const std::streamsize got = file.gcount();
        if (got <= 0) break;
        // Each piece goes out at once, so that a failed send tells exactly what the client got:
        // nothing more is sent to a client that went away or stopped reading.
        if (!response.write(piece, static_cast<size_t>(got), HttpServerResponse::Flush::kYes)) break;
        meter.add(static_cast<size_t>(got), nowMilliseconds());

        const int32_t limit = user ? user->getMaxBandwidth() : -1;
        if (limit >= 0) {
            while (limit < meter.rate()) {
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
