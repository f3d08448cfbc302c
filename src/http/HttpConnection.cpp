#include "http/HttpConnection.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "http/Tls.h"

namespace {

// After a response the socket is shut for writing and what the client still sends is read and
// dropped for a moment: closing a socket with unread input resets the connection, and the client
// may then lose the response (a 413 answered while the client still sends its body).
constexpr int64_t kLingerMilliseconds = 1000;
constexpr int64_t kLingerQuietMilliseconds = 100;
constexpr size_t kLingerMaxBytes = 1 << 20;
// Blocks up to this size go to TLS as one record stream (a head with a small file); larger ones
// are sent one after another rather than copied together.
constexpr size_t kJoinBytes = 80 * 1024;
// The most bytes one send from a file is asked for (the kernel's own limit is just below 2 GiB).
constexpr int64_t kSendfileMaxBytes = 1 << 30;
// How often a send that waits looks whether the client took bytes meanwhile.
constexpr int64_t kProgressCheckMilliseconds = 200;

int64_t millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
}

}  // namespace

HttpConnection::HttpConnection(Socket socket, const PeerAddress& peer, Security security, int bufferSize,
                               int clientTimeoutMilliseconds)
    : peer_(peer),
      clientTimeout_(clientTimeoutMilliseconds),
      socket_(std::move(socket)),
      bufferSize_(bufferSize),
      request_(new HttpServerRequest(this)),
      response_(new HttpServerResponse(this, bufferSize)) {
    if (security == Security::kTls) {
        tls_ = TlsChannel::accepting(socket_.handle());
        tlsFailed_ = !tls_;
    }
}

HttpConnection::~HttpConnection() {
    close();
    leaveAddressSlot();
    if (releaseHook_) releaseHook_();
}

bool HttpConnection::needsHandshake() const { return tlsFailed_ || (tls_ && !tls_->isHandshakeDone()); }

HttpConnection::Step HttpConnection::continueHandshake() {
    if (tlsFailed_) return Step::kFailed;
    if (!tls_) return Step::kDone;
    switch (tls_->continueHandshake()) {
        case TlsChannel::Step::kDone: return Step::kDone;
        case TlsChannel::Step::kWantRead: return Step::kWantRead;
        case TlsChannel::Step::kWantWrite: return Step::kWantWrite;
        case TlsChannel::Step::kFailed: break;
    }
    return Step::kFailed;
}

ssize_t HttpConnection::receiveNow(char* buffer, size_t length, bool& wantWrite) {
    wantWrite = false;
    if (closed_ || needsHandshake()) {
        errno = ENOTCONN;
        return -1;
    }
    if (!tls_) return socket_.receiveNow(buffer, length);
    TlsChannel::Step step;
    const ssize_t result = tls_->read(buffer, length, step);
    if (step == TlsChannel::Step::kWantWrite) wantWrite = true;
    return result;
}

void HttpConnection::refuse(const std::string& answer) {
    if (closed_ || !socket_.isOpen()) return;
    // What the client already sent is read first: closing over unread input resets the
    // connection, and the client may lose the answer with it.
    char scratch[4096];
    for (int i = 0; i < 16 && socket_.receiveNow(scratch, sizeof(scratch)) > 0; ++i) {
    }
    if (!answer.empty() && !needsHandshake()) {
        if (tls_) {
            TlsChannel::Step step;
            tls_->write(answer.data(), answer.size(), step);
        } else {
            socket_.sendNow(answer.data(), answer.size());
        }
    }
    socket_.shutdownWrite();
}

ssize_t HttpConnection::receive(char* buffer, size_t length, bool immediate) {
    return receiveWithin(buffer, length, immediate ? 0 : clientTimeout_);
}

ssize_t HttpConnection::receiveWithin(char* buffer, size_t length, int64_t milliseconds) {
    if (closed_ || needsHandshake()) {
        errno = ENOTCONN;
        return -1;
    }
    if (!tls_) return socket_.receiveWithin(buffer, length, milliseconds);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(milliseconds, 0));
    for (;;) {
        TlsChannel::Step step;
        const ssize_t result = tls_->read(buffer, length, step);
        if (result >= 0 || step == TlsChannel::Step::kFailed) return result;
        const int64_t remaining = millisecondsUntil(deadline);
        if (remaining <= 0) {
            errno = milliseconds > 0 ? ETIME : EAGAIN;
            return -1;
        }
        if (socket_.waitUntilReady(step == TlsChannel::Step::kWantRead, remaining) < 0) return -1;
    }
}

ssize_t HttpConnection::send(const char* buffer, size_t length, bool immediate) {
    if (closed_ || needsHandshake()) {
        errno = ENOTCONN;
        return -1;
    }
    const size_t sent = sendAll(buffer, length, immediate ? 0 : clientTimeout_);
    return sent == length ? static_cast<ssize_t>(length) : -1;
}

