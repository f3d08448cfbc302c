#pragma once

#include <memory>
#include <string>

#include "http/HttpConnection.h"

// The connector's listening socket (ACE): IPv4, non-blocking, with one thread waiting on it.
class Acceptor {
public:
    enum class OpenResult { kListening, kInvalidPort, kInvalidAddress, kCouldNotBind };

    Acceptor();
    ~Acceptor();  // closes
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Binds `address` (empty: every local address) and `port` and listens.
    OpenResult open(const std::string& address, int port);
    // Blocks until a connection waits or the socket is shut down: 0, or -1 with errno on failure.
    int wait();
    // The next waiting connection, or null when none waits.
    std::unique_ptr<HttpConnection> accept(HttpConnection::Security security, int bufferSize,
                                           int clientTimeoutMilliseconds);
    // Wakes a thread blocked in wait(), which closing alone does not.
    void shutdown();
    void close();

private:
    struct Socket;
    std::unique_ptr<Socket> socket_;
};
