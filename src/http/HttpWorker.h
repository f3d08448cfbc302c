#pragma once

#include <memory>
#include <mutex>

#include "core/Runnable.h"
#include "core/WorkerThread.h"

class HttpConnection;
class HttpConnector;
class RequestPipeline;

// One thread of the connector's pool: waits for a connection whose request has arrived, has the
// pipeline serve it, closes it, and takes the next waiting connection before going idle.
class HttpWorker : private Runnable {
public:
    HttpWorker(HttpConnector& connector, RequestPipeline& pipeline);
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
    // Runs the pipeline on the connection's request.
    void serve(HttpConnection& connection);

    HttpConnector& connector_;   // not owned
    RequestPipeline& pipeline_;  // not owned
    WorkerThread thread_;

    std::mutex mutex_;
    std::unique_ptr<HttpConnection> connection_;  // guarded by mutex_: assigned, not yet taken
};