size_t HttpConnection::sendAll(const char* buffer, size_t length, int64_t milliseconds) {
    size_t sent = 0;
    while (sent < length) {
        if (tls_) {
            // After a "want" the same bytes are offered again, as OpenSSL requires.
            TlsChannel::Step step;
            const ssize_t result = tls_->write(buffer + sent, length - sent, step);
            if (result > 0) {
                sent += static_cast<size_t>(result);
                continue;
            }
            if (step == TlsChannel::Step::kWantWrite && waitToSend(false, milliseconds)) continue;
            if (step == TlsChannel::Step::kWantRead && waitToSend(true, milliseconds)) continue;
            break;
        }
        const ssize_t result = socket_.sendNow(buffer + sent, length - sent);
        if (result > 0) {
            sent += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitToSend(false, milliseconds)) continue;
        break;
    }
    return sent;
}

bool HttpConnection::waitToSend(bool forReading, int64_t milliseconds) {
    if (milliseconds <= 0) return false;
    // A socket turns writable only once a good part of its send buffer is free again, and the
    // kernel grows that buffer to megabytes: a client that reads slowly but steadily can keep it
    // from turning writable for longer than the time-out. What the client takes is what counts:
    // while the bytes in the send queue go down, the time-out starts again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int queued = socket_.queuedOutput();
    for (;;) {
        const int64_t remaining = millisecondsUntil(deadline);
        if (remaining <= 0) {
            errno = ETIME;
            return false;
        }
        const int ready = socket_.waitUntilReady(forReading, std::min(remaining, kProgressCheckMilliseconds));
        if (ready > 0) return true;  // an error shows in the next send
        if (ready < 0) return false;
        const int now = socket_.queuedOutput();
        if (queued >= 0 && now >= 0 && now < queued)
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        queued = now;
    }
}

size_t HttpConnection::sendBlocks(const iovec* blocks, int count) {
    if (closed_ || needsHandshake()) return 0;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += blocks[i].iov_len;
    if (tls_) {
        if (total > kJoinBytes) return HttpStream::sendBlocks(blocks, count);
        // One write, so that the head and a small file leave in the same records.
        std::string joined;
        joined.reserve(total);
        for (int i = 0; i < count; ++i) joined.append(static_cast<const char*>(blocks[i].iov_base), blocks[i].iov_len);
        return sendAll(joined.data(), joined.size(), clientTimeout_);
    }

    iovec rest[8];
    int left = 0;
    for (int i = 0; i < count && left < 8; ++i) {
        if (blocks[i].iov_len > 0) rest[left++] = blocks[i];
    }
    iovec* next = rest;
    size_t sent = 0;
    while (left > 0) {
        const ssize_t result = socket_.sendBlocksNow(next, left);
        if (result <= 0) {
            if (result < 0 && errno == EINTR) continue;
            if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitToSend(false, clientTimeout_)) continue;
            break;
        }
        sent += static_cast<size_t>(result);
        size_t done = static_cast<size_t>(result);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    return sent;
}

int64_t HttpConnection::sendFromFile(int fd, int64_t offset, int64_t length) {
    if (!canSendFromFile()) return 0;
    int64_t sent = 0;
    while (sent < length) {
        const ssize_t result = socket_.sendFileNow(
            fd, offset + sent, static_cast<size_t>(std::min(length - sent, kSendfileMaxBytes)));
        if (result > 0) {
            sent += result;
            continue;
        }
        if (result == 0) break;  // the file is shorter than it was
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitToSend(false, clientTimeout_)) continue;
        break;
    }
    return sent;
}

void HttpConnection::beginServing(bool keepAlive) {
    ++requestCount_;
    const HttpServerRequest& request = *request_;
    // A request refused while it was read may have left part of itself unread.
    const bool keep = keepAlive && response_->getStatus() == 200 && request.wantsKeepAlive();
    const std::string& protocol = request.getProtocol();
    const bool http11 = protocol == "HTTP/1.1" || protocol == "http/1.1";
    response_->prepare(keep, http11, request.isHead());
}

void HttpConnection::startNextRequest() {
    // The old pair goes first: an idle connection holds no buffers.
    request_.reset();
    response_.reset();
    request_.reset(new HttpServerRequest(this));
    response_.reset(new HttpServerResponse(this, bufferSize_));
}

bool HttpConnection::sendContinue() {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    return send(kContinue, sizeof(kContinue) - 1, true) == static_cast<ssize_t>(sizeof(kContinue) - 1);
}

void HttpConnection::close() {
    if (closed_) return;
    closed_ = true;
    if (!socket_.isOpen()) return;
    // One try at the close notification; the socket is non-blocking and goes away next.
    if (tls_) tls_->shutdown();
    // Only a client that is still sending needs the lingering close; the others would only hold
    // the worker while they take their time to close their end.
    if (response_->isHeadSent() && !response_->hasSendFailed()) {
        if (socket_.hasInput() || response_->getStatus() == 413) {
            socket_.shutdownWrite();
            discardInput();
        }
    }
    tls_.reset();
    socket_.close();
}

void HttpConnection::discardInput() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
    char buffer[4096];
    size_t discarded = 0;
    while (discarded < kLingerMaxBytes) {
        const int64_t remaining = millisecondsUntil(deadline);
        if (remaining <= 0) break;
        const ssize_t received = socket_.receiveWithin(buffer, sizeof(buffer), std::min(remaining, kLingerQuietMilliseconds));
        if (received <= 0) break;
        discarded += static_cast<size_t>(received);
    }
}
