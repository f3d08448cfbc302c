/*
 * Runs a Runnable on one std::thread and coordinates it with other threads through flags guarded
 * by mutex_. Requests set a flag and signal wakeUp_, the body's wait() sleeps on that condition,
 * and body() signals finished_ when run() returns so that join() can wake. Requests are carried by
 * flags, not signals, so a request made before wait() begins is seen at once. start() may be
 * called again once run() has returned.
 */
#include "core/WorkerThread.h"

#include <chrono>
#include <system_error>

namespace {
// Set for the body's lifetime, so current() finds the WorkerThread from inside run().
thread_local WorkerThread* currentThread = nullptr;
}

WorkerThread::~WorkerThread() {
    requestStop();
    join(0);
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished = std::move(thread_);
    }
    if (finished.joinable()) {
        // When the destructor runs on the worker thread itself, join(0) has returned at once, and
        // a thread cannot join itself, so the thread is detached.
        if (finished.get_id() == std::this_thread::get_id()) finished.detach();
        else finished.join();
    }
}

bool WorkerThread::start() {
    std::thread previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_) return false;
        previous = std::move(thread_);
    }
    // running_ is false here, so run() has returned and this join only reaps the finished thread.
    if (previous.joinable()) previous.join();  // its run() has returned already

    std::lock_guard<std::mutex> lock(mutex_);
    // Flags left from a previous run are cleared, so an old stop request does not end the new run
    // at once.
    stopRequested_ = interruptPending_ = notificationPending_ = false;
    running_ = true;
    try {
        thread_ = std::thread(&WorkerThread::body, this);
    } catch (const std::system_error&) {
        running_ = false;
        return false;
    }
    threadId_ = thread_.get_id();
    return true;
}

void WorkerThread::body() {
    {
        // Wait until start() has recorded the id, so isSelf() holds from the first line of run().
        std::lock_guard<std::mutex> lock(mutex_);
    }
    currentThread = this;
    runnable_->run();
    currentThread = nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    finished_.notify_all();
}

bool WorkerThread::isSelf() const { return std::this_thread::get_id() == threadId_; }

void WorkerThread::requestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopRequested_ = true;
    interruptPending_ = true;
    wakeUp_.notify_all();
}

void WorkerThread::interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interruptPending_ = true;
    wakeUp_.notify_all();
}

void WorkerThread::notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    // While an interrupt is pending the notification is not recorded; the pending interrupt
    // already wakes the wait.
    if (interruptPending_) return;
    notificationPending_ = true;
    wakeUp_.notify_all();
}

bool WorkerThread::isStopRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    // After a stop request, each check by the thread itself also clears the interrupt that
    // requestStop() set.
    if (stopRequested_ && isSelf()) interruptPending_ = false;
    return stopRequested_;
}

bool WorkerThread::isInterrupted() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool interrupted = interruptPending_;
    if (interrupted && isSelf()) interruptPending_ = false;
    return interrupted;
}

WorkerThread::WaitResult WorkerThread::wait(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto woken = [this] { return notificationPending_ || interruptPending_ || stopRequested_; };
    bool wasWoken;
    if (milliseconds <= 0) {
        wakeUp_.wait(lock, woken);
        wasWoken = true;
    } else {
        wasWoken = wakeUp_.wait_for(lock, std::chrono::milliseconds(milliseconds), woken);
    }
    // A notification takes precedence over an interrupt or stop and is consumed. Interrupts and
    // stops stay set for isInterrupted() and isStopRequested().
    if (notificationPending_) {
        notificationPending_ = false;
        return WaitResult::kNotified;
    }
    // Being woken without a notification means an interrupt or a stop; with 0 milliseconds that is
    // the only way out.
    return wasWoken ? WaitResult::kInterrupted : WaitResult::kTimedOut;
}

bool WorkerThread::sleep(int64_t milliseconds) {
    // A value of 0 or less becomes 1 ms, so sleep never waits without limit. A notification also
    // ends the sleep and counts as success.
    return wait(milliseconds <= 0 ? 1 : milliseconds) != WaitResult::kInterrupted;
}

bool WorkerThread::join(int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) return true;
    // The thread cannot wait for itself to finish.
    if (isSelf()) return false;
    if (milliseconds <= 0) {
        finished_.wait(lock, [this] { return !running_; });
        return true;
    }
    return finished_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running_; });
}

bool WorkerThread::isRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

WorkerThread* WorkerThread::current() { return currentThread; }
