#include "http/HttpClientRequest.h"

#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/SOCK_Stream.h>

#include <algorithm>
#include <vector>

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

    const std::string request = format();
    size_t sent = 0;
    stream.send_n(request.data(), request.size(), wait, &sent);
    bool accepted = sent == request.size();

    // One byte of the buffer stays zero, as a text buffer would keep it.
    const size_t bufferSize = static_cast<size_t>(std::max(bufferSize_, 2));
    std::vector<char> buffer(bufferSize);
    while (accepted) {
        std::fill(buffer.begin(), buffer.end(), '\0');
        const ssize_t received = stream.recv(buffer.data(), bufferSize - 1, wait);
        if (received <= 0) break;
        accepted = response.receive(std::string(buffer.data(), static_cast<size_t>(received)));
    }
    stream.close();
    // Without a whole head there is no answer to speak of, even if the peer sent something.
    return accepted && response.isHeadParsed();
}
