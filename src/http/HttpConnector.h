#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Settings.h"
#include "core/Runnable.h"
#include "core/WorkerThread.h"

class Acceptor;
class HttpConnection;
class HttpWorker;
class RequestPipeline;

// The connector's settings, copied from the configuration at every start.
struct HttpConnectorSettings {
    std::string serverAddress = Settings::kServerAddress.defaultValue;  // empty: every local address
    std::string serverHost = Settings::kServerHost.defaultValue;  // the host requests must name; empty: any
    int32_t bufferSize = Settings::kBufferSize.defaultValue;  // bytes of each receive and of the response buffer
    int32_t clientTimeout = Settings::kClientTimeout.defaultValue;  // milliseconds, each receive and send
    int32_t maxClients = Settings::kMaxClients.defaultValue;  // connections waiting for a worker; -1: no limit
    int32_t maxHeaderSize = Settings::kMaxHeaderSize.defaultValue;  // bytes of a head (unsigned: -1 no limit)
    int32_t maxPostSize = Settings::kMaxPostSize.defaultValue;  // bytes of a request body (unsigned: -1 no limit)
    int32_t maxWorkers = Settings::kMaxWorkers.defaultValue;
    int32_t serverPort = Settings::kServerPort.defaultValue;
    bool sslEnabled = Settings::kSslEnabled.defaultValue;
    std::string sslCertificateFile = Settings::kSslCertificateFile.defaultValue;
    std::string sslCertificateKeyFile = Settings::kSslCertificateKeyFile.defaultValue;
    std::string sslCertificateKeyPassword = Settings::kSslCertificateKeyPassword.defaultValue;
};

// The listening socket of the server with one accept thread, a fixed pool of workers and a bounded
// stack of accepted connections that wait for a free worker. Every connection serves one request,
// handed to the pipeline. Waiting connections are served oldest first, so that none waits longer
// than those behind it; idle workers are used newest first.
// start and stop come from one thread and never run concurrently.
class HttpConnector : private Runnable {
public:
    // `pipeline` (not owned) serves every request; it must outlive the connector's runs.
    explicit HttpConnector(RequestPipeline& pipeline);
    ~HttpConnector() override;
    HttpConnector(const HttpConnector&) = delete;
    HttpConnector& operator=(const HttpConnector&) = delete;

    // Reads the settings, sets up TLS, binds, starts the workers and the accept thread. False when
    // already started or when anything fails (logged), leaving the connector stopped.
    bool start();
    // Stops accepting, closes waiting connections and joins every worker, which first finishes the
    // request it serves. Does nothing when not started.
    void stop();
    bool isStarted() const { return started_; }

    // As copied at the last start.
    const std::string& getServerHost() const { return settings_.serverHost; }
    const std::string& getServerAddress() const { return settings_.serverAddress; }
    int getServerPort() const { return settings_.serverPort; }
    bool isSslEnabled() const { return settings_.sslEnabled; }
    const HttpConnectorSettings& getSettings() const { return settings_; }
    // Connections accepted and waiting for a free worker.
    size_t getPendingCount();
    // Workers waiting for a connection.
    size_t getIdleWorkerCount();
    // Waits until `holds` is true of the two counts above, or until `milliseconds` have passed;
    // the result of the last check. For tests and displays that wait for the connector's threads.
    bool waitForCounts(const std::function<bool(size_t pending, size_t idle)>& holds, int64_t milliseconds);

    // For workers: the oldest waiting connection, or none.
    std::unique_ptr<HttpConnection> popPendingConnection();
    void pushIdleWorker(HttpWorker* worker);
    // For workers: the oldest waiting connection; when there is none the worker goes onto the idle
    // stack in the same step, so a connection arriving meanwhile is never left waiting.
    std::unique_ptr<HttpConnection> popPendingConnectionOrGoIdle(HttpWorker* worker);

private:
    void readSettings();
    bool setUpTls();
    bool bind();
    void startWorkers();
    void stopWorkers();
    void closeAcceptor();
    // The accept thread.
    void run() override;
    void handOver(std::unique_ptr<HttpConnection> connection);

    RequestPipeline& pipeline_;  // not owned
    WorkerThread acceptThread_;

    // Written by start only, while no other thread of the connector runs:
    HttpConnectorSettings settings_;
    bool started_ = false;
    std::unique_ptr<Acceptor> acceptor_;
    std::vector<std::unique_ptr<HttpWorker>> workers_;

    std::recursive_mutex mutex_;
    std::condition_variable_any countsChanged_;  // notified whenever the lists below change
    // Guarded by mutex_:
    std::vector<HttpWorker*> idleWorkers_;
    std::deque<std::unique_ptr<HttpConnection>> pendingConnections_;
};
