#include "http/HttpServerResponse.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Utilities.h"
#include "http/HttpStream.h"

namespace {

// CR and LF are dropped so that no name or value can add lines to the head.
std::string withoutLineBreaks(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n') result.push_back(c);
    }
    return result;
}

}  // namespace

HttpServerResponse::HttpServerResponse(HttpStream* stream, int bufferSize)
    : stream_(stream), bufferSize_(std::max(bufferSize, 1)) {}

HttpServerResponse::~HttpServerResponse() = default;

bool HttpServerResponse::getHeader(const std::string& name, std::string& value) const {
    const auto found = headers_.find(name);
    if (found == headers_.end()) return false;
    value = found->second;
    return true;
}

void HttpServerResponse::setContentLength(int64_t length) {
    setHeader("Content-Length", toString(static_cast<long long>(length)));
}

void HttpServerResponse::redirect(const std::string& location) {
    setHeader("Location", location);
    status_ = 302;
}

std::string HttpServerResponse::formatHead() const {
    std::string head = "HTTP/1.1 " + toString(status_) + "\r\n";
    for (const auto& header : headers_) {
        head += withoutLineBreaks(header.first) + ": " + withoutLineBreaks(header.second) + "\r\n";
    }
    for (const auto& cookie : cookies_) {
        head += "Set-Cookie: " + withoutLineBreaks(cookie.first) + "=" + withoutLineBreaks(cookie.second) +
                ";path=/\r\n";
    }
    head += "\r\n";
    return head;
}

bool HttpServerResponse::write(const char* bytes, size_t length, Flush flush) {
    if (!buffer_) {
        buffer_.reset(new char[bufferSize_ + 1]);
        std::memset(buffer_.get(), 0, bufferSize_ + 1);
    }
    while (length > 0) {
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
    if (!headSent_) {
        const std::string head = formatHead();
        headSent_ = true;
        if (buffered_ > 0 && stream_ && !sendFailed_) {
            // The head and the first body bytes leave in one write.
            const iovec blocks[] = {{const_cast<char*>(head.data()), head.size()}, {buffer_.get(), buffered_}};
            if (stream_->sendBlocks(blocks, 2) != head.size() + buffered_) sendFailed_ = true;
            std::memset(buffer_.get(), 0, bufferSize_ + 1);
            buffered_ = 0;
            return !sendFailed_;
        }
        sendBlock(head.data(), head.size());
    }
    if (buffered_ > 0) {
        sendBlock(buffer_.get(), buffered_);
        std::memset(buffer_.get(), 0, bufferSize_ + 1);
        buffered_ = 0;
    }
    return !sendFailed_;
}

int64_t HttpServerResponse::writeFile(int fd, int64_t offset, int64_t length) {
    if (sendFailed_ || !stream_ || length <= 0) return 0;
    // A large piece on a plain connection goes straight from the file; a small one is read and
    // leaves in one write with the head, which costs fewer calls than the two sends.
    if (stream_->canSendFromFile() && length > kSmallFileBytes) {
        if (!flush()) return 0;
        const int64_t sent = stream_->sendFromFile(fd, offset, length);
        if (sent != length) sendFailed_ = true;
        return sent;
    }
    const size_t pieceSize = static_cast<size_t>(std::min(length, kFilePieceBytes));
    if (filePieceSize_ < pieceSize) {
        filePiece_.reset(new char[pieceSize]);
        filePieceSize_ = pieceSize;
    }
    int64_t sent = 0;
    while (sent < length) {
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(length - sent, filePieceSize_));
        const ssize_t got = ::pread(fd, filePiece_.get(), wanted, static_cast<off_t>(offset + sent));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the file is shorter than it was, or cannot be read
        std::string head;
        if (!headSent_) head = formatHead();
        const iovec blocks[] = {{const_cast<char*>(head.data()), head.size()},
                                {buffer_.get(), buffered_},
                                {filePiece_.get(), static_cast<size_t>(got)}};
        const size_t before = head.size() + buffered_;
        const size_t out = stream_->sendBlocks(blocks, 3);
        headSent_ = true;
        if (buffered_ > 0) {
            std::memset(buffer_.get(), 0, bufferSize_ + 1);
            buffered_ = 0;
        }
        if (out > before) sent += static_cast<int64_t>(out - before);
        if (out != before + static_cast<size_t>(got)) {
            sendFailed_ = true;
            return sent;
        }
    }
    if (sent != length) sendFailed_ = true;
    return sent;
}

// After a failed send the client is gone or has stopped reading, and the stream may hold a cut
// piece: sending more would only hold the worker for another time-out per piece.
bool HttpServerResponse::sendBlock(const char* bytes, size_t length) {
    if (sendFailed_ || !stream_) return !sendFailed_;
    if (stream_->send(bytes, length, false) != static_cast<ssize_t>(length)) sendFailed_ = true;
    return !sendFailed_;
}
