#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

#include "config/Settings.h"
#include "core/Runnable.h"
#include "core/WorkerThread.h"

class Acceptor;
class RequestReader;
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
    int32_t maxConnections = Settings::kMaxConnections.defaultValue;  // -1: as many as the process may open
    int32_t maxConnectionsPerAddress = Settings::kMaxConnectionsPerAddress.defaultValue;  // -1: no limit
    int32_t minBodyRate = Settings::kMinBodyRate.defaultValue;  // bytes a second
    int32_t keepAliveTimeout = Settings::kKeepAliveTimeout.defaultValue;  // milliseconds idle between requests
    int32_t maxKeepAliveRequests = Settings::kMaxKeepAliveRequests.defaultValue;  // per connection
};

// The listening socket of the server, one I/O thread and a fixed pool of workers. The I/O thread
// accepts connections and receives their TLS handshakes, request heads and bodies without blocking,
// for as many connections at once as maxConnections allows; a worker is given only a complete
// request, so slow or silent clients hold a socket, never a worker. The head (with the handshake)
// must arrive within clientTimeout of the accept, and a body within clientTimeout plus the time its
// length needs at minBodyRate. Complete requests wait for a free worker oldest first, at most
// maxClients of them; idle workers are used newest first. Every connection serves one request,
// handed to the pipeline. start and stop come from one thread and never run concurrently.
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
    // Complete requests waiting for a free worker.
    size_t getPendingCount();
    // Connections open now: receiving, waiting or being served.
    size_t getOpenCount();
    // Waits until getOpenCount() is `count`, at most `milliseconds`; whether it is.
    bool waitForOpenCount(size_t count, int64_t milliseconds);
    // Connections idle between requests, waiting for their next one.
    size_t getIdleConnectionCount() const { return idleCount_; }
    // Workers waiting for a connection.
    size_t getIdleWorkerCount();
    // Waits until `holds` is true of the two counts above, or until `milliseconds` have passed;
    // the result of the last check. For tests and displays that wait for the connector's threads.
    bool waitForCounts(const std::function<bool(size_t pending, size_t idle)>& holds, int64_t milliseconds);

    // For workers: a connection whose answer left it open goes back to the I/O thread, which waits
    // for its next request without holding a worker.
    void park(std::unique_ptr<HttpConnection> connection);

    // For workers: the oldest waiting connection, or none.
    std::unique_ptr<HttpConnection> popPendingConnection();
    void pushIdleWorker(HttpWorker* worker);
    // For workers: the oldest waiting connection; when there is none the worker goes onto the idle
    // stack in the same step, so a connection arriving meanwhile is never left waiting.
    std::unique_ptr<HttpConnection> popPendingConnectionOrGoIdle(HttpWorker* worker);

private:
    // A connection whose request is still arriving.
    struct Receiving {
        std::unique_ptr<HttpConnection> connection;
        std::unique_ptr<RequestReader> reader;
        std::chrono::steady_clock::time_point deadline;
        bool writing = false;    // polled for writing: TLS needs to send before it can go on
        bool bodyTimed = false;  // the deadline includes the body's time
        std::chrono::steady_clock::time_point bodyStart{};
        uint64_t idleSequence = 0;  // while parked with no byte of the next request: its place in idle_
    };

    void readSettings();
    bool setUpTls();
    bool bind();
    void startWorkers();
    void stopWorkers();
    void closeAcceptor();
    // The I/O thread.
    void run() override;
    void acceptWaiting();
    void admit(std::unique_ptr<HttpConnection> connection);
    // Starts receiving a request on `connection`: a new one, or one back from a worker (`parked`).
    void startReceiving(std::unique_ptr<HttpConnection> connection, bool parked);
    void takeParked();
    // Closes the connection that has waited idle longest (from `address` unless it is 0); false
    // when none waits.
    bool closeOldestIdle(uint32_t address);
    void leaveIdle(Receiving& receiving);
    bool enterAddress(uint32_t address, bool force);
    void receive(int fd);
    // Feeds received bytes to the connection's reader; true when the connection left the I/O
    // thread's hands (its request is complete, or it failed).
    bool consume(int fd, Receiving& receiving, const char* data, size_t length);
    void expire();
    void setDeadline(Receiving& receiving, int fd, std::chrono::steady_clock::time_point deadline);
    void watchForWriting(Receiving& receiving, int fd, bool writing);
    // Ends the receiving of `fd`: the connection is handed out of the I/O thread's hands.
    std::unique_ptr<HttpConnection> release(int fd);
    void handOver(std::unique_ptr<HttpConnection> connection);
    void leaveAddress(uint32_t address);
    void releaseConnection();

    RequestPipeline& pipeline_;  // not owned
    WorkerThread acceptThread_;

    // Written by start only, while no other thread of the connector runs:
    HttpConnectorSettings settings_;
    bool started_ = false;
    std::unique_ptr<Acceptor> acceptor_;
    std::vector<std::unique_ptr<HttpWorker>> workers_;

    // Of the I/O thread alone:
    int pollFd_ = -1;
    int wakeFd_ = -1;  // written by stop to end the I/O thread's wait
    size_t connectionLimit_ = 0;
    std::unordered_map<int, Receiving> receiving_;
    std::set<std::pair<std::chrono::steady_clock::time_point, int>> deadlines_;
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
    bool acceptPaused_ = false;
    uint64_t refusedForAddress_ = 0;
    std::atomic<size_t> idleCount_{0};  // idle_.size(), for other threads
    std::map<uint64_t, int> idle_;  // parked connections without a byte of their next request, oldest first
    uint64_t nextIdleSequence_ = 1;

    std::mutex parkedMutex_;
    std::vector<std::unique_ptr<HttpConnection>> parked_;  // guarded by parkedMutex_: back from workers

    std::mutex addressMutex_;
    std::unordered_map<uint32_t, int> openPerAddress_;  // not yet served, by address; guarded by addressMutex_
    size_t openCount_ = 0;                             // guarded by addressMutex_
    std::condition_variable openCountChanged_;

    std::recursive_mutex mutex_;
    std::condition_variable_any countsChanged_;  // notified whenever the lists below change
    // Guarded by mutex_:
    std::vector<HttpWorker*> idleWorkers_;
    std::deque<std::unique_ptr<HttpConnection>> pendingConnections_;
};
