#pragma once

#include <memory>
#include <string>

#include "http/HttpConnection.h"

// The connector's listening socket (ACE): IPv4, non-blocking, polled by the connector's I/O thread.
class Acceptor {
public:
    enum class OpenResult { kListening, kInvalidPort, kInvalidAddress, kCouldNotBind };

    Acceptor();
    ~Acceptor();  // closes
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Binds `address` (empty: every local address) and `port` and listens.
    OpenResult open(const std::string& address, int port);
    // The listening socket, for polling.
    int handle() const;
    // The next waiting connection, or null with errno set (EAGAIN when none waits).
    std::unique_ptr<HttpConnection> accept(HttpConnection::Security security, int bufferSize,
                                           int clientTimeoutMilliseconds);
    void close();

private:
    struct Socket;
    std::unique_ptr<Socket> socket_;
};
