#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// An IPv4 address and port of a peer.
struct PeerAddress {
    uint32_t ipv4 = 0;  // host byte order
    uint16_t port = 0;
    std::string dotted() const;
};

// One connected TCP socket of ours, server or client side, with the few calls the HTTP code makes
// on it; every socket call of the HTTP code goes through here (and TLS through Tls.h). Owns its
// descriptor and closes it when destroyed. Calls report like the system's: bytes, 0 when the peer
// closed, -1 with errno (EAGAIN when a call that does not wait would have to).
class Socket {
public:
    Socket() = default;
    // Takes over `handle`.
    explicit Socket(int handle) : handle_(handle) {}
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    enum class ConnectResult { kConnected, kInvalidAddress, kFailed };
    // Connects to `host` (a dotted address or a name, resolved) and `port`, waiting at most
    // `milliseconds` (0 or less: no limit). The socket stays blocking; time-outs of later calls
    // are their own.
    ConnectResult connect(const std::string& host, uint16_t port, int milliseconds);

    int handle() const { return handle_; }
    bool isOpen() const { return handle_ >= 0; }
    void setNonBlocking();
    // Every later blocking receive and send on the socket waits at most `milliseconds` (0: no limit).
    void setBlockingTimeout(int milliseconds);
    void shutdownWrite();
    void close();

    // Without waiting.
    ssize_t receiveNow(char* buffer, size_t length);
    // Waits at most `milliseconds` (0: not at all) for bytes; a time-out gives -1 with ETIME.
    ssize_t receiveWithin(char* buffer, size_t length, int64_t milliseconds);
    // A blocking receive, bounded by setBlockingTimeout.
    ssize_t receiveBlocking(char* buffer, size_t length);
    // Whether bytes from the peer wait unread.
    bool hasInput() const;
    // Without waiting; a peer that is gone gives -1 (EPIPE), never a signal.
    ssize_t sendNow(const char* buffer, size_t length);
    ssize_t sendBlocksNow(const iovec* blocks, int count);
    // Straight from the open file `fd`, without copying through the process.
    ssize_t sendFileNow(int fd, int64_t offset, size_t length);
    // Sends all of the block, blocking (bounded by setBlockingTimeout); the bytes sent.
    size_t sendAllBlocking(const char* buffer, size_t length);

    // Waits at most `milliseconds` until the socket can be written (or read, with `forReading`):
    // 1 ready, 0 the time passed, -1 an error.
    int waitUntilReady(bool forReading, int64_t milliseconds) const;
    // Waits at most `microseconds` for bytes to read: 1 ready, 0 the time passed, -1 an error.
    int waitForInput(int64_t microseconds) const;
    // Bytes sent but not yet taken by the peer; -1 when unknown.
    int queuedOutput() const;

private:
    int handle_ = -1;
};

// The listening socket of the server: IPv4, non-blocking, for the connector's I/O loop to poll.
class ListeningSocket {
public:
    enum class OpenResult { kListening, kInvalidPort, kInvalidAddress, kCouldNotBind };

    ListeningSocket();
    ~ListeningSocket();  // closes
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Binds `address` (empty: every local address) and `port` and listens, reusing the address.
    OpenResult open(const std::string& address, int port);
    int handle() const;
    // The next waiting connection, non-blocking, or a closed socket with errno set (EAGAIN when
    // none waits).
    Socket accept(PeerAddress& peer);
    void close();

private:
    struct Acceptor;
    std::unique_ptr<Acceptor> acceptor_;
};
