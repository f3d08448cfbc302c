#include "http/RequestReader.h"

#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"

RequestReader::RequestReader(HttpServerRequest& request, HttpServerResponse& response, uint32_t maxHeaderSize,
                             uint32_t maxPostSize)
    : request_(request), response_(response), maxHeaderSize_(maxHeaderSize), maxPostSize_(maxPostSize) {}

uint64_t RequestReader::getExpectedBodyLength() const {
    if (!headComplete_ || request_.getMethod() != "POST") return 0;
    return request_.getContentLength();
}

bool RequestReader::finish() {
    complete_ = true;
    return true;
}

bool RequestReader::feed(const char* data, size_t length) {
    if (complete_) return true;
    if (length == 0) return false;
    received_ = true;

    if (headComplete_) {
        body_.append(data, length);
    } else {
        const size_t searchFrom = head_.size() < 3 ? 0 : head_.size() - 3;
        head_.append(data, length);
        const size_t end = head_.find("\r\n\r\n", searchFrom);
        if (end != std::string::npos) {
            body_.assign(head_, end + 4, std::string::npos);
            head_.resize(end + 4);
            response_.setStatus(request_.parseHead(head_));
            if (response_.getStatus() != 200) return finish();
            headComplete_ = true;
            std::string().swap(head_);
        } else if (head_.size() > maxHeaderSize_) {
            response_.setStatus(413);
            return finish();
        } else {
            return false;
        }
    }

    if (request_.getMethod() != "POST") {
        if (!body_.empty()) response_.setStatus(400);
        return finish();
    }
    const uint64_t contentLength = request_.getContentLength();
    // A body that may never fit is refused before it is sent.
    if (contentLength > maxPostSize_ || body_.size() > contentLength) {
        response_.setStatus(413);
        return finish();
    }
    if (body_.size() < contentLength) return false;
    request_.parseBody(body_);
    std::string().swap(body_);
    return finish();
}
