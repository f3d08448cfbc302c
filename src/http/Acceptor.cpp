/*
 * Listens for IPv4 connections through ACE, hidden behind the private Socket struct so callers
 * never see ACE types. open checks the port, resolves the address, then binds and listens with
 * address reuse, and installs the socket only once every step has succeeded. handle exposes the
 * socket for polling, and accept wraps each ready stream in an HttpConnection. close is also run
 * by the destructor and may be called again on a closed acceptor.
 */
#include "http/Acceptor.h"

#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <sys/socket.h>

#include <cerrno>

struct Acceptor::Socket {
    ACE_SOCK_Acceptor socket;
};

Acceptor::Acceptor() = default;

Acceptor::~Acceptor() { close(); }

Acceptor::OpenResult Acceptor::open(const std::string& address, int port) {
    // Reopening first closes any earlier socket, so a failed open leaves the acceptor closed.
    close();
    // A port beyond 16 bits would otherwise wrap and bind somewhere the owner never asked for.
    if (port < 0 || port > 65535) return OpenResult::kInvalidPort;
    ACE_INET_Addr bound;
    const u_short shortPort = static_cast<u_short>(port);
    if (!address.empty()) {
        // The 1 asks ACE to put the port in network order; a host that cannot be resolved gives
        // kInvalidAddress.
        if (bound.set(shortPort, address.c_str(), 1, AF_INET) != 0) return OpenResult::kInvalidAddress;
    } else if (bound.set(shortPort, static_cast<ACE_UINT32>(INADDR_ANY)) != 0) {
        return OpenResult::kInvalidPort;
    }
    std::unique_ptr<Socket> socket(new Socket);
    if (socket->socket.open(bound, 1, PF_INET, SOMAXCONN) != 0) return OpenResult::kCouldNotBind;
    // Non-blocking, so that the accept loop takes every waiting connection and then waits again.
    socket->socket.enable(ACE_NONBLOCK);
    socket_ = std::move(socket);
    return OpenResult::kListening;
}

int Acceptor::handle() const { return socket_ ? static_cast<int>(socket_->socket.get_handle()) : -1; }

std::unique_ptr<HttpConnection> Acceptor::accept(HttpConnection::Security security, int bufferSize,
                                                 int clientTimeoutMilliseconds) {
    ACE_SOCK_Stream stream;
    ACE_INET_Addr peer;
    // Needs a successful open first, since socket_ is used without a check. The final true
    // restarts an accept interrupted by a signal, and errno is saved across close so the caller
    // can tell EAGAIN from real errors.
    if (socket_->socket.accept(stream, &peer, nullptr, true) != 0) {
        const int error = errno;
        stream.close();
        errno = error;
        return nullptr;
    }
    stream.enable(ACE_NONBLOCK);
    return std::unique_ptr<HttpConnection>(
        new HttpConnection(stream, peer, security, bufferSize, clientTimeoutMilliseconds));
}

void Acceptor::close() {
    if (!socket_) return;
    socket_->socket.close();
    socket_.reset();
}
