#include "http/HttpConnector.h"

#include <ace/Handle_Set.h>
#include <ace/INET_Addr.h>
#include <ace/OS_NS_sys_select.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/SSL/SSL_Context.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "http/HttpConnection.h"
#include "http/HttpWorker.h"

namespace {

const char* const kCategory = "HttpConnector";
// A failing select is retried after this pause rather than in a busy loop.
constexpr int64_t kSelectRetryMilliseconds = 100;

// OpenSSL asks for the key's pass phrase here; without a callback it would prompt on the terminal.
int passPhraseCallback(char* buffer, int size, int, void* userData) {
    const std::string* passPhrase = static_cast<const std::string*>(userData);
    if (!passPhrase || size <= 0) return 0;
    const size_t length = std::min(passPhrase->size(), static_cast<size_t>(size - 1));
    std::memcpy(buffer, passPhrase->data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
}

void raiseOpenHandleLimit() {
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

struct HttpConnector::Acceptor {
    ACE_SOCK_Acceptor socket;
    ACE_Handle_Set readSet;
};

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

    std::vector<std::unique_ptr<HttpConnection>> pending;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        pending.swap(pendingConnections_);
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

// The certificate (with any chain in the same file) and the key go straight into the process-wide
// context, so that every start loads the files configured now.
bool HttpConnector::setUpTls() {
    ACE_SSL_Context* context = ACE_SSL_Context::instance();
    context->set_mode(ACE_SSL_Context::SSLv23_server);  // fails harmlessly when set already
    SSL_CTX* ssl = context->context();
    if (!ssl) {
        LOG_WARNING(kCategory, "Invalid SSL certificate file");
        return false;
    }
    ERR_clear_error();
    SSL_CTX_set_default_passwd_cb(ssl, passPhraseCallback);
    SSL_CTX_set_default_passwd_cb_userdata(ssl, &settings_.sslCertificateKeyPassword);
    bool loaded = true;
    if (SSL_CTX_use_certificate_chain_file(ssl, settings_.sslCertificateFile.c_str()) != 1) {
        LOG_WARNING(kCategory, "Invalid SSL certificate file");
        loaded = false;
    } else if (SSL_CTX_use_PrivateKey_file(ssl, settings_.sslCertificateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
               SSL_CTX_check_private_key(ssl) != 1) {
        LOG_WARNING(kCategory, "Invalid SSL certificate key");
        loaded = false;
    }
    // The pass phrase is needed only while the key is read.
    SSL_CTX_set_default_passwd_cb_userdata(ssl, nullptr);
    ERR_clear_error();
    return loaded;
}

bool HttpConnector::bind() {
    raiseOpenHandleLimit();
    ACE_INET_Addr address;
    // A port beyond 16 bits would otherwise wrap and bind somewhere the owner never asked for.
    if (settings_.serverPort < 0 || settings_.serverPort > 65535) {
        LOG_WARNING(kCategory, "Invalid server port");
        return false;
    }
    const u_short port = static_cast<u_short>(settings_.serverPort);
    if (!settings_.serverAddress.empty()) {
        if (address.set(port, settings_.serverAddress.c_str(), 1, AF_INET) != 0) {
            LOG_WARNING(kCategory, "Invalid server address");
            return false;
        }
    } else if (address.set(port, static_cast<ACE_UINT32>(INADDR_ANY)) != 0) {
        LOG_WARNING(kCategory, "Invalid server port");
        return false;
    }
    std::unique_ptr<Acceptor> acceptor(new Acceptor);
    if (acceptor->socket.open(address, 1, PF_INET, SOMAXCONN) != 0) {
        LOG_WARNING(kCategory, "Could not bind at server address");
        return false;
    }
    // Non-blocking, so that the accept loop takes every waiting connection and then selects again.
    acceptor->socket.enable(ACE_NONBLOCK);
    acceptor->readSet.set_bit(acceptor->socket.get_handle());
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
}

// Closing the socket does not wake a thread blocked in select on it; shutting it down does.
void HttpConnector::closeAcceptor() {
    if (!acceptor_) return;
    ACE_OS::shutdown(acceptor_->socket.get_handle(), ACE_SHUTDOWN_BOTH);
    acceptThread_.requestStop();
    acceptThread_.join(0);
    acceptor_->readSet.reset();
    acceptor_->socket.close();
    acceptor_.reset();
}

void HttpConnector::run() {
    const ACE_HANDLE handle = acceptor_->socket.get_handle();
    const HttpConnection::Security security =
        settings_.sslEnabled ? HttpConnection::Security::kTls : HttpConnection::Security::kPlain;
    while (!acceptThread_.isStopRequested()) {
        ACE_Handle_Set readSet = acceptor_->readSet;
        if (ACE_OS::select(static_cast<int>(handle) + 1, readSet, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            LOG_WARNING(kCategory, "Socket error");
            acceptThread_.sleep(kSelectRetryMilliseconds);
            continue;
        }
        for (;;) {
            ACE_SOCK_Stream stream;
            ACE_INET_Addr peer;
            if (acceptor_->socket.accept(stream, &peer, nullptr, true) != 0) {
                stream.close();
                break;
            }
            stream.enable(ACE_NONBLOCK);
            // TLS connections are handed over before their handshake: the worker performs it, so a
            // silent client cannot hold up the accepting of others.
            handOver(std::unique_ptr<HttpConnection>(
                new HttpConnection(stream, peer, security, settings_.bufferSize, settings_.clientTimeout)));
        }
    }
}

void HttpConnector::handOver(std::unique_ptr<HttpConnection> connection) {
    HttpWorker* worker = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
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
    std::unique_ptr<HttpConnection> connection = std::move(pendingConnections_.back());
    pendingConnections_.pop_back();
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

void HttpConnector::pushIdleWorker(HttpWorker* worker) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    idleWorkers_.push_back(worker);
}

std::unique_ptr<HttpConnection> HttpConnector::popPendingConnectionOrGoIdle(HttpWorker* worker) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::unique_ptr<HttpConnection> connection = popPendingConnection();
    if (!connection) idleWorkers_.push_back(worker);
    return connection;
}
