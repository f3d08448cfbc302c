#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/ConnectorSettings.h"

class AddressLimits;
class ConnectionLoop;
class RequestPipeline;
class WorkerPool;

// The server's connector: reads its settings at every start, sets up TLS, and runs its three
// parts: the connection loop (the listening socket and the I/O thread that receives requests and
// keeps idle connections), the worker pool that serves complete requests, and the address limits
// that bound the connections of each client. start and stop come from one thread and never run
// concurrently.
class HttpConnector {
public:
    // `pipeline` (not owned) serves every request; it must outlive the connector's runs.
    explicit HttpConnector(RequestPipeline& pipeline);
    ~HttpConnector();
    HttpConnector(const HttpConnector&) = delete;
    HttpConnector& operator=(const HttpConnector&) = delete;

    // Reads the settings, sets up TLS, binds, starts the workers and the I/O thread. False when
    // already started or when anything fails (logged), leaving the connector stopped.
    bool start();
    // Stops accepting, closes waiting and idle connections and joins every worker, which first
    // finishes the request it serves. Does nothing when not started.
    void stop();
    bool isStarted() const { return started_; }

    // As copied at the last start.
    const std::string& getServerHost() const { return settings_.serverHost; }
    const std::string& getServerAddress() const { return settings_.serverAddress; }
    int getServerPort() const { return settings_.serverPort; }
    bool isSslEnabled() const { return settings_.sslEnabled; }
    const HttpConnectorSettings& getSettings() const { return settings_; }

    // Complete requests waiting for a free worker.
    size_t getPendingCount();
    // Workers waiting for a connection.
    size_t getIdleWorkerCount();
    // Connections idle between requests.
    size_t getIdleConnectionCount() const;
    // Connections open now: receiving, waiting, being served or idle.
    size_t getOpenCount();
    // Waits until getOpenCount() is `count`, at most `milliseconds`; whether it is.
    bool waitForOpenCount(size_t count, int64_t milliseconds);
    // Waits until `holds` is true of the pending and idle-worker counts, or until `milliseconds`
    // have passed; the result of the last check. For tests and displays that wait for the
    // connector's threads.
    bool waitForCounts(const std::function<bool(size_t pending, size_t idle)>& holds, int64_t milliseconds);

private:
    void readSettings();
    bool setUpTls();

    HttpConnectorSettings settings_;
    bool started_ = false;
    // Declared in the order they depend on each other: the loop hands to the pool, both count
    // with the limits.
    std::unique_ptr<AddressLimits> limits_;
    std::unique_ptr<WorkerPool> pool_;
    std::unique_ptr<ConnectionLoop> loop_;
};
