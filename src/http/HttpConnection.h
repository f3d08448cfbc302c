#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/HttpStream.h"
#include "http/Socket.h"

class TlsChannel;

// One accepted client socket with the request and response read and written over it. Owned by
// whoever holds it: the I/O loop while a request arrives or while it waits idle for the next one,
// then a worker or the waiting line. The socket is non-blocking; every wait is bounded by the
// client time-out. Closed when destroyed.
class HttpConnection : public HttpStream {
public:
    enum class Security { kPlain, kTls };

    // Takes over the accepted `socket`. With Security::kTls the socket speaks TLS once the
    // handshake has succeeded.
    HttpConnection(Socket socket, const PeerAddress& peer, Security security, int bufferSize,
                   int clientTimeoutMilliseconds);
    ~HttpConnection() override;
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    bool needsHandshake() const;
    // What a non-blocking step needs before it can go on.
    enum class Step { kDone, kWantRead, kWantWrite, kFailed };
    // Takes the server side of the TLS handshake as far as the bytes at hand allow, without
    // waiting. After kFailed the connection is to be closed without a response.
    Step continueHandshake();
    // One receive that does not wait: the bytes, 0 when the peer closed, -1 with errno (EAGAIN:
    // nothing yet; `wantWrite` tells when TLS needs the socket writable before it can read).
    ssize_t receiveNow(char* buffer, size_t length, bool& wantWrite);
    // Answers a client that is not served (a time-out, a full server) with `answer` when it can
    // go at once, and shuts the socket for writing; the destructor closes it.
    void refuse(const std::string& answer);
    // The socket, for the I/O loop's polling.
    int getHandle() const { return socket_.handle(); }
    // The peer's IPv4 address in host byte order.
    uint32_t getPeerIpv4() const { return peer_.ipv4; }
    // Runs once when the connection is destroyed, wherever that happens.
    void setReleaseHook(std::function<void()> hook) { releaseHook_ = std::move(hook); }
    // Runs once: when leaveAddressSlot is called (a worker takes the connection), or else when the
    // connection is destroyed.
    void setAddressSlotHook(std::function<void()> hook) { addressSlotHook_ = std::move(hook); }
    void leaveAddressSlot() {
        if (addressSlotHook_) std::exchange(addressSlotHook_, nullptr)();
    }

    ssize_t receive(char* buffer, size_t length, bool immediate) override;
    ssize_t send(const char* buffer, size_t length, bool immediate) override;
    std::string getRemoteAddress() const override { return peer_.dotted(); }
    size_t sendBlocks(const iovec* blocks, int count) override;
    // Plain connections send files straight from the file; TLS encrypts in the process.
    bool canSendFromFile() const override { return !tls_ && !closed_; }
    int64_t sendFromFile(int fd, int64_t offset, int64_t length) override;

    // Waits at most `microseconds` for the client's next bytes: 1 there, 0 the time passed, -1 an
    // error. Meant after receiveNow found nothing, which leaves TLS no decrypted bytes in hand.
    int waitForInput(int64_t microseconds) const { return socket_.waitForInput(microseconds); }
    // One receive that waits at most `milliseconds` (0: does not wait).
    ssize_t receiveWithin(char* buffer, size_t length, int64_t milliseconds);

    // Ends the connection: after a response, the client is given a moment to read it before the
    // socket goes away. Called by the destructor when not called before.
    void close();

    HttpServerRequest& getRequest() { return *request_; }
    HttpServerResponse& getResponse() { return *response_; }
    int getClientTimeout() const { return clientTimeout_; }

    // Requests handed to a worker on this connection so far.
    int getRequestCount() const { return requestCount_; }
    // Called as the request goes to a worker: counts it and tells the response whether the
    // connection may stay open after it (`keepAlive`, when the server's limits allow).
    void beginServing(bool keepAlive);
    // After a response that leaves the connection open: a fresh request and response for the next
    // request.
    void startNextRequest();
    // Bytes that arrived after the request being served, kept for the next one.
    void setLeftover(std::string leftover) { leftover_ = std::move(leftover); }
    std::string takeLeftover() { return std::move(leftover_); }
    // Sends "100 Continue" without waiting; false when it could not go at once.
    bool sendContinue();

private:
    void discardInput();
    // Sends as much of the block as the client takes, waiting as waitToSend does. The bytes sent.
    size_t sendAll(const char* buffer, size_t length, int64_t milliseconds);
    // Waits until the socket is ready for writing (or reading, when TLS must read before it can
    // write). Gives up (false, errno ETIME) once `milliseconds` pass in which the client took no
    // bytes of what was sent before; 0 does not wait.
    bool waitToSend(bool forReading, int64_t milliseconds);

    const PeerAddress peer_;
    const int clientTimeout_;  // milliseconds
    Socket socket_;
    std::unique_ptr<TlsChannel> tls_;  // with Security::kTls
    bool tlsFailed_ = false;           // no TLS session could be made
    bool closed_ = false;
    std::function<void()> releaseHook_;
    std::function<void()> addressSlotHook_;

    const int bufferSize_;
    int requestCount_ = 0;
    std::string leftover_;
    std::unique_ptr<HttpServerRequest> request_;
    std::unique_ptr<HttpServerResponse> response_;
};
