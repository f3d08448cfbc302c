/*
 * Serves canned HTTP answers on a kernel-chosen loopback port, one connection at a time, on a
 * background thread. run polls the listener and hands each client to serve. serve reads the head
 * and a Content-Length body, records the parsed request, waits while hold is on, then sends the
 * handler's answer and half-closes. requests_, handler_, holding_ and waiting_ are shared under
 * mutex_, and changed_ wakes waiters for new requests and for hold changes.
 */
#include "support/StubHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {
// This is the poll timeout, so run notices stopping_ within about this long even when no client
// connects.
constexpr int kPollMilliseconds = 50;
constexpr int kHoldLimitSeconds = 60;  // a held answer goes out after this even without release()
constexpr size_t kMaxRequest = 1 << 20;

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Splits the request line at its first two spaces: "GET /a?b HTTP/1.1" gives method "GET" and
// target "/a?b". With no space, the whole line becomes the method and target stays empty. Header
// names are lowercased and leading spaces and tabs are trimmed from values. Lines without a colon
// are skipped, and a repeated name keeps its last value.
void parseHead(StubRequest& request) {
    size_t lineEnd = request.head.find("\r\n");
    const std::string line = request.head.substr(0, lineEnd);
    const size_t space = line.find(' ');
    request.method = line.substr(0, space);
    if (space != std::string::npos) {
        const size_t second = line.find(' ', space + 1);
        request.target = line.substr(space + 1, second == std::string::npos ? std::string::npos : second - space - 1);
    }
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = request.head.find("\r\n", start);
        // A blank line ends the head.
        if (lineEnd == std::string::npos || lineEnd == start) break;
        const std::string header = request.head.substr(start, lineEnd - start);
        const size_t colon = header.find(':');
        if (colon == std::string::npos) continue;
        size_t value = colon + 1;
        while (value < header.size() && (header[value] == ' ' || header[value] == '\t')) ++value;
        request.headers[lower(header.substr(0, colon))] = header.substr(value);
    }
}
}  // namespace

std::string StubRequest::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    // An absent header reads as empty, which strtoul in serve turns into a zero-length body.
    return it == headers.end() ? std::string() : it->second;
}

StubHttpServer::StubHttpServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // sin_port stays zero so bind picks a free port, which getsockname reads back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
        std::abort();
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

StubHttpServer::~StubHttpServer() {
    // stopping_ is set before release so a serve call waiting on hold wakes, sees it and returns
    // without answering. join then waits for run to leave its poll loop.
    stopping_ = true;
    release();
    thread_.join();
    ::close(listener_);
}

void StubHttpServer::setHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<StubRequest> StubHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t StubHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool StubHttpServer::waitForRequests(size_t count, int milliseconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                             [&] { return requests_.size() >= count; });
}

void StubHttpServer::hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
}

void StubHttpServer::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
}

bool StubHttpServer::waitUntilHolding(int milliseconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return waiting_; });
}

std::string StubHttpServer::response(int status, const std::string& body, const std::string& contentType) {
    // Any status except 200 gets the reason "Error"; response(404, "no", "text/plain") carries
    // Content-Length: 2.
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

void StubHttpServer::run() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kPollMilliseconds) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        serve(client);
        ::close(client);
    }
}

void StubHttpServer::serve(int client) {
    // Receive and send timeouts of 5 seconds stop one stalled client from holding the single
    // server thread indefinitely.
    timeval timeout{5, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

    std::string received;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    char buffer[4096];
    while (received.size() < kMaxRequest) {
        // Reading stops once the head and the declared body are in: an 80-byte head with
        // Content-Length 10 stops at 90 bytes.
        if (headEnd != std::string::npos && received.size() >= headEnd + wanted) break;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        received.append(buffer, static_cast<size_t>(got));
        if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
            headEnd += 4;
            StubRequest probe;
            probe.head = received.substr(0, headEnd);
            parseHead(probe);
            wanted = std::strtoul(probe.header("content-length").c_str(), nullptr, 10);
        }
    }
    // A connection that closed or timed out before the blank line is dropped and not recorded.
    if (headEnd == std::string::npos) return;

    StubRequest request;
    request.head = received.substr(0, headEnd);
    // Bytes past Content-Length are ignored, and a short read leaves a shorter body.
    request.body = received.substr(headEnd, wanted);
    parseHead(request);

    Handler handler;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(request);
        // The handler is copied under the lock, so a setHandler call during this request does not
        // affect it.
        handler = handler_;
        // waiting_ is true only when hold was on as this request arrived. The notify lets
        // waitForRequests and waitUntilHolding see the request before the wait below.
        waiting_ = holding_;
        changed_.notify_all();
        // A held request is answered after kHoldLimitSeconds even without release.
        changed_.wait_for(lock, std::chrono::seconds(kHoldLimitSeconds), [&] { return !holding_; });
        waiting_ = false;
    }
    if (stopping_) return;
    const std::string answer = handler(request);
    size_t sent = 0;
    while (sent < answer.size()) {
        // MSG_NOSIGNAL makes a closed peer give an error return instead of SIGPIPE.
        const ssize_t put = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
    }
    ::shutdown(client, SHUT_WR);
}
