#pragma once

#include <memory>
#include <mutex>

#include "core/Runnable.h"
#include "core/WorkerThread.h"

class HttpConnection;
class WorkerPool;

// One thread of the worker pool: waits for a connection whose request has arrived, has the
// pipeline serve it, gives a connection that stays open back to the pool (closes it otherwise),
// and takes the next waiting connection before going idle.
class HttpWorker : private Runnable {
public:
    explicit HttpWorker(WorkerPool& pool);
    ~HttpWorker() override;
    HttpWorker(const HttpWorker&) = delete;
    HttpWorker& operator=(const HttpWorker&) = delete;

    bool start() { return thread_.start(); }
    // Requests the stop and waits until the request being served is finished.
    void stop();

    // Stores the connection and wakes the worker; a wake-up given before it waits is not lost.
    void assign(std::unique_ptr<HttpConnection> connection);

private:
    void run() override;
    // Runs the pipeline on the connection's request and ends its answer.
    void serve(HttpConnection& connection);

    WorkerPool& pool_;  // not owned
    WorkerThread thread_;

    std::mutex mutex_;
    std::unique_ptr<HttpConnection> connection_;  // guarded by mutex_: assigned, not yet taken
};
