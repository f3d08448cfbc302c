/*
 * Builds one request from received bytes passed to feed in pieces. It gathers the head until the
 * blank line and has the request parse it. For a POST it then collects the body, either by
 * Content-Length or through feedChunked's chunk state machine, and hands it to parseBody. feed
 * returns true once the request is complete or refused, and a non-200 status on the response marks
 * a refusal. Bytes beyond the request are kept in leftover_.
 */
#include "http/RequestReader.h"

#include <algorithm>

#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"

namespace {

// A chunk-size line longer than this (the size with any extensions) is not a client's.
constexpr size_t kMaxChunkLineBytes = 1024;

// Returns -1 for a character that is not a hex digit; feedChunked ends the size digits there.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

RequestReader::RequestReader(HttpServerRequest& request, HttpServerResponse& response, uint32_t maxHeaderSize,
                             uint32_t maxPostSize)
    : request_(request), response_(response), maxHeaderSize_(maxHeaderSize), maxPostSize_(maxPostSize) {}

uint64_t RequestReader::getExpectedBodyLength() const {
    // Returns 0 when no length is known in advance: before the head, for a chunked body, or for
    // any method other than POST.
    if (!headComplete_ || request_.getMethod() != "POST" || chunked_) return 0;
    return request_.getContentLength();
}

bool RequestReader::wantsContinue() const {
    // This holds only before any body byte has arrived, and only once per request.
    return headComplete_ && !complete_ && !continueSent_ && request_.expectsContinue() && bodyBytes_ == 0;
}

bool RequestReader::finish() {
    complete_ = true;
    return true;
}

// The request counts as complete so that feed reports it done; the pipeline then answers with this
// status.
bool RequestReader::fail(int status) {
    response_.setStatus(status);
    return finish();
}

bool RequestReader::feed(const char* data, size_t length) {
    if (complete_) {
        // Bytes arriving after completion belong to the next request and are kept for it.
        leftover_.append(data, length);
        return true;
    }
    if (length == 0) return false;
    received_ = true;

    if (!headComplete_) {
        // Searching from three bytes before the old end finds a terminator split across receives,
        // such as "\r\n\r" followed by "\n".
        const size_t searchFrom = head_.size() < 3 ? 0 : head_.size() - 3;
        head_.append(data, length);
        const size_t end = head_.find("\r\n\r\n", searchFrom);
        if (end == std::string::npos) {
            // The size limit is checked only while no blank line has been found.
            if (head_.size() > maxHeaderSize_) return fail(413);
            return false;
        }
        std::string rest(head_, end + 4, std::string::npos);
        head_.resize(end + 4);
        response_.setStatus(request_.parseHead(head_));
        std::string().swap(head_);
        if (response_.getStatus() != 200) return finish();
        headComplete_ = true;
        chunked_ = request_.isChunked();

        if (request_.getMethod() != "POST") {
            // A GET or HEAD carries no body; what follows its head is the next request.
            if (chunked_ || request_.getContentLength() > 0) return fail(400);
            leftover_ = std::move(rest);
            return finish();
        }
        // A body that may never fit is refused before it is sent.
        if (!chunked_ && request_.getContentLength() > maxPostSize_) return fail(413);
        // When the head ended exactly at the end of this receive, a POST with Content-Length 0 is
        // complete; otherwise the body is awaited.
        if (rest.empty()) return !chunked_ && request_.getContentLength() == 0 ? finish() : false;
        // The bytes after the head are fed again, now as body, since headComplete_ is set.
        return feed(rest.data(), rest.size());
    }

    // Counts every byte received after the head, chunk framing included.
    bodyBytes_ += length;
    if (chunked_) return feedChunked(data, length);

    const uint64_t contentLength = request_.getContentLength();
    // For example, Content-Length 10 with 6 bytes held and 8 received takes 4 and keeps the other
    // 4 in leftover_.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(contentLength - body_.size(), length));
    body_.append(data, wanted);
    if (wanted < length) leftover_.assign(data + wanted, length - wanted);
    if (body_.size() < contentLength) return false;
    request_.parseBody(body_);
    std::string().swap(body_);
    return finish();
}

bool RequestReader::feedChunked(const char* data, size_t length) {
    size_t at = 0;
    while (at < length) {
        switch (chunkState_) {
            case ChunkState::kSize:
            case ChunkState::kTrailer: {
                const char c = data[at++];
                if (c != '\n') {
                    line_.push_back(c);
                    // Both limits count the bytes of the line, including any carriage return;
                    // trailerBytes_ adds up across all trailer lines.
                    if (chunkState_ == ChunkState::kSize && line_.size() > kMaxChunkLineBytes) return fail(400);
                    if (chunkState_ == ChunkState::kTrailer && ++trailerBytes_ > maxHeaderSize_) return fail(413);
                    continue;
                }
                if (!line_.empty() && line_.back() == '\r') line_.pop_back();
                if (chunkState_ == ChunkState::kTrailer) {
                    if (!line_.empty()) {
                        line_.clear();
                        continue;  // trailer fields are read and dropped
                    }
                    leftover_.assign(data + at, length - at);
                    request_.parseBody(body_);
                    std::string().swap(body_);
                    return finish();
                }
                // The size in hexadecimal, then any extensions after ";".
                uint64_t size = 0;
                size_t digits = 0;
                for (; digits < line_.size() && hexValue(line_[digits]) >= 0; ++digits) {
                    // Checked before the shift, since a size above UINT64_MAX >> 4 would lose its
                    // top bits. For example, "1A;x" gives 26.
                    if (size > (UINT64_MAX >> 4)) return fail(413);
                    size = (size << 4) | static_cast<uint64_t>(hexValue(line_[digits]));
                }
                // The digits must end the line or be followed by ";", a space or a tab.
                if (digits == 0 || (digits < line_.size() && line_[digits] != ';' && line_[digits] != ' ' &&
                                    line_[digits] != '\t'))
                    return fail(400);
                line_.clear();
                // The first test keeps the sum in the second from wrapping around; the sum keeps
                // the whole body within maxPostSize_.
                if (size > maxPostSize_ || body_.size() + size > maxPostSize_) return fail(413);
                chunkLeft_ = size;
                // A zero size ends the data; only trailer lines and the blank line follow.
                chunkState_ = size == 0 ? ChunkState::kTrailer : ChunkState::kData;
                break;
            }
            case ChunkState::kData: {
                const size_t piece = static_cast<size_t>(std::min<uint64_t>(chunkLeft_, length - at));
                body_.append(data + at, piece);
                at += piece;
                chunkLeft_ -= piece;
                if (chunkLeft_ == 0) chunkState_ = ChunkState::kDataEnd;
                break;
            }
            case ChunkState::kDataEnd: {
                // The line end after the data: "\r\n" (a bare "\n" is taken too).
                const char c = data[at++];
                // The carriage return is held in the otherwise empty line_, so a second one fails
                // the test below.
                if (c == '\r' && line_.empty()) {
                    line_.push_back(c);
                    continue;
                }
                if (c != '\n') return fail(400);
                line_.clear();
                chunkState_ = ChunkState::kSize;
                break;
            }
        }
    }
    // More bytes are needed before the request is complete.
    return false;
}
