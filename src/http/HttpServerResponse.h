#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

class HttpStream;

// The response to one request. Body bytes are buffered and sent in pieces of the buffer size; the
// status line and the headers go out once, just before the first body bytes (at the first flush),
// so headers and cookies set after that are not sent. Nothing is sent unless something writes or
// flushes. Used by the one worker thread that serves the connection.
class HttpServerResponse {
public:
    using Map = std::map<std::string, std::string>;

    // Reasons of a 403, kept in subStatus.
    enum SubStatus : int32_t {
        kSubStatusNone = 0,              // none, or the permission rules
        kSubStatusSessionNotAdded = 1,   // the server's session limit, or the database
        kSubStatusUserDisabled = 2,
        kSubStatusUserSessionLimits = 3,
        kSubStatusTransferQuota = 4,
    };

    // `stream` (not owned) is where the bytes go; `bufferSize` is the size of the output pieces.
    HttpServerResponse(HttpStream* stream, int bufferSize);
    ~HttpServerResponse();
    HttpServerResponse(const HttpServerResponse&) = delete;
    HttpServerResponse& operator=(const HttpServerResponse&) = delete;

    // 0 before the head was parsed, 200 after a good head, else the HTTP status to answer.
    int32_t getStatus() const { return status_; }
    void setStatus(int32_t status) { status_ = status; }
    int32_t getSubStatus() const { return subStatus_; }
    void setSubStatus(int32_t subStatus) { subStatus_ = subStatus; }

    // Replaces a header of exactly the same name.
    void setHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
    bool getHeader(const std::string& name, std::string& value) const;
    void removeHeader(const std::string& name) { headers_.erase(name); }
    const Map& getHeaders() const { return headers_; }
    void setContentLength(int64_t length);
    void setContentType(const std::string& type) { setHeader("Content-Type", type); }
    // Sets "Location" and status 302.
    void redirect(const std::string& location);

    // Sent as "Set-Cookie: name=value;path=/".
    void setCookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
    const Map& getCookies() const { return cookies_; }

    // How the connection may be used after this answer, told before the pipeline runs:
    // `keepAlive` when the client and the server's limits allow another request on it,
    // `http11` when the client speaks HTTP/1.1 (chunked answers), `headOnly` for HEAD (the head
    // of the answer as to GET, with its length, but no body bytes).
    void prepare(bool keepAlive, bool http11, bool headOnly);
    bool isHeadOnly() const { return headOnly_; }

    enum class Flush { kNo, kYes };
    // Appends body bytes, sending each full buffer; with Flush::kYes ends with flush(). False once
    // a send has failed: the client is gone or stopped reading, and nothing more is sent to it.
    bool write(const char* bytes, size_t length, Flush flush = Flush::kNo);
    bool write(const std::string& bytes, Flush flush = Flush::kNo) {
        return write(bytes.data(), bytes.size(), flush);
    }
    // Sends `length` bytes of the open file `fd` from `offset` after the head and anything
    // buffered: straight from the file where the connection can (beyond kSmallFileBytes),
    // otherwise read in pieces of up to kFilePieceBytes, the first of them in one write with the
    // head. Returns how many bytes of the file went out; fewer than `length` means the send failed
    // (or the file was cut short). For HEAD nothing is read or sent and `length` is returned.
    int64_t writeFile(int fd, int64_t offset, int64_t length);
    // Up to this size a file is read and leaves with the head in one write.
    static constexpr int64_t kSmallFileBytes = 64 * 1024;
    // Pieces of a file read through the process (TLS, or a stream that cannot send from a file).
    static constexpr int64_t kFilePieceBytes = 64 * 1024;
    // Sends the head if it has not been sent, then the buffered bytes. False once a send has failed.
    // When the head leaves without a "Content-Length", the body is sent in chunks to an HTTP/1.1
    // client that keeps the connection, else the connection ends with it.
    bool flush();
    // Sends bytes written but not yet sent; sends nothing (not even the head) when none are buffered.
    bool finish() { return buffered_ > 0 ? flush() : !sendFailed_; }
    // Ends the answer: a head not yet sent gets the length of what is buffered, the rest goes out,
    // and a chunked body gets its last chunk. Sends nothing for a response that has no status.
    void complete();
    // The answer cannot be ended properly (a handler failed halfway): the connection must close.
    void abandon() { persistent_ = false; }
    // After complete(): the answer was whole and delimited, and the connection may carry the next
    // request.
    bool isPersistent() const { return persistent_ && completed_ && !sendFailed_; }

    bool isHeadSent() const { return headSent_; }
    bool hasSendFailed() const { return sendFailed_; }
    int getBufferSize() const { return bufferSize_; }

    // The status line, headers and cookies as they would be sent now.
    std::string formatHead() const;
    // "OK" for 200 and so on; empty for a status without a known phrase.
    static const char* reasonPhrase(int32_t status);

private:
    // Settles, just before the head is sent, how the body is delimited and whether the connection
    // stays open, and sets "Connection" and "Transfer-Encoding" to match.
    void settleFraming();
    // Sends the head (when not empty) and body bytes in one write where the stream can, the body
    // framed as a chunk when chunked; for HEAD only the head. False once a send has failed.
    bool sendOut(const std::string& head, const char* body, size_t bodyLength, const char* more = nullptr,
                 size_t moreLength = 0);
    bool bodyAllowed() const;

    HttpStream* const stream_;  // not owned
    const int bufferSize_;

    int32_t status_ = 0;
    int32_t subStatus_ = kSubStatusNone;
    Map headers_;
    Map cookies_;
    std::unique_ptr<char[]> buffer_;  // allocated on the first write
    std::unique_ptr<char[]> filePiece_;  // allocated on the first file read, as large as needed
    size_t filePieceSize_ = 0;
    size_t buffered_ = 0;
    bool headSent_ = false;
    bool sendFailed_ = false;

    bool prepared_ = false;  // without prepare() the head is sent as the handlers set it
    bool keepAlive_ = false;
    bool http11_ = true;
    bool headOnly_ = false;
    bool chunked_ = false;
    bool persistent_ = false;
    bool completed_ = false;
    int64_t declaredLength_ = -1;  // "Content-Length" as the head was sent; -1: none
    int64_t bodySent_ = 0;         // body bytes sent (for HEAD: that would have been sent)
};
