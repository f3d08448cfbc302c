#pragma once

#include <cstdint>
#include <map>
#include <string>

class HttpClientResponse;

// One blocking HTTP/1.1 request to another server over TCP or TLS: a GET or a POST of form
// parameters, with "Connection: close", read until the peer closes. Used on the caller's thread.
//
// Over TLS (setSecure) the client uses a client context of its own, made once per process, never the
// server's; the host name goes out for SNI, and the peer's certificate must be trusted by the
// system's certificates (OpenSSL's default paths, so SSL_CERT_FILE counts) and name the host (an
// address: one of its IP entries), unless "httpClient.sslVerifyPeer" is false.
//
// Nothing that goes into the head (method, uri, query string, version, host, header names and
// values) may hold a CR, LF or zero byte: such a request could smuggle further headers or a second
// request to the peer, so execute() refuses it without connecting.
class HttpClientRequest {
public:
    using Map = std::map<std::string, std::string>;

    static constexpr int kDefaultBufferSize = 2048;
    static constexpr int kDefaultTimeout = 5000;  // milliseconds
    static constexpr const char* kCategory = "HttpClientRequest";

    HttpClientRequest(std::string host, std::string uri, uint16_t port);

    void setMethod(const std::string& method) { method_ = method; }
    void setQueryString(const std::string& queryString) { queryString_ = queryString; }
    // Sent as the body, "name=value" joined by "&", in name order, without URL encoding.
    void setParameter(const std::string& name, const std::string& value) { parameters_[name] = value; }
    void setHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
    // Sends `body` as it is, of `contentType`, instead of the form parameters.
    void setBody(const std::string& body, const std::string& contentType) {
        body_ = body;
        bodyType_ = contentType;
    }
    void setProtocolVersion(const std::string& version) { version_ = version; }
    void setBufferSize(int bytes) { bufferSize_ = bytes; }
    // Bounds the connect, each send and each receive; 0 or less waits without limit.
    void setTimeout(int milliseconds) { timeout_ = milliseconds; }
    // Speaks TLS on the port.
    void setSecure(bool secure) { secure_ = secure; }

    const std::string& getHost() const { return host_; }
    uint16_t getPort() const { return port_; }
    const std::string& getUri() const { return uri_; }
    const std::string& getMethod() const { return method_; }
    const std::string& getQueryString() const { return queryString_; }
    const Map& getParameters() const { return parameters_; }
    const Map& getHeaders() const { return headers_; }
    int getTimeout() const { return timeout_; }
    int getBufferSize() const { return bufferSize_; }
    bool isSecure() const { return secure_; }

    // The bytes execute() sends: the head, then the form body when there are parameters.
    std::string format() const;
    // Whether the head pieces are free of CR, LF and zero bytes.
    bool isWellFormed() const;

    // Connects, sends the request and reads the answer into `response`. False when the request is
    // not well formed, the address cannot be formed or reached, the TLS handshake or the check of
    // the peer fails (logged as a warning), the answer is refused (see
    // HttpClientResponse::receive), or no complete head came before the peer closed or went quiet.
    bool execute(HttpClientResponse& response);

private:
    std::string host_;
    std::string uri_;
    uint16_t port_;
    std::string method_ = "GET";
    std::string version_ = "1.1";
    std::string queryString_;
    Map parameters_;
    Map headers_;
    std::string body_;
    std::string bodyType_;
    int bufferSize_ = kDefaultBufferSize;
    int timeout_ = kDefaultTimeout;
    bool secure_ = false;
};
