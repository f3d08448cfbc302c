#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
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

    // Sends the blocks in order, as one write where the stream can. The number of bytes that went
    // out: the total of the blocks, or fewer when a send failed.
    virtual size_t sendBlocks(const iovec* blocks, int count) {
        size_t sent = 0;
        for (int i = 0; i < count; ++i) {
            if (blocks[i].iov_len == 0) continue;
            if (send(static_cast<const char*>(blocks[i].iov_base), blocks[i].iov_len, false) !=
                static_cast<ssize_t>(blocks[i].iov_len))
                return sent;
            sent += blocks[i].iov_len;
        }
        return sent;
    }

    // True when sendFromFile sends straight from the file, without copying through the process.
    virtual bool canSendFromFile() const { return false; }
    // Sends `length` bytes of the open file `fd` from `offset` (only when canSendFromFile). The
    // number of bytes that went out: `length`, or fewer when a send failed or the file ended.
    virtual int64_t sendFromFile(int fd, int64_t offset, int64_t length) {
        (void)fd;
        (void)offset;
        (void)length;
        return 0;
    }
};
