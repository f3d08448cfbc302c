#include "http/HttpWorker.h"

#include "http/HttpConnection.h"
#include "http/RequestPipeline.h"
#include "http/WorkerPool.h"

HttpWorker::HttpWorker(WorkerPool& pool) : pool_(pool), thread_(this) {}

HttpWorker::~HttpWorker() { stop(); }

void HttpWorker::stop() {
    thread_.requestStop();
    thread_.join(0);
}

void HttpWorker::assign(std::unique_ptr<HttpConnection> connection) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connection_ = std::move(connection);
    }
    thread_.notify();
}

void HttpWorker::run() {
    while (!thread_.isStopRequested()) {
        if (thread_.wait(0) != WorkerThread::WaitResult::kNotified) continue;
        std::unique_ptr<HttpConnection> connection;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            connection = std::move(connection_);
        }
        while (connection) {
            serve(*connection);
            if (connection->getResponse().isPersistent()) {
                connection->startNextRequest();
                // A client that sends its next request as soon as it has the answer is served on,
                // without the round trip through the I/O thread.
                const WorkerPool::Next next =
                    thread_.isStopRequested() ? WorkerPool::Next::kKeep : pool_.readNext(*connection);
                if (next == WorkerPool::Next::kServe) continue;
                if (next == WorkerPool::Next::kKeep) pool_.keep(std::move(connection));
            }
            connection.reset();
            connection = pool_.nextOrGoIdle(this);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connection_.reset();
}

void HttpWorker::serve(HttpConnection& connection) {
    // The I/O loop hands over a request that has fully arrived, or one refused with its status.
    pool_.getPipeline().process(connection.getRequest(), connection.getResponse());
    // Bytes a handler wrote but did not flush still belong to the response, which is ended here.
    connection.getResponse().complete();
}
