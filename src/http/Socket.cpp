/*
 * Wraps the Linux socket calls and ACE helpers the HTTP code needs. Socket owns one descriptor and
 * can only be moved. Its non-waiting calls pass MSG_DONTWAIT whatever the descriptor's mode, its
 * blocking calls are bounded by SO_RCVTIMEO and SO_SNDTIMEO, and its waits use poll or ppoll.
 * ListeningSocket keeps an ACE acceptor behind a pointer, binds IPv4 only, and hands out each
 * accepted connection as a non-blocking Socket with TCP_NODELAY set. The ACE stream used to
 * connect or accept forgets its handle afterwards, so the Socket alone closes it.
 */
#include "http/Socket.h"

#include <ace/ACE.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace {

ACE_Time_Value toTimeValue(int64_t milliseconds) {
    // Negative times become zero. For example, 1500 ms becomes 1 s and 500000 µs.
    if (milliseconds < 0) milliseconds = 0;
    return ACE_Time_Value(static_cast<time_t>(milliseconds / 1000),
                          static_cast<suseconds_t>((milliseconds % 1000) * 1000));
}

}  // namespace

std::string PeerAddress::dotted() const {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ipv4 >> 24, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
    return text;
}

Socket::~Socket() { close(); }

// The moved-from socket gets -1, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        // The self-check matters here: closing first and then taking our own handle would leave a
        // closed descriptor.
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

Socket::ConnectResult Socket::connect(const std::string& host, uint16_t port, int milliseconds) {
    // Connecting again closes the descriptor held before.
    close();
    ACE_INET_Addr address;
    if (address.set(port, host.c_str(), 1, AF_INET) != 0) return ConnectResult::kInvalidAddress;
    const ACE_Time_Value limit = toTimeValue(milliseconds);
    ACE_SOCK_Stream stream;
    ACE_SOCK_Connector connector;
    // A null time value makes the connector wait without a limit, which is what 0 or a negative
    // `milliseconds` asks for.
    if (connector.connect(stream, address, milliseconds > 0 ? &limit : nullptr) != 0) return ConnectResult::kFailed;
    // A connect with a time-out leaves the socket non-blocking; the client's calls block.
    stream.disable(ACE_NONBLOCK);
    handle_ = stream.get_handle();
    // From here on the handle belongs to this Socket alone.
    stream.set_handle(ACE_INVALID_HANDLE);
    return ConnectResult::kConnected;
}

void Socket::setNonBlocking() {
    if (handle_ >= 0) ACE::set_flags(handle_, ACE_NONBLOCK);
}

