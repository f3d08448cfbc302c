#pragma once

#include <cstdint>
#include <map>
#include <string>

class HttpClientResponse;

// One blocking HTTP/1.1 request to a host and port, over TCP or TLS: the form parameters go as the
// body, the whole answer is read until the peer closes. Over TLS the peer's certificate must be
// trusted by the system's certificates (OpenSSL's default paths, so SSL_CERT_FILE counts) and name
// the host, unless "httpClient.sslVerifyPeer" is false. Not shared between threads.
class HttpClientRequest {
public:
    static constexpr const char* kCategory = "HttpClientRequest";
    static constexpr int kDefaultBufferSize = 2048;
    static constexpr int kDefaultTimeout = 5000;

    HttpClientRequest(const std::string& host, const std::string& uri, uint16_t port);

    void setMethod(const std::string& method) { method_ = method; }
    void setQueryString(const std::string& queryString) { queryString_ = queryString; }
    void setParameter(const std::string& name, const std::string& value) { parameters_[name] = value; }
    void setHeader(const std::string& name, const std::string& value) { headers_[name] = value; }
    void setSecure(bool secure) { secure_ = secure; }
    // Milliseconds for the connect and for each send and receive; 0 or less waits without limit.
    void setTimeout(int milliseconds) { timeout_ = milliseconds; }
    void setBufferSize(int bytes) { bufferSize_ = bytes < 2 ? 2 : bytes; }

    const std::string& getHost() const { return host_; }
    uint16_t getPort() const { return port_; }
    const std::string& getUri() const { return uri_; }
    const std::string& getMethod() const { return method_; }
    bool isSecure() const { return secure_; }

    // The head and body as they are sent.
    std::string format() const;

    // Sends the request and reads the answer into `response`. False when the host, method, uri,
    // query string or a header holds a line break or a zero byte (nothing is sent), when no
    // connection or TLS session could be made, or when the answer was refused or ended before its
    // head was complete.
    bool execute(HttpClientResponse& response);

private:
    bool isSafeToSend() const;

    std::map<std::string, std::string> parameters_;
    std::map<std::string, std::string> headers_;
    std::string host_;
    uint16_t port_;
    std::string method_ = "GET";
    std::string uri_;
    std::string version_ = "1.1";
    std::string queryString_;
    int bufferSize_ = kDefaultBufferSize;
    int timeout_ = kDefaultTimeout;
    bool secure_ = false;
};
