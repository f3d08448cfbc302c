#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/Runnable.h"
#include "core/WorkerThread.h"
#include "http/ConnectorSettings.h"
#include "http/WorkerPool.h"

class AddressLimits;
class HttpConnection;
class ListeningSocket;
class RequestReader;

// The connector's acceptor and I/O thread: accepts connections, takes their TLS handshakes, request
// heads and bodies without blocking, for as many connections at once as maxConnections allows, and
// hands each complete request to the worker pool; so slow or silent clients hold a socket, never a
// worker. Connections that a worker keeps open come back here and wait idle for their next
// request. The head (with the handshake) must arrive within clientTimeout of the accept or of its
// first byte, a body within clientTimeout plus the time its length needs at minBodyRate, and an
// idle connection's next request within keepAliveTimeout. When the server is full, the connection
// idle longest is closed before a new client is refused.
class ConnectionLoop : private Runnable {
public:
    ConnectionLoop(WorkerPool& pool, AddressLimits& limits);
    ~ConnectionLoop() override;
    ConnectionLoop(const ConnectionLoop&) = delete;
    ConnectionLoop& operator=(const ConnectionLoop&) = delete;

    // Binds and listens as `settings` say (copied); false with the reason logged.
    bool open(const HttpConnectorSettings& settings);
    // Starts the I/O thread; false when it cannot start.
    bool start();
    // Stops the I/O thread and closes the listening socket and every connection it holds. Workers
    // that give connections back afterwards have them closed.
    void stop();

    // A connection whose answer left it open, back from a worker: it waits here for its next
    // request. Called on worker threads.
    void keep(std::unique_ptr<HttpConnection> connection);
    // Called on a worker thread for a connection whose answer left it open, before it comes back
    // here: when its next request is there already or arrives within a moment, reads it whole and
    // makes it ready to serve (kServe), so that the same worker answers it. Otherwise the bytes of
    // it that came are kept for the I/O thread (kKeep), or the client has closed (kClose).
    WorkerPool::Next readNextAtOnce(HttpConnection& connection);
    // Connections idle between requests.
    size_t getIdleConnectionCount() const { return idleCount_; }

private:
    // A connection whose request is still arriving, or that waits idle for its next one.
    struct Receiving {
        std::unique_ptr<HttpConnection> connection;
        std::unique_ptr<RequestReader> reader;
        std::chrono::steady_clock::time_point deadline;
        bool writing = false;  // polled for writing: TLS needs to send before it can go on
        std::chrono::steady_clock::time_point bodyStart{};
        uint64_t idleSequence = 0;  // while idle with no byte of the next request: its place in idle_
    };

    void run() override;
    void acceptWaiting();
    void admit(std::unique_ptr<HttpConnection> connection);
    // Starts receiving a request on `connection`: a new one, or one back from a worker (`kept`).
    void startReceiving(std::unique_ptr<HttpConnection> connection, bool kept);
    void takeKept();
    void receive(int fd);
    // Feeds received bytes to the connection's reader; true when the connection left the I/O
    // thread's hands (its request is complete, or it failed).
    bool consume(int fd, Receiving& receiving, const char* data, size_t length);
    void expire();
    // Closes the connection that has waited idle longest (from `address` unless it is 0); false
    // when none waits.
    bool closeOldestIdle(uint32_t address);
    void leaveIdle(Receiving& receiving);
    void setDeadline(Receiving& receiving, int fd, std::chrono::steady_clock::time_point deadline);
    void watchForWriting(Receiving& receiving, int fd, bool writing);
    // Ends the receiving of `fd`: the connection is handed out of the I/O thread's hands.
    std::unique_ptr<HttpConnection> release(int fd);
    void handOver(std::unique_ptr<HttpConnection> connection);
    // Counts the request and tells its response whether the connection may stay open after it.
    void beginServing(HttpConnection& connection);
    void wake();

    WorkerPool& pool_;        // not owned
    AddressLimits& limits_;   // not owned
    WorkerThread thread_;

    // Written by open only, while the thread does not run:
    HttpConnectorSettings settings_;
    std::unique_ptr<ListeningSocket> listening_;
    size_t connectionLimit_ = 0;
    int pollFd_ = -1;

    // Of the I/O thread alone:
    std::unordered_map<int, Receiving> receiving_;
    std::set<std::pair<std::chrono::steady_clock::time_point, int>> deadlines_;
    std::map<uint64_t, int> idle_;  // idle connections without a byte of their next request, oldest first
    uint64_t nextIdleSequence_ = 1;
    std::chrono::steady_clock::time_point acceptPausedUntil_{};
    bool acceptPaused_ = false;
    uint64_t refusedForAddress_ = 0;
    std::atomic<size_t> idleCount_{0};  // idle_.size(), for other threads

    std::mutex keptMutex_;
    int wakeFd_ = -1;  // guarded by keptMutex_ once the thread runs: written to end the thread's wait
    std::vector<std::unique_ptr<HttpConnection>> kept_;  // guarded by keptMutex_: back from workers
};
