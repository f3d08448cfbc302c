#include "http/HttpClientRequest.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <vector>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "http/HttpClientResponse.h"

namespace {
bool isClean(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

std::string formBody(const HttpClientRequest::Map& parameters) {
    std::string body;
    for (const auto& [name, value] : parameters) {
        if (!body.empty()) body += '&';
        body += name + "=" + value;
    }
    return body;
}
// The client's own TLS context, made once per process: the server's context is set up in server
// mode and is never touched here.
SSL_CTX* clientContext() {
    static SSL_CTX* const context = [] {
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
    if (code == 0) return "the connection was closed";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A TLS session over a connected socket; its reads and writes wait at most the time-out each.
class TlsSession {
public:
    ~TlsSession() {
        if (!ssl_) return;
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }

    bool open(int fd, const std::string& host, uint16_t port, int timeout) {
        if (timeout > 0) {
            const timeval limit{timeout / 1000, (timeout % 1000) * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        }
        SSL_CTX* context = clientContext();
        ssl_ = context ? SSL_new(context) : nullptr;
        if (!ssl_) return fail(host, port, "no TLS context");
        SSL_set_fd(ssl_, fd);
        in_addr address;
        const bool isAddress = ::inet_pton(AF_INET, host.c_str(), &address) == 1;
        if (!isAddress) SSL_set_tlsext_host_name(ssl_, host.c_str());
        if (verifyPeer()) {
            SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
            X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl_);
            const bool named = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str()) == 1
                                         : X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), 0) == 1;
            if (!named) return fail(host, port, "the host cannot be checked");
        } else {
            SSL_set_verify(ssl_, SSL_VERIFY_NONE, nullptr);
        }
        if (SSL_connect(ssl_) != 1) {
            const long verified = SSL_get_verify_result(ssl_);
            return fail(host, port, verified != X509_V_OK ? X509_verify_cert_error_string(verified) : openSslError());
        }
        return true;
    }

    bool sendAll(const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const int done = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
            if (done <= 0) return false;
            sent += static_cast<size_t>(done);
        }
        return true;
    }

    ssize_t receive(char* buffer, size_t length) { return SSL_read(ssl_, buffer, static_cast<int>(length)); }

private:
    bool fail(const std::string& host, uint16_t port, const std::string& reason) {
        LOG_WARNING(HttpClientRequest::kCategory, "TLS connection to %s:%u failed [%s]", host.c_str(),
                    static_cast<unsigned>(port), reason.c_str());
        return false;
    }

    SSL* ssl_ = nullptr;
};

}  // namespace

HttpClientRequest::HttpClientRequest(std::string host, std::string uri, uint16_t port)
    : host_(std::move(host)), uri_(std::move(uri)), port_(port) {}

bool HttpClientRequest::isWellFormed() const {
    if (!isClean(method_) || !isClean(uri_) || !isClean(queryString_) || !isClean(version_) || !isClean(host_))
        return false;
    return std::all_of(headers_.begin(), headers_.end(),
                       [](const auto& header) { return isClean(header.first) && isClean(header.second); });
}

std::string HttpClientRequest::format() const {
    const std::string body = formBody(parameters_);
    std::string text = method_ + " " + uri_;
    if (!queryString_.empty()) text += "?" + queryString_;
    text += " HTTP/" + version_ + "\r\n";
    text += "Host: " + host_ + "\r\n";
    text += "Connection: close\r\n";
    for (const auto& [name, value] : headers_) text += name + ": " + value + "\r\n";
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "Content-Type: application/x-www-form-urlencoded\r\n";
    }
    return text + "\r\n" + body;
}

bool HttpClientRequest::execute(HttpClientResponse& response) {
    if (!isWellFormed() || host_.empty()) return false;
    ACE_INET_Addr address;
    if (address.set(port_, host_.c_str(), 1, AF_INET) != 0) return false;

    const ACE_Time_Value limit(timeout_ / 1000, (timeout_ % 1000) * 1000);
    const ACE_Time_Value* wait = timeout_ > 0 ? &limit : nullptr;
    ACE_SOCK_Stream stream;
    ACE_SOCK_Connector connector;
    if (connector.connect(stream, address, wait) != 0) return false;

    TlsSession tls;
    if (secure_ && !tls.open(stream.get_handle(), host_, port_, timeout_)) {
        stream.close();
        return false;
    }

    const std::string request = format();
    bool accepted;
    if (secure_) {
        accepted = tls.sendAll(request);
    } else {
        size_t sent = 0;
        stream.send_n(request.data(), request.size(), wait, &sent);
        accepted = sent == request.size();
    }

    // One byte of the buffer stays zero, as a text buffer would keep it.
    const size_t bufferSize = static_cast<size_t>(std::max(bufferSize_, 2));
    std::vector<char> buffer(bufferSize);
    while (accepted) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        const ssize_t received =
            secure_ ? tls.receive(buffer.data(), bufferSize - 1) : stream.recv(buffer.data(), bufferSize - 1, wait);
        if (received <= 0) break;
        accepted = response.receive(std::string(buffer.data(), static_cast<size_t>(received)));
    }
    stream.close();
    // Without a whole head there is no answer to speak of, even if the peer sent something.
    return accepted && response.isHeadParsed();
}
