/*
 * Hands connections from the I/O loop to worker threads under one mutex that guards both the
 * idle-worker stack and the waiting queue. submit takes the most recently idled worker or queues
 * the connection, and a worker that has finished calls nextOrGoIdle to take the oldest queued
 * connection or rejoin the idle stack. Each of these calls notifies countsChanged_, which
 * waitForCounts sleeps on. start must run before any submit, because it sets the limit and the
 * keep and readNext paths, which are later read without the lock.
 */
#include "http/WorkerPool.h"

#include <chrono>

#include "core/LogManager.h"
#include "http/HttpConnection.h"
#include "http/HttpWorker.h"

WorkerPool::WorkerPool(RequestPipeline& pipeline) : pipeline_(pipeline) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::start(int count, int32_t maxWaiting, Keep keep, ReadNext readNext) {
    maxWaiting_ = maxWaiting;
    keep_ = std::move(keep);
    readNext_ = std::move(readNext);
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<HttpWorker> worker(new HttpWorker(*this));
        // A worker that fails to start is destroyed here, so getWorkerCount can end up below
        // count.
        if (!worker->start()) {
            LOG_WARNING("HttpConnector", "Could not start worker");
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            idleWorkers_.push_back(worker.get());
            countsChanged_.notify_all();
        }
        workers_.push_back(std::move(worker));
    }
}

void WorkerPool::stop() {
    std::deque<std::unique_ptr<HttpConnection>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The queue is swapped out under the lock, and its connections are destroyed only after
        // the lock is released.
        waiting.swap(waiting_);
        countsChanged_.notify_all();
    }
    waiting.clear();
    for (auto& worker : workers_) worker->stop();
    workers_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    idleWorkers_.clear();
    countsChanged_.notify_all();
}

bool WorkerPool::submit(std::unique_ptr<HttpConnection>& connection) {
    HttpWorker* worker = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        countsChanged_.notify_all();
        if (!idleWorkers_.empty()) {
            worker = idleWorkers_.back();
            idleWorkers_.pop_back();
        } else if (maxWaiting_ == -1 || waiting_.size() < static_cast<size_t>(maxWaiting_ < 0 ? 0 : maxWaiting_)) {
            waiting_.push_back(std::move(connection));
            return true;
        } else {
            return false;
        }
    }
    connection->leaveAddressSlot();
    worker->assign(std::move(connection));
    return true;
}

std::unique_ptr<HttpConnection> WorkerPool::nextOrGoIdle(HttpWorker* worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    countsChanged_.notify_all();
    // The queue is checked and the worker goes idle under one lock, so a submit that runs
    // meanwhile either finds this worker idle or queues its connection before this check.
    if (waiting_.empty()) {
        idleWorkers_.push_back(worker);
        return nullptr;
    }
    std::unique_ptr<HttpConnection> connection = std::move(waiting_.front());
    waiting_.pop_front();
    connection->leaveAddressSlot();
    return connection;
}

void WorkerPool::keep(std::unique_ptr<HttpConnection> connection) {
    if (keep_) keep_(std::move(connection));
}

WorkerPool::Next WorkerPool::readNext(HttpConnection& connection) {
    if (!readNext_) return Next::kKeep;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!waiting_.empty()) return Next::kKeep;  // the worker is owed to them
    }
    return readNext_(connection);
}

size_t WorkerPool::getPendingCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.size();
}

size_t WorkerPool::getIdleWorkerCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idleWorkers_.size();
}

bool WorkerPool::waitForCounts(const std::function<bool(size_t pending, size_t idle)>& holds, int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a predicate, wait_for returns the predicate's last result, so it returns true if the
    // condition holds when the time runs out.
    return countsChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                   [&] { return holds(waiting_.size(), idleWorkers_.size()); });
}