void Socket::setBlockingTimeout(int milliseconds) {
    // 0 or a negative value leaves the socket's time-outs as they are.
    if (handle_ < 0 || milliseconds <= 0) return;
    // For example, 2500 ms becomes {2 s, 500000 µs}.
    const timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

void Socket::shutdownWrite() {
    if (handle_ >= 0) ACE_OS::shutdown(handle_, ACE_SHUTDOWN_WRITE);
}

void Socket::close() {
    if (handle_ < 0) return;
    ACE_OS::closesocket(handle_);
    handle_ = -1;
}

ssize_t Socket::receiveNow(char* buffer, size_t length) { return ::recv(handle_, buffer, length, MSG_DONTWAIT); }

ssize_t Socket::receiveWithin(char* buffer, size_t length, int64_t milliseconds) {
    // Bytes that are there already are taken without waiting for the socket first.
    const ssize_t received = receiveNow(buffer, length);
    // Returns at once when bytes came, when the peer closed (0), on any error other than
    // would-block, or when no wait is asked. Only an empty socket with a positive time goes on to
    // ACE::recv, which waits up to that time.
    if (received >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || milliseconds <= 0) return received;
    const ACE_Time_Value wait = toTimeValue(milliseconds);
    return ACE::recv(handle_, buffer, length, &wait);
}

ssize_t Socket::receiveBlocking(char* buffer, size_t length) { return ::recv(handle_, buffer, length, 0); }

bool Socket::hasInput() const {
    char next;
    // Peeking leaves the byte queued for the next receive; a closed peer (0) or an error gives
    // false.
    return ::recv(handle_, &next, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

ssize_t Socket::sendNow(const char* buffer, size_t length) {
    return ::send(handle_, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t Socket::sendBlocksNow(const iovec* blocks, int count) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(blocks);
    message.msg_iovlen = static_cast<size_t>(count);
    // Sends up to `count` blocks in one call and may send only part of them; the caller must
    // resume from the byte count it gets back.
    return ::sendmsg(handle_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

ssize_t Socket::sendFileNow(int fd, int64_t offset, size_t length) {
    off_t position = static_cast<off_t>(offset);
    // Because a position is passed, sendfile advances only this local copy and not the file's own
    // offset, so the caller passes the offset on each call; fewer than `length` bytes may go.
    return ::sendfile(handle_, fd, &position, length);
}

size_t Socket::sendAllBlocking(const char* buffer, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t result = ::send(handle_, buffer + sent, length - sent, MSG_NOSIGNAL);
        // An interrupted send is retried. A closed peer, an error, or a SO_SNDTIMEO time-out ends
        // the loop with the bytes sent so far.
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) break;
        sent += static_cast<size_t>(result);
    }
    return sent;
}

int Socket::waitUntilReady(bool forReading, int64_t milliseconds) const {
    pollfd poller{handle_, static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
    // A negative time gives poll 0, a check that does not wait.
    const int ready = ::poll(&poller, 1, static_cast<int>(milliseconds < 0 ? 0 : milliseconds));
    // An interrupting signal is reported like a time-out (0), not as an error.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return ready > 0 ? 1 : 0;
}

int Socket::waitForInput(int64_t microseconds) const {
    pollfd poller{handle_, POLLIN, 0};
    const timespec wait{static_cast<time_t>(microseconds / 1000000), static_cast<long>(microseconds % 1000000) * 1000};
    // A negative time passes no timespec, so ppoll waits without a limit; 1500000 µs becomes {1 s,
    // 500000000 ns}.
    const int ready = ::ppoll(&poller, 1, microseconds < 0 ? nullptr : &wait, nullptr);
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return ready > 0 ? 1 : 0;
}

int Socket::queuedOutput() const {
    int queued = -1;
    // SIOCOUTQ gives the bytes still in the send queue, that is, sent but not yet acknowledged by
    // the peer.
    if (::ioctl(handle_, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

struct ListeningSocket::Acceptor {
    ACE_SOCK_Acceptor socket;
};

ListeningSocket::ListeningSocket() = default;

ListeningSocket::~ListeningSocket() { close(); }

ListeningSocket::OpenResult ListeningSocket::open(const std::string& address, int port) {
    close();
    // A port beyond 16 bits would otherwise wrap and bind somewhere the owner never asked for.
    if (port < 0 || port > 65535) return OpenResult::kInvalidPort;
    ACE_INET_Addr bound;
    const u_short shortPort = static_cast<u_short>(port);
    if (!address.empty()) {
        if (bound.set(shortPort, address.c_str(), 1, AF_INET) != 0) return OpenResult::kInvalidAddress;
    } else if (bound.set(shortPort, static_cast<ACE_UINT32>(INADDR_ANY)) != 0) {
        return OpenResult::kInvalidPort;
    }
    std::unique_ptr<Acceptor> acceptor(new Acceptor);
    // The arguments ask for address reuse, IPv4, and the system's largest backlog.
    if (acceptor->socket.open(bound, 1, PF_INET, SOMAXCONN) != 0) return OpenResult::kCouldNotBind;
    // Non-blocking, so that the accept loop takes every waiting connection and then waits again.
    acceptor->socket.enable(ACE_NONBLOCK);
    // acceptor_ is set only on success, so after any failure handle() gives -1 and accept returns
    // a closed socket.
    acceptor_ = std::move(acceptor);
    return OpenResult::kListening;
}

int ListeningSocket::handle() const { return acceptor_ ? static_cast<int>(acceptor_->socket.get_handle()) : -1; }

Socket ListeningSocket::accept(PeerAddress& peer) {
    ACE_SOCK_Stream stream;
    ACE_INET_Addr address;
    // errno is kept across stream.close(), so the caller sees the accept's own error, for example
    // EAGAIN when no connection waits.
    if (!acceptor_ || acceptor_->socket.accept(stream, &address, nullptr, true) != 0) {
        const int error = errno;
        stream.close();
        errno = error;
        return Socket();
    }
    // The accepted socket does not inherit the listener's non-blocking mode here, so it is set on
    // each connection.
    stream.enable(ACE_NONBLOCK);
    // An answer leaves in several writes (TLS records, a head before a file); on a kept connection
    // no close pushes the last of them out, and waiting for the client's delayed acknowledgement
    // would stall every answer by tens of milliseconds.
    const int one = 1;
    ::setsockopt(stream.get_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peer.ipv4 = address.get_ip_address();
    peer.port = address.get_port_number();
    // The Socket takes the handle and the stream forgets it, so only the Socket closes it.
    Socket socket(stream.get_handle());
    stream.set_handle(ACE_INVALID_HANDLE);
    return socket;
}

void ListeningSocket::close() {
    if (!acceptor_) return;
    acceptor_->socket.close();
    acceptor_.reset();
}
