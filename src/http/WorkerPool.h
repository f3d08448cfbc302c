#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class HttpConnection;
class HttpWorker;
class RequestPipeline;

// The fixed set of worker threads that serve complete requests. The I/O loop hands connections in;
// a free worker takes one at once, or it waits (oldest first, at most maxWaiting of them) for the
// next free one; idle workers are used newest first. A connection whose answer leaves it open goes
// back out through the `keep` path given at start, unless its next request is read at once on the
// worker's own thread through the `readNext` path. Workers know only the pool.
class WorkerPool {
public:
    using Keep = std::function<void(std::unique_ptr<HttpConnection>)>;
    // What becomes of a connection whose answer left it open.
    enum class Next {
        kServe,  // its next request is complete: the same worker serves it
        kKeep,   // it goes back to wait for its next request without a worker
        kClose,  // the client closed it or it failed
    };
    using ReadNext = std::function<Next(HttpConnection&)>;

    // `pipeline` (not owned) serves every request; it must outlive the pool's runs.
    explicit WorkerPool(RequestPipeline& pipeline);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts `count` workers; one that cannot start is logged and left out. `maxWaiting` -1 means
    // no limit.
    void start(int count, int32_t maxWaiting, Keep keep, ReadNext readNext = nullptr);
    // Closes the waiting connections and joins every worker, which first finishes its request.
    void stop();
    size_t getWorkerCount() const { return workers_.size(); }

    // Hands the connection to a free worker or the waiting line; false when every worker is busy
    // and the line is full (the connection is left in `connection`).
    bool submit(std::unique_ptr<HttpConnection>& connection);

    // For workers: the oldest waiting connection; when there is none the worker goes idle in the
    // same step, so a connection arriving meanwhile is never left waiting.
    std::unique_ptr<HttpConnection> nextOrGoIdle(HttpWorker* worker);
    // For workers: a connection to keep open for its next request.
    void keep(std::unique_ptr<HttpConnection> connection);
    // For workers, with a connection kept open and ready for its next request: whether the worker
    // serves that request itself. Never while other connections wait for a worker.
    Next readNext(HttpConnection& connection);
    RequestPipeline& getPipeline() { return pipeline_; }

    // Complete requests waiting for a free worker.
    size_t getPendingCount();
    // Workers waiting for a connection.
    size_t getIdleWorkerCount();
    // Waits until `holds` is true of the two counts above, or until `milliseconds` have passed;
    // the result of the last check.
    bool waitForCounts(const std::function<bool(size_t pending, size_t idle)>& holds, int64_t milliseconds);

private:
    RequestPipeline& pipeline_;  // not owned
    std::vector<std::unique_ptr<HttpWorker>> workers_;  // written by start and stop only
    int32_t maxWaiting_ = -1;
    Keep keep_;
    ReadNext readNext_;

    std::mutex mutex_;
    std::condition_variable countsChanged_;  // notified whenever the lists below change
    // Guarded by mutex_:
    std::vector<HttpWorker*> idleWorkers_;
    std::deque<std::unique_ptr<HttpConnection>> waiting_;
};
