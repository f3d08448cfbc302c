#include "http/HttpWorker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/LogManager.h"
#include "http/HttpConnection.h"
#include "http/HttpConnector.h"
#include "http/RequestPipeline.h"

HttpWorker::HttpWorker(HttpConnector& connector, RequestPipeline& pipeline)
    : connector_(connector), pipeline_(pipeline), thread_(this) {}

HttpWorker::~HttpWorker() { stop(); }

void HttpWorker::stop() {
    thread_.requestStop();
    thread_.join(0);
}

void HttpWorker::assign(std::unique_ptr<HttpConnection> connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = std::move(connection);
    }
    thread_.notify();
}

void HttpWorker::run() {
    while (!thread_.isStopRequested()) {
        if (thread_.wait(0) != WorkerThread::WaitResult::kNotified) continue;
        std::unique_ptr<HttpConnection> connection;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection = std::move(connection_);
        }
        while (connection) {
            serve(*connection);
            connection.reset();
            connection = connector_.popPendingConnectionOrGoIdle(this);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connection_.reset();
}

void HttpWorker::serve(HttpConnection& connection) {
    const HttpConnectorSettings& settings = connector_.getSettings();
    const int64_t clientTimeout = settings.clientTimeout;
    // The head must arrive within one client time-out in total, or a client sending a byte now and
    // then would hold this worker as long as it likes.
    const auto headDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(clientTimeout);
    auto headRemaining = [&headDeadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline -
                                                                     std::chrono::steady_clock::now())
            .count();
    };

    if (connection.needsHandshake() && !connection.handshake(clientTimeout)) return;

    HttpServerRequest& request = connection.getRequest();
    HttpServerResponse& response = connection.getResponse();
    const size_t bufferSize = static_cast<size_t>(std::max(settings.bufferSize, 2));
    const uint32_t maxHeaderSize = static_cast<uint32_t>(settings.maxHeaderSize);
    const uint32_t maxPostSize = static_cast<uint32_t>(settings.maxPostSize);
    std::vector<char> buffer(bufferSize);
    std::string head;
    std::string body;
    bool headComplete = false;

    auto runPipeline = [&] {
        pipeline_.process(request, response);
        // Bytes a handler wrote but did not flush still belong to the response.
        response.finish();
    };

    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        int64_t wait = clientTimeout;
        if (!headComplete) {
            wait = std::min(wait, static_cast<int64_t>(headRemaining()));
            if (wait <= 0) return;
        }
        const ssize_t received = connection.receiveWithin(buffer.data(), bufferSize - 1, wait);
        if (received == 0) return;
        if (received < 0) {
            if (errno == EWOULDBLOCK || errno == EAGAIN) continue;
            LOG_DEBUG("HttpWorker", "Socket error during recv (%d)", errno);
            return;
        }

        if (headComplete) {
            body.append(buffer.data(), static_cast<size_t>(received));
        } else {
            const size_t searchFrom = head.size() < 3 ? 0 : head.size() - 3;
            head.append(buffer.data(), static_cast<size_t>(received));
            const size_t end = head.find("\r\n\r\n", searchFrom);
            if (end != std::string::npos) {
                body.assign(head, end + 4, std::string::npos);
                head.resize(end + 4);
                response.setStatus(request.parseHead(head));
                if (response.getStatus() == 200) headComplete = true;
            } else if (head.size() > maxHeaderSize) {
                response.setStatus(413);
            }
        }

        if (response.getStatus() != 0 && response.getStatus() != 200) {
            runPipeline();
            return;
        }
        if (!headComplete) continue;

        if (request.getMethod() != "POST") {
            if (!body.empty()) response.setStatus(400);
            runPipeline();
            return;
        }
        const uint64_t contentLength = request.getContentLength();
        if (body.size() > maxPostSize || body.size() > contentLength) {
            response.setStatus(413);
            runPipeline();
            return;
        }
        if (body.size() == contentLength) {
            request.parseBody(body);
            runPipeline();
            return;
        }
    }
}
