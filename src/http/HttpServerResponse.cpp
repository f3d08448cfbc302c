/*
 * Builds and sends one HTTP response. Status, headers and cookies are collected first, body bytes
 * pass through a fixed-size buffer, and the head leaves with the first bytes sent. prepare records
 * whether the client keeps the connection, speaks HTTP/1.1 and asked with HEAD. settleFraming runs
 * once, before the head is formatted, and uses those flags and the Content-Length header to choose
 * a declared length, chunked encoding or a closing connection. write, flush and writeFile send
 * through sendOut, which counts body bytes and frames each send as one chunk; complete ends the
 * body and decides whether the connection can serve another request.
 */
#include "http/HttpServerResponse.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Text.h"
#include "core/Utilities.h"
#include "http/HttpStream.h"

namespace {

// CR and LF are dropped so that no name or value can add lines to the head.
void appendWithoutLineBreaks(std::string& head, const std::string& text) {
    if (text.find_first_of("\r\n") == std::string::npos) {
        head += text;
        return;
    }
    for (const char c : text) {
        if (c != '\r' && c != '\n') head.push_back(c);
    }
}

}  // namespace

// A size below 1 is raised to 1, so each pass of write moves at least one byte.
HttpServerResponse::HttpServerResponse(HttpStream* stream, int bufferSize)
    : stream_(stream), bufferSize_(std::max(bufferSize, 1)) {}

HttpServerResponse::~HttpServerResponse() = default;

bool HttpServerResponse::getHeader(const std::string& name, std::string& value) const {
    const auto found = headers_.find(name);
    if (found == headers_.end()) return false;
    value = found->second;
    return true;
}

// The length is kept only as a header; settleFraming reads it back when the head is built.
void HttpServerResponse::setContentLength(int64_t length) {
    setHeader("Content-Length", toString(static_cast<long long>(length)));
}

void HttpServerResponse::redirect(const std::string& location) {
    setHeader("Location", location);
    status_ = 302;
}

const char* HttpServerResponse::reasonPhrase(int32_t status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        // An unknown status still gets a status line, with an empty phrase after the space.
        default: return "";
    }
}

std::string HttpServerResponse::formatHead() const {
    std::string head;
    head.reserve(512);
    // The status line says HTTP/1.1 whatever protocol the request used.
    head += "HTTP/1.1 ";
    head += toString(status_);
    head += ' ';
    head += reasonPhrase(status_);
    head += "\r\n";
    // Headers go out in the container's iteration order. Each cookie then gets its own Set-Cookie
    // line with path=/.
    for (const auto& header : headers_) {
        appendWithoutLineBreaks(head, header.first);
        head += ": ";
        appendWithoutLineBreaks(head, header.second);
        head += "\r\n";
    }
    for (const auto& cookie : cookies_) {
        head += "Set-Cookie: ";
        appendWithoutLineBreaks(head, cookie.first);
        head += '=';
        appendWithoutLineBreaks(head, cookie.second);
        head += ";path=/\r\n";
    }
    head += "\r\n";
    return head;
}

void HttpServerResponse::prepare(bool keepAlive, bool http11, bool headOnly) {
    // Without prepare, settleFraming reads only the declared length and leaves headers and
    // persistence as they are, so prepare must come before the first flush.
    prepared_ = true;
    keepAlive_ = keepAlive;
    http11_ = http11;
    headOnly_ = headOnly;
}

bool HttpServerResponse::bodyAllowed() const {
    // 1xx, 204 and 304 answers carry no body, so they need neither a length nor chunks.
    return !(status_ / 100 == 1 || status_ == 204 || status_ == 304);
}

