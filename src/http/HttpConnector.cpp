/*
 * Starts and stops the connector's three parts in a fixed order. start rereads the settings, loads
 * the TLS certificate when TLS is enabled, sets the per-address cap, opens the loop's listening
 * socket, starts the worker pool and only then the loop's thread. The pool is given two callbacks
 * that reach the loop: one passes a connection to the loop's keep, the other asks the loop's
 * readNextAtOnce about a connection. stop shuts the loop before the pool, and the count queries go
 * straight to the part that keeps each count.
 */
#include "http/HttpConnector.h"

#include <csignal>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "http/AddressLimits.h"
#include "http/ConnectionLoop.h"
#include "http/HttpConnection.h"
#include "http/Tls.h"
#include "http/WorkerPool.h"

namespace {

const char* const kCategory = "HttpConnector";

// Falls back to the setting's default when the key is absent; the plain getInt calls in
// readSettings read their keys whatever the configuration holds.
int settingOrDefault(ConfigManager* config, const IntSetting& setting) {
    return config->has(setting.key) ? config->getInt(setting.key) : setting.defaultValue;
}

}  // namespace

// Members are built in declaration order, so limits_ and pool_ exist before the loop takes
// references to them; destruction runs in reverse, loop_ first.
HttpConnector::HttpConnector(RequestPipeline& pipeline)
    : limits_(new AddressLimits), pool_(new WorkerPool(pipeline)), loop_(new ConnectionLoop(*pool_, *limits_)) {}

// Stopping here joins the threads before loop_, pool_ and limits_ are destroyed underneath them.
HttpConnector::~HttpConnector() { stop(); }

bool HttpConnector::start() {
    // A second start fails at once and keeps the settings of the running one.
    if (started_) return false;
    // Must come first: setUpTls and every step below read settings_.
    readSettings();
    // A send to a client that has gone away must fail, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing has been opened yet, so a TLS failure needs no undoing.
    if (settings_.sslEnabled && !setUpTls()) return false;
    limits_->setPerAddress(settings_.maxConnectionsPerAddress);
    if (!loop_->open(settings_)) return false;
    // A raw pointer, so the callbacks do not own the loop; it stays valid because stop stops the
    // pool, and the destructor calls stop before loop_ is destroyed.
    ConnectionLoop* loop = loop_.get();
    // The pool runs before the loop's thread starts, so the first request the loop receives
    // already has workers to go to.
    pool_->start(settings_.maxWorkers, settings_.maxClients,
                 [loop](std::unique_ptr<HttpConnection> connection) { loop->keep(std::move(connection)); },
                 [loop](HttpConnection& connection) { return loop->readNextAtOnce(connection); });
    // started_ is still false here, so stop() would return at once; the parts are stopped by hand.
    if (!loop_->start()) {
        loop_->stop();
        pool_->stop();
        return false;
    }
    started_ = true;
    return true;
}

void HttpConnector::stop() {
    if (!started_) return;
    // No more connections come in, then the waiting ones are closed and the workers finish; what
    // they would keep open is closed.
    loop_->stop();
    pool_->stop();
    started_ = false;
}

void HttpConnector::readSettings() {
    // Reset to defaults first, so no value of an earlier start survives; with no ConfigManager the
    // defaults are what start uses.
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
    // These five may be missing from the configuration and take the setting's default value.
    settings_.maxConnections = settingOrDefault(config, Settings::kMaxConnections);
    settings_.maxConnectionsPerAddress = settingOrDefault(config, Settings::kMaxConnectionsPerAddress);
    settings_.minBodyRate = settingOrDefault(config, Settings::kMinBodyRate);
    settings_.keepAliveTimeout = settingOrDefault(config, Settings::kKeepAliveTimeout);
    settings_.maxKeepAliveRequests = settingOrDefault(config, Settings::kMaxKeepAliveRequests);
}

// Every start loads the files configured now into the process-wide server context.
bool HttpConnector::setUpTls() {
    // Only kReady succeeds; the other two results are logged, and any other result leaves the
    // switch unlogged and returns false.
    switch (TlsContext::server().useCertificate(settings_.sslCertificateFile, settings_.sslCertificateKeyFile,
                                                settings_.sslCertificateKeyPassword)) {
        case TlsContext::Result::kReady: return true;
        case TlsContext::Result::kInvalidCertificate: LOG_WARNING(kCategory, "Invalid SSL certificate file"); break;
        case TlsContext::Result::kInvalidKey: LOG_WARNING(kCategory, "Invalid SSL certificate key"); break;
    }
    return false;
}

size_t HttpConnector::getPendingCount() { return pool_->getPendingCount(); }

size_t HttpConnector::getIdleWorkerCount() { return pool_->getIdleWorkerCount(); }

size_t HttpConnector::getIdleConnectionCount() const { return loop_->getIdleConnectionCount(); }

size_t HttpConnector::getOpenCount() { return limits_->getOpenCount(); }

bool HttpConnector::waitForOpenCount(size_t count, int64_t milliseconds) {
    return limits_->waitForOpenCount(count, milliseconds);
}

bool HttpConnector::waitForCounts(const std::function<bool(size_t pending, size_t idle)>& holds,
                                  int64_t milliseconds) {
    return pool_->waitForCounts(holds, milliseconds);
}
