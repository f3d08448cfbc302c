#include "http/HttpConnection.h"

#include <ace/ACE.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/SSL/SSL_SOCK_Stream.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "http/TlsContext.h"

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
// The most bytes one sendfile(2) call is asked for (the kernel's own limit is just below 2 GiB).
constexpr int64_t kSendfileMaxBytes = 1 << 30;
// How often a send that waits looks whether the client took bytes meanwhile.
constexpr int64_t kProgressCheckMilliseconds = 200;

ACE_Time_Value toTimeValue(int64_t milliseconds) {
    if (milliseconds < 0) milliseconds = 0;
    return ACE_Time_Value(static_cast<time_t>(milliseconds / 1000),
                          static_cast<suseconds_t>((milliseconds % 1000) * 1000));
}

int64_t millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
        .count();
}

}  // namespace

HttpConnection::HttpConnection(ACE_SOCK_Stream& stream, const ACE_INET_Addr& peer, Security security,
                               int bufferSize, int clientTimeoutMilliseconds)
    : security_(security),
      peer_(peer),
      clientTimeout_(clientTimeoutMilliseconds),
      bufferSize_(bufferSize),
      request_(new HttpServerRequest(this)),
      response_(new HttpServerResponse(this, bufferSize)) {
    plain_.set_handle(stream.get_handle());
    stream.set_handle(ACE_INVALID_HANDLE);
}

HttpConnection::~HttpConnection() {
    close();
    leaveAddressSlot();
    if (releaseHook_) releaseHook_();
}

HttpConnection::Step HttpConnection::continueHandshake() {
    if (security_ != Security::kTls || handshakeDone_) return Step::kDone;
    if (!tls_) {
        tls_.reset(new ACE_SSL_SOCK_Stream(TlsContext::server().context()));
        if (!tls_->ssl()) {
            tls_.reset();  // the plain stream keeps the socket, so that close() closes it
            return Step::kFailed;
        }
        tls_->set_handle(plain_.get_handle());
        plain_.set_handle(ACE_INVALID_HANDLE);
        SSL_set_accept_state(tls_->ssl());
    } else if (handshakeFailed_) {
        return Step::kFailed;  // a handshake that failed once is not tried again
    }
    // The error queue is per thread; a stale entry would make later calls on this thread fail.
    ERR_clear_error();
    const int result = SSL_do_handshake(tls_->ssl());
    if (result == 1) {
        handshakeDone_ = true;
        return Step::kDone;
    }
    const int error = SSL_get_error(tls_->ssl(), result);
    ERR_clear_error();
    if (error == SSL_ERROR_WANT_READ) return Step::kWantRead;
    if (error == SSL_ERROR_WANT_WRITE) return Step::kWantWrite;
    handshakeFailed_ = true;
    return Step::kFailed;
}

ssize_t HttpConnection::receiveNow(char* buffer, size_t length, bool& wantWrite) {
    wantWrite = false;
    if (closed_ || needsHandshake()) {
        errno = ENOTCONN;
        return -1;
    }
    if (!tls_) return ::recv(plain_.get_handle(), buffer, length, MSG_DONTWAIT);
    ERR_clear_error();
    const int result = SSL_read(tls_->ssl(), buffer, static_cast<int>(std::min<size_t>(length, 1 << 30)));
    if (result > 0) return result;
    const int error = SSL_get_error(tls_->ssl(), result);
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_ZERO_RETURN: return 0;
        case SSL_ERROR_WANT_WRITE: wantWrite = true; errno = EAGAIN; return -1;
        case SSL_ERROR_WANT_READ: errno = EAGAIN; return -1;
        case SSL_ERROR_SYSCALL:
            if (errno == 0) return 0;  // the peer went away without a close notification
            return -1;
        default: errno = ECONNRESET; return -1;
    }
}

void HttpConnection::refuse(const std::string& answer) {
    if (closed_) return;
    const ACE_HANDLE socket = handle();
    if (socket == ACE_INVALID_HANDLE) return;
    // What the client already sent is read first: closing over unread input resets the
    // connection, and the client may lose the answer with it.
    char scratch[4096];
    for (int i = 0; i < 16 && ::recv(socket, scratch, sizeof(scratch), MSG_DONTWAIT) > 0; ++i) {
    }
    if (!answer.empty() && !needsHandshake()) {
        if (tls_) {
            ERR_clear_error();
            SSL_write(tls_->ssl(), answer.data(), static_cast<int>(answer.size()));
            ERR_clear_error();
        } else {
            ::send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
    }
    ACE_OS::shutdown(socket, ACE_SHUTDOWN_WRITE);
}

void HttpConnection::beginServing(bool keepAlive) {
    ++requestCount_;
    const HttpServerRequest& request = *request_;
    // A request refused while it was read may have left part of itself unread.
    const bool keep = keepAlive && response_->getStatus() == 200 && request.wantsKeepAlive();
    std::string protocol = request.getProtocol();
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

int HttpConnection::getHandle() const { return static_cast<int>(handle()); }

uint32_t HttpConnection::getPeerIpv4() const { return peer_.get_ip_address(); }

ssize_t HttpConnection::receive(char* buffer, size_t length, bool immediate) {
    return receiveWithin(buffer, length, immediate ? 0 : clientTimeout_);
}

ssize_t HttpConnection::receiveWithin(char* buffer, size_t length, int64_t milliseconds) {
    if (closed_ || needsHandshake()) {
        errno = ENOTCONN;
        return -1;
    }
    const ACE_Time_Value wait = toTimeValue(milliseconds);
    if (tls_) return tls_->recv(buffer, length, &wait);
    // Bytes that are there already are taken without waiting for the socket first.
    const ssize_t received = ::recv(plain_.get_handle(), buffer, length, MSG_DONTWAIT);
    if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || milliseconds <= 0) return received;
    return plain_.recv(buffer, length, &wait);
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
    const ACE_HANDLE socket = handle();
    size_t sent = 0;
    while (sent < length) {
        if (tls_) {
            ERR_clear_error();
            // After a "want" the same bytes are offered again, as OpenSSL requires.
            const int chunk = static_cast<int>(std::min<size_t>(length - sent, 1 << 30));
            const int result = SSL_write(tls_->ssl(), buffer + sent, chunk);
            if (result > 0) {
                sent += static_cast<size_t>(result);
                continue;
            }
            const int error = SSL_get_error(tls_->ssl(), result);
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_WRITE && waitToSend(socket, POLLOUT, milliseconds)) continue;
            if (error == SSL_ERROR_WANT_READ && waitToSend(socket, POLLIN, milliseconds)) continue;
            break;
        }
        const ssize_t result = ::send(socket, buffer + sent, length - sent, MSG_NOSIGNAL);
        if (result > 0) {
            sent += static_cast<size_t>(result);
            continue;
        }
        if (result < 0 && errno == EINTR) continue;
        if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitToSend(socket, POLLOUT, milliseconds))
            continue;
        break;
    }
    return sent;
}

