#include "http/HttpConnector.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "http/Acceptor.h"
#include "http/HttpConnection.h"
#include "http/HttpWorker.h"
#include "http/TlsContext.h"

namespace {

const char* const kCategory = "HttpConnector";
// A failing select is retried after this pause rather than in a busy loop.
constexpr int64_t kSelectRetryMilliseconds = 100;

void raiseOpenHandleLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

HttpConnector::HttpConnector(RequestPipeline& pipeline) : pipeline_(pipeline), acceptThread_(this) {}

HttpConnector::~HttpConnector() { stop(); }

bool HttpConnector::start() {
    if (started_) return false;
    readSettings();
    // A send to a client that has gone away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    if (settings_.sslEnabled && !setUpTls()) return false;
    if (!bind()) return false;
    startWorkers();
    if (!acceptThread_.start()) {
        stopWorkers();
        closeAcceptor();
        return false;
    }
    started_ = true;
    return true;
}

void HttpConnector::stop() {
    if (!started_) return;
    acceptThread_.requestStop();
    closeAcceptor();

    std::deque<std::unique_ptr<HttpConnection>> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        pending.swap(pendingConnections_);
        countsChanged_.notify_all();
    }
    pending.clear();

    stopWorkers();
    started_ = false;
}

void HttpConnector::readSettings() {
    settings_ = HttpConnectorSettings();
    ConfigManager* config = ConfigManager::instance();
    if (!config) return;
    settings_.bufferSize = config->getInt(Settings::kBufferSize.key);
    settings_.clientTimeout = config->getInt(Settings::kClientTimeout.key);
    settings_.maxClients = config->getInt(Settings::kMaxClients.key);
    settings_.maxHeaderSize = config->getInt(Settings::kMaxHeaderSize.key);
    settings_.maxPostSize = config->getInt(Settings::kMaxPostSize.key);
    settings_.maxWorkers = config->getInt(Settings::kMaxWorkers.key);
    settings_.serverAddress = config->getString(Settings::kServerAddress.key);
    settings_.serverHost = config->getString(Settings::kServerHost.key);
    settings_.serverPort = config->getInt(Settings::kServerPort.key);
    settings_.sslEnabled = config->getBool(Settings::kSslEnabled.key);
    settings_.sslCertificateFile = config->getString(Settings::kSslCertificateFile.key);
    settings_.sslCertificateKeyFile = config->getString(Settings::kSslCertificateKeyFile.key);
    settings_.sslCertificateKeyPassword = config->getString(Settings::kSslCertificateKeyPassword.key);
}

// Every start loads the files configured now into the process-wide server context.
bool HttpConnector::setUpTls() {
    switch (TlsContext::server().useCertificate(settings_.sslCertificateFile, settings_.sslCertificateKeyFile,
                                                settings_.sslCertificateKeyPassword)) {
        case TlsContext::Result::kReady: return true;
        case TlsContext::Result::kInvalidCertificate: LOG_WARNING(kCategory, "Invalid SSL certificate file"); break;
        case TlsContext::Result::kInvalidKey: LOG_WARNING(kCategory, "Invalid SSL certificate key"); break;
    }
    return false;
}

bool HttpConnector::bind() {
    raiseOpenHandleLimit();
    std::unique_ptr<Acceptor> acceptor(new Acceptor);
    switch (acceptor->open(settings_.serverAddress, settings_.serverPort)) {
        case Acceptor::OpenResult::kListening: break;
        case Acceptor::OpenResult::kInvalidPort: LOG_WARNING(kCategory, "Invalid server port"); return false;
        case Acceptor::OpenResult::kInvalidAddress: LOG_WARNING(kCategory, "Invalid server address"); return false;
        case Acceptor::OpenResult::kCouldNotBind:
            LOG_WARNING(kCategory, "Could not bind at server address");
            return false;
    }
    acceptor_ = std::move(acceptor);
    return true;
}

void HttpConnector::startWorkers() {
    for (int i = 0; i < settings_.maxWorkers; ++i) {
        std::unique_ptr<HttpWorker> worker(new HttpWorker(*this, pipeline_));
        if (!worker->start()) {
            LOG_WARNING(kCategory, "Could not start worker");
            continue;
        }
        pushIdleWorker(worker.get());
        workers_.push_back(std::move(worker));
    }
}

void HttpConnector::stopWorkers() {
    for (auto& worker : workers_) {
        worker->stop();
        worker.reset();
    }
    workers_.clear();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    idleWorkers_.clear();
    countsChanged_.notify_all();
}

// Closing the socket does not wake a thread blocked in select on it; shutting it down does.
void HttpConnector::closeAcceptor() {
    if (!acceptor_) return;
    acceptor_->shutdown();
    acceptThread_.requestStop();
    acceptThread_.join(0);
    acceptor_->close();
    acceptor_.reset();
}

void HttpConnector::run() {
    const HttpConnection::Security security =
        settings_.sslEnabled ? HttpConnection::Security::kTls : HttpConnection::Security::kPlain;
    while (!acceptThread_.isStopRequested()) {
        if (acceptor_->wait() < 0) {
            if (errno == EINTR) continue;
            LOG_WARNING(kCategory, "Socket error");
            acceptThread_.sleep(kSelectRetryMilliseconds);
            continue;
        }
        // TLS connections are handed over before their handshake: the worker performs it, so a
        // silent client cannot hold up the accepting of others.
        while (std::unique_ptr<HttpConnection> connection =
                   acceptor_->accept(security, settings_.bufferSize, settings_.clientTimeout)) {
            handOver(std::move(connection));
        }
    }
}

void HttpConnector::handOver(std::unique_ptr<HttpConnection> connection) {
    HttpWorker* worker = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        countsChanged_.notify_all();
        if (!idleWorkers_.empty()) {
            worker = idleWorkers_.back();
            idleWorkers_.pop_back();
        } else if (settings_.maxClients == -1 ||
                   pendingConnections_.size() < static_cast<size_t>(std::max(settings_.maxClients, 0))) {
            pendingConnections_.push_back(std::move(connection));
            return;
        }
    }
    if (worker) worker->assign(std::move(connection));
    // Otherwise the pending stack is full: the connection is closed here without a byte sent.
}

std::unique_ptr<HttpConnection> HttpConnector::popPendingConnection() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (pendingConnections_.empty()) return nullptr;
    std::unique_ptr<HttpConnection> connection = std::move(pendingConnections_.front());
    pendingConnections_.pop_front();
    countsChanged_.notify_all();
    return connection;
}

size_t HttpConnector::getPendingCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return pendingConnections_.size();
}

size_t HttpConnector::getIdleWorkerCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return idleWorkers_.size();
}

bool HttpConnector::waitForCounts(const std::function<bool(size_t pending, size_t idle)>& holds,
                                  int64_t milliseconds) {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    return countsChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [&] { return holds(pendingConnections_.size(), idleWorkers_.size()); });
}

void HttpConnector::pushIdleWorker(HttpWorker* worker) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    idleWorkers_.push_back(worker);
    countsChanged_.notify_all();
}

std::unique_ptr<HttpConnection> HttpConnector::popPendingConnectionOrGoIdle(HttpWorker* worker) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::unique_ptr<HttpConnection> connection = popPendingConnection();
    if (!connection) {
        idleWorkers_.push_back(worker);
        countsChanged_.notify_all();
    }
    return connection;
}