void HttpServerResponse::settleFraming() {
    // Only a Content-Length of plain digits counts as declared; anything else leaves -1, meaning
    // unknown.
    declaredLength_ = -1;
    std::string length;
    if (getHeader("Content-Length", length) && !length.empty() &&
        length.find_first_not_of("0123456789") == std::string::npos) {
        declaredLength_ = static_cast<int64_t>(std::strtoll(length.c_str(), nullptr, 10));
    }
    if (!prepared_) return;

    std::string connection;
    // A "Connection: close" set on this response overrides the client's wish to keep the
    // connection.
    bool keep = keepAlive_ && !(getHeader("Connection", connection) && toLowerAscii(connection) == "close");
    chunked_ = false;
    // An HTTP/1.1 keep-alive 200 with no length becomes chunked. The same answer to HTTP/1.0 is
    // sent with Connection: close instead.
    if (bodyAllowed() && declaredLength_ < 0) {
        // Only the end of the connection could tell where a body of unknown length ends, unless
        // an HTTP/1.1 client takes it in chunks.
        if (keep && http11_) chunked_ = true;
        else keep = false;
    }
    if (chunked_) {
        headers_.erase("Content-Length");
        setHeader("Transfer-Encoding", "chunked");
    } else {
        headers_.erase("Transfer-Encoding");
    }
    // HTTP/1.0 needs an explicit keep-alive; HTTP/1.1 persists by default, so the header is
    // dropped.
    if (!keep) setHeader("Connection", "close");
    else if (!http11_) setHeader("Connection", "keep-alive");
    else headers_.erase("Connection");
    persistent_ = keep;
}

bool HttpServerResponse::sendOut(const std::string& head, const char* body, size_t bodyLength, const char* more,
                                 size_t moreLength) {
    // After one failed send, each later call does nothing and reports failure. With no stream,
    // nothing is sent and success is reported.
    if (sendFailed_ || !stream_) return !sendFailed_;
    const size_t total = bodyLength + moreLength;
    // Bytes are counted even when only the head leaves, so for HEAD the count still matches the
    // declared length in complete.
    bodySent_ += static_cast<int64_t>(total);
    if (headOnly_ || total == 0) {
        if (!head.empty() && stream_->send(head.data(), head.size(), false) != static_cast<ssize_t>(head.size()))
            sendFailed_ = true;
        return !sendFailed_;
    }
    char chunkLine[24];
    size_t chunkLineLength = 0;
    // The chunk size is the hex count of both blocks together, so 300 bytes give "12c" and a CRLF.
    // The 24-byte buffer holds 16 hex digits, the CRLF and the terminator.
    if (chunked_) chunkLineLength = static_cast<size_t>(std::snprintf(chunkLine, sizeof chunkLine, "%zx\r\n", total));
    static const char kLineEnd[] = "\r\n";
    // Empty blocks are passed with zero length, so one gather call serves chunked and plain sends
    // alike.
    const iovec blocks[] = {{const_cast<char*>(head.data()), head.size()},
                            {chunkLine, chunkLineLength},
                            {const_cast<char*>(body), bodyLength},
                            {const_cast<char*>(more), moreLength},
                            {const_cast<char*>(kLineEnd), chunked_ ? size_t{2} : size_t{0}}};
    size_t expected = 0;
    for (const iovec& block : blocks) expected += block.iov_len;
    // A short count is taken as failure, and the remainder is not sent.
    if (stream_->sendBlocks(blocks, 5) != expected) sendFailed_ = true;
    return !sendFailed_;
}

bool HttpServerResponse::write(const char* bytes, size_t length, Flush flush) {
    if (!buffer_) {
        // The buffer is allocated and zeroed on the first write; write never fills the extra byte
        // past bufferSize_.
        buffer_.reset(new char[bufferSize_ + 1]);
        std::memset(buffer_.get(), 0, bufferSize_ + 1);
    }
    while (length > 0) {
        // With a 4096-byte buffer and 10000 bytes, two full buffers are flushed and 1808 bytes
        // stay buffered.
        const size_t piece = std::min(length, static_cast<size_t>(bufferSize_) - buffered_);
        std::memcpy(buffer_.get() + buffered_, bytes, piece);
        buffered_ += piece;
        bytes += piece;
        length -= piece;
        // A full buffer goes out at once, with the head before it when that has not been sent.
        if (buffered_ == static_cast<size_t>(bufferSize_) && !this->flush()) return false;
    }
    if (flush == Flush::kYes) return this->flush();
    return !sendFailed_;
}

