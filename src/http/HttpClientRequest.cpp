#include "http/HttpClientRequest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "http/HttpClientResponse.h"

namespace {

bool hasLineBreakOrZero(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// The client's own TLS context, made once per process; the server's context is never touched.
SSL_CTX* clientContext() {
    static SSL_CTX* context = [] {
        SSL_CTX* made = SSL_CTX_new(TLS_client_method());
        if (made) {
            SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
            SSL_CTX_set_default_verify_paths(made);
        }
        return made;
    }();
    return context;
}

bool verifyPeer() {
    ConfigManager* config = ConfigManager::instance();
    if (!config || !config->has(Settings::kSslVerifyPeer.key)) return Settings::kSslVerifyPeer.defaultValue;
    return config->getBool(Settings::kSslVerifyPeer.key);
}

std::string openSslError() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "connection closed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

void setTimeouts(int fd, int milliseconds) {
    if (milliseconds <= 0) return;
    timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

// A connected TCP socket, or -1.
int connectTo(const std::string& host, uint16_t port, int timeout) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return -1;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    for (const addrinfo* address = found; address; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) continue;
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        bool connected = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            connected = ::poll(&wait, 1, timeout > 0 ? timeout : -1) == 1 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (connected) {
            ::fcntl(fd, F_SETFL, flags);
            setTimeouts(fd, timeout);
            return fd;
        }
        ::close(fd);
    }
    return -1;
}

// The connection of one exchange: a socket, with a TLS session over it when secure.
class Channel {
public:
    ~Channel() {
        if (ssl_) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    bool open(const std::string& host, uint16_t port, bool secure, int timeout) {
        fd_ = connectTo(host, port, timeout);
        if (fd_ < 0) return false;
        if (!secure) return true;
        SSL_CTX* context = clientContext();
        ssl_ = context ? SSL_new(context) : nullptr;
        if (!ssl_) return fail(host, port, "no TLS context");
        SSL_set_fd(ssl_, fd_);
        in_addr address;
        const bool isAddress = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
        if (!isAddress) SSL_set_tlsext_host_name(ssl_, host.c_str());
        if (verifyPeer()) {
            SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
            X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl_);
            const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1
                                         : X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), 0) == 1;
            if (!named) return fail(host, port, "the host name cannot be checked");
        } else {
            SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
        }
        if (SSL_connect(ssl_) != 1) {
            const long verified = SSL_get_verify_result(ssl_);
            return fail(host, port,
                        verified != X509_V_OK ? X509_verify_cert_error_string(verified) : openSslError());
        }
        return true;
    }

    bool sendAll(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const char* data = bytes.data() + sent;
            const size_t left = bytes.size() - sent;
            const ssize_t done = ssl_ ? SSL_write(ssl_, data, static_cast<int>(left))
                                      : ::send(fd_, data, left, MSG_NOSIGNAL);
            if (done <= 0) {
                if (!ssl_ && errno == EINTR) continue;
                return false;
            }
            sent += static_cast<size_t>(done);
        }
        return true;
    }

    // The bytes received, 0 when the peer closed, -1 on error or time-out.
    ssize_t receive(char* buffer, size_t length) {
        for (;;) {
            const ssize_t got = ssl_ ? SSL_read(ssl_, buffer, static_cast<int>(length)) : ::recv(fd_, buffer, length, 0);
            if (got < 0 && !ssl_ && errno == EINTR) continue;
            return got;
        }
    }

private:
    bool fail(const std::string& host, uint16_t port, const std::string& reason) {
        LOG_WARNING(HttpClientRequest::kCategory, "TLS connection to %s:%u failed [%s]", host.c_str(),
                    static_cast<unsigned>(port), reason.c_str());
        return false;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
};

}  // namespace

HttpClientRequest::HttpClientRequest(const std::string& host, const std::string& uri, uint16_t port)
    : host_(host), port_(port), uri_(uri) {}

std::string HttpClientRequest::format() const {
    std::string body;
    for (const auto& parameter : parameters_) {
        if (!body.empty()) body += '&';
        body += parameter.first + "=" + parameter.second;
    }
    std::string head = method_ + " " + uri_;
    if (!queryString_.empty()) head += "?" + queryString_;
    head += " HTTP/" + version_ + "\r\n";
    head += "Host: " + host_ + "\r\n";
    head += "Connection: close\r\n";
    for (const auto& header : headers_) head += header.first + ": " + header.second + "\r\n";
    if (!body.empty()) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    return head + "\r\n" + body;
}

bool HttpClientRequest::isSafeToSend() const {
    if (hasLineBreakOrZero(host_) || hasLineBreakOrZero(method_) || hasLineBreakOrZero(uri_) ||
        hasLineBreakOrZero(queryString_))
        return false;
    for (const auto& header : headers_)
        if (hasLineBreakOrZero(header.first) || hasLineBreakOrZero(header.second)) return false;
    return true;
}

bool HttpClientRequest::execute(HttpClientResponse& response) {
    if (!isSafeToSend()) return false;
    Channel channel;
    if (!channel.open(host_, port_, secure_, timeout_)) return false;
    if (!channel.sendAll(format())) return false;

    std::vector<char> buffer(static_cast<size_t>(bufferSize_));
    for (;;) {
        const ssize_t got = channel.receive(buffer.data(), buffer.size() - 1);
        if (got <= 0) break;
        if (!response.receive(buffer.data(), static_cast<size_t>(got))) return false;
    }
    // An answer cut before the end of its head is no answer.
    return response.isHeadParsed();
}