ACE_HANDLE HttpConnection::handle() const { return tls_ ? tls_->get_handle() : plain_.get_handle(); }

bool HttpConnection::waitToSend(ACE_HANDLE socket, short events, int64_t milliseconds) const {
    if (milliseconds <= 0) return false;
    // A socket turns writable only once a good part of its send buffer is free again, and the
    // kernel grows that buffer to megabytes: a client that reads slowly but steadily can keep it
    // from turning writable for longer than the time-out. What the client takes is what counts:
    // while the bytes in the send queue go down, the time-out starts again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    int queued = -1;
    if (::ioctl(socket, SIOCOUTQ, &queued) != 0) queued = -1;
    for (;;) {
        const int64_t remaining = millisecondsUntil(deadline);
        if (remaining <= 0) {
            errno = ETIME;
            return false;
        }
        pollfd poller{socket, events, 0};
        const int ready = ::poll(&poller, 1, static_cast<int>(std::min(remaining, kProgressCheckMilliseconds)));
        if (ready > 0) return true;  // an error shows in the next send
        if (ready < 0 && errno != EINTR) return false;
        int now = -1;
        if (queued >= 0 && ::ioctl(socket, SIOCOUTQ, &now) == 0 && now < queued)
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

    const ACE_HANDLE socket = plain_.get_handle();
    iovec rest[8];
    int left = 0;
    for (int i = 0; i < count && left < 8; ++i) {
        if (blocks[i].iov_len > 0) rest[left++] = blocks[i];
    }
    iovec* next = rest;
    size_t sent = 0;
    while (left > 0) {
        msghdr message = {};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(left);
        const ssize_t result = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (result < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitToSend(socket, POLLOUT, clientTimeout_)) continue;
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
    const ACE_HANDLE socket = plain_.get_handle();
    off_t position = static_cast<off_t>(offset);
    int64_t sent = 0;
    while (sent < length) {
        const ssize_t result =
            ::sendfile(socket, fd, &position, static_cast<size_t>(std::min(length - sent, kSendfileMaxBytes)));
        if (result > 0) {
            sent += result;
            continue;
        }
        if (result == 0) break;  // the file is shorter than it was
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitToSend(socket, POLLOUT, clientTimeout_)) continue;
        break;
    }
    return sent;
}

std::string HttpConnection::getRemoteAddress() const {
    char text[64] = {0};
    return peer_.get_host_addr(text, sizeof(text)) ? std::string(text) : std::string();
}

void HttpConnection::close() {
    if (closed_) return;
    closed_ = true;
    const ACE_HANDLE handle = tls_ ? tls_->get_handle() : plain_.get_handle();
    if (handle == ACE_INVALID_HANDLE) return;
    if (tls_ && handshakeDone_) {
        // One try at the close notification; the socket is non-blocking and goes away next.
        SSL_shutdown(tls_->ssl());
        ERR_clear_error();
    }
    // Only a client that is still sending needs the lingering close; the others would only hold
    // the worker while they take their time to close their end.
    if (response_->isHeadSent() && !response_->hasSendFailed()) {
        char next;
        const bool inputWaiting = ::recv(handle, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
        if (inputWaiting || response_->getStatus() == 413) {
            ACE_OS::shutdown(handle, ACE_SHUTDOWN_WRITE);
            discardInput();
        }
    }
    if (tls_) {
        tls_->peer().close();
        tls_->set_handle(ACE_INVALID_HANDLE);
    } else {
        plain_.close();
    }
}

void HttpConnection::discardInput() {
    const ACE_HANDLE handle = this->handle();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMilliseconds);
    char buffer[4096];
    size_t discarded = 0;
    while (discarded < kLingerMaxBytes) {
        const int64_t remaining = millisecondsUntil(deadline);
        if (remaining <= 0) break;
        const ACE_Time_Value wait = toTimeValue(std::min(remaining, kLingerQuietMilliseconds));
        const ssize_t received = ACE::recv(handle, buffer, sizeof(buffer), &wait);
        if (received <= 0) break;
        discarded += static_cast<size_t>(received);
    }
}