bool HttpServerResponse::flush() {
    std::string head;
    // The head is built only on the first flush, which also settles framing. Headers set after
    // that are never sent.
    if (!headSent_) {
        settleFraming();
        head = formatHead();
        headSent_ = true;
    }
    // Once the head is out, a flush with nothing buffered sends nothing.
    if (head.empty() && buffered_ == 0) return !sendFailed_;
    // The head and the first body bytes leave in one write.
    sendOut(head, buffer_.get(), buffered_);
    if (buffered_ > 0) {
        std::memset(buffer_.get(), 0, bufferSize_ + 1);
        buffered_ = 0;
    }
    return !sendFailed_;
}

void HttpServerResponse::complete() {
    if (completed_) return;
    completed_ = true;
    if (!headSent_) {
        // No status and nothing sent means there is no answer to send, so the connection is not
        // kept.
        if (status_ == 0) {
            persistent_ = false;
            return;
        }
        // A body that fits in the buffer gets its exact length: 120 buffered bytes become
        // Content-Length: 120. It then needs no chunks, and the connection can stay open.
        if (prepared_ && bodyAllowed() && !headers_.count("Content-Length") && !headers_.count("Transfer-Encoding"))
            setContentLength(static_cast<int64_t>(buffered_));
    }
    flush();
    if (chunked_ && !headOnly_) {
        // The zero-size last chunk ends a chunked body. HEAD answers have no body, so they send no
        // terminator.
        static const char kLastChunk[] = "0\r\n\r\n";
        if (!sendFailed_ && stream_ && stream_->send(kLastChunk, 5, false) != 5) sendFailed_ = true;
    }
    // A body shorter or longer than declared leaves the client unable to find the next answer.
    if (declaredLength_ >= 0 && bodyAllowed() && bodySent_ != declaredLength_) persistent_ = false;
}

int64_t HttpServerResponse::writeFile(int fd, int64_t offset, int64_t length) {
    // Returns the file bytes counted as sent, or 0 when nothing can be sent.
    if (sendFailed_ || !stream_ || length <= 0) return 0;
    if (headOnly_) {
        if (!flush()) return 0;
        // Only the head leaves, but the length is counted so that complete's length check passes.
        bodySent_ += length;
        return length;
    }
    // A large piece on a plain connection goes straight from the file; a small one is read and
    // leaves in one write with the head, which costs fewer calls than the two sends.
    if (stream_->canSendFromFile() && length > kSmallFileBytes) {
        // Flushing first puts the head and buffered bytes ahead of the file's bytes. A chunked
        // body goes on to the reading loop, because bytes sent straight from the file would carry
        // no chunk framing.
        if (!flush()) return 0;
        if (!chunked_) {
            const int64_t sent = stream_->sendFromFile(fd, offset, length);
            bodySent_ += sent;
            // A short send marks the response failed, and the return value still tells how much
            // went out.
            if (sent != length) sendFailed_ = true;
            return sent;
        }
    }
    // The read buffer is kept between calls and only grows, up to kFilePieceBytes.
    const size_t pieceSize = static_cast<size_t>(std::min(length, kFilePieceBytes));
    if (filePieceSize_ < pieceSize) {
        filePiece_.reset(new char[pieceSize]);
        filePieceSize_ = pieceSize;
    }
    int64_t sent = 0;
    while (sent < length) {
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(length - sent, filePieceSize_));
        const ssize_t got = ::pread(fd, filePiece_.get(), wanted, static_cast<off_t>(offset + sent));
        // An interrupted read is retried at the same offset.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the file is shorter than it was, or cannot be read
        std::string head;
        if (!headSent_) {
            settleFraming();
            head = formatHead();
            headSent_ = true;
        }
        // Each piece leaves with any buffered bytes in front of it, and the head too on the first
        // piece, as a single chunk when chunked.
        const bool ok = sendOut(head, buffer_.get(), buffered_, filePiece_.get(), static_cast<size_t>(got));
        if (buffered_ > 0) {
            std::memset(buffer_.get(), 0, bufferSize_ + 1);
            buffered_ = 0;
        }
        if (!ok) return sent;
        sent += got;
    }
    // A file that ends early or cannot be read marks the whole response failed, since fewer bytes
    // than asked went out.
    if (sent != length) sendFailed_ = true;
    return sent;
}
