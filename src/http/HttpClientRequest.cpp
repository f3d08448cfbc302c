/*
 * Builds the text of one outgoing request and carries it over a blocking socket, wrapped in TLS
 * when asked, feeding the answer piece by piece into an HttpClientResponse. execute refuses a head
 * with CR, LF or zero bytes before connecting, then sends what format lays out: the request line,
 * Host, Connection, the caller's headers and a body. The body is the raw one when a body type was
 * set, else the joined form parameters. Reading stops at end of stream, an error, or the first
 * piece the response refuses.
 */
#include "http/HttpClientRequest.h"

#include <algorithm>
#include <vector>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "http/HttpClientResponse.h"
#include "http/Socket.h"
#include "http/Tls.h"

namespace {
// The explicit length 3 puts the zero byte in the set; a plain literal would end at it.
bool isClean(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Map order decides the sequence: {"b":"2","a":"1"} gives "a=1&b=2". No parameters give an empty
// body.
std::string formBody(const HttpClientRequest::Map& parameters) {
    std::string body;
    for (const auto& [name, value] : parameters) {
        if (!body.empty()) body += '&';
        body += name + "=" + value;
    }
    return body;
}
bool verifyPeer() {
    ConfigManager* config = ConfigManager::instance();
    // Without a config manager or the key, the setting's default decides.
    if (!config || !config->has(Settings::kSslVerifyPeer.key)) return Settings::kSslVerifyPeer.defaultValue;
    return config->getBool(Settings::kSslVerifyPeer.key);
}

}  // namespace

HttpClientRequest::HttpClientRequest(std::string host, std::string uri, uint16_t port)
    : host_(std::move(host)), uri_(std::move(uri)), port_(port) {}

bool HttpClientRequest::isWellFormed() const {
    if (!isClean(method_) || !isClean(uri_) || !isClean(queryString_) || !isClean(version_) || !isClean(host_) ||
        !isClean(bodyType_))
        return false;
    return std::all_of(headers_.begin(), headers_.end(),
                       [](const auto& header) { return isClean(header.first) && isClean(header.second); });
}

std::string HttpClientRequest::format() const {
    // A set body type wins over the parameters even when the raw body is empty.
    const bool raw = !bodyType_.empty();
    const std::string body = raw ? body_ : formBody(parameters_);
    std::string text = method_ + " " + uri_;
    if (!queryString_.empty()) text += "?" + queryString_;
    text += " HTTP/" + version_ + "\r\n";
    text += "Host: " + host_ + "\r\n";
    text += "Connection: close\r\n";
    for (const auto& [name, value] : headers_) text += name + ": " + value + "\r\n";
    // An empty body leaves out both Content-Length and Content-Type.
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        text += "Content-Type: " + (raw ? bodyType_ : std::string("application/x-www-form-urlencoded")) + "\r\n";
    }
    return text + "\r\n" + body;
}

bool HttpClientRequest::execute(HttpClientResponse& response) {
    // An empty host is refused before any connect.
    if (!isWellFormed() || host_.empty()) return false;
    Socket socket;
    if (socket.connect(host_, port_, timeout_) != Socket::ConnectResult::kConnected) return false;
    socket.setBlockingTimeout(timeout_);

    std::unique_ptr<TlsChannel> tls;
    if (secure_) {
        std::string error;
        tls = TlsChannel::connecting(socket.handle(), host_, verifyPeer(), error);
        if (!tls) {
            LOG_WARNING(kCategory, "TLS connection to %s:%u failed [%s]", host_.c_str(), static_cast<unsigned>(port_),
                        error.c_str());
            return false;
        }
    }

    const std::string request = format();
    bool accepted;
    if (tls) {
        size_t sent = 0;
        TlsChannel::Step step;
        // A write returning zero or less ends the loop, and then accepted stays false.
        for (ssize_t done; sent < request.size() && (done = tls->write(request.data() + sent, request.size() - sent, step)) > 0;)
            sent += static_cast<size_t>(done);
        accepted = sent == request.size();
    } else {
        accepted = socket.sendAllBlocking(request.data(), request.size()) == request.size();
    }

    // One byte of the buffer stays zero, as a text buffer would keep it.
    const size_t bufferSize = static_cast<size_t>(std::max(bufferSize_, 2));
    std::vector<char> buffer(bufferSize);
    while (accepted) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        TlsChannel::Step step;
        // At most bufferSize - 1 bytes per read: 2047 with the default of 2048.
        const ssize_t received = tls ? tls->read(buffer.data(), bufferSize - 1, step)
                                     : socket.receiveBlocking(buffer.data(), bufferSize - 1);
        // Zero means the peer closed; negative means a time-out or error. Either ends reading.
        if (received <= 0) break;
        accepted = response.receive(std::string(buffer.data(), static_cast<size_t>(received)));
    }
    if (tls) tls->shutdown();
    // Without a whole head there is no answer to speak of, even if the peer sent something.
    return accepted && response.isHeadParsed();
}
