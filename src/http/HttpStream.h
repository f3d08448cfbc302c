#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// The byte stream of one client connection, as the request and response see it. The socket
// connection implements it; tests use an in-memory one.
class HttpStream {
public:
    virtual ~HttpStream() = default;

    // One receive of at most `length` bytes, waiting the client time-out (none when `immediate`).
    // The number of bytes, 0 when the peer closed, -1 on error or time-out (errno tells which).
    virtual ssize_t receive(char* buffer, size_t length, bool immediate) = 0;
    // Sends the whole block, each wait bounded like receive. The bytes sent, or -1.
    virtual ssize_t send(const char* buffer, size_t length, bool immediate) = 0;
    // The peer's IPv4 address in dotted form.
    virtual std::string getRemoteAddress() const = 0;
};
