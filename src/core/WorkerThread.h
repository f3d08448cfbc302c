#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/Runnable.h"

// The one thread facility of the server: a thread running a Runnable that can be woken, interrupted,
// stopped and joined. A wake-up given just before the thread starts waiting is never lost.
class WorkerThread {
public:
    enum class WaitResult { kNotified, kTimedOut, kInterrupted };

    explicit WorkerThread(Runnable* runnable) : runnable_(runnable) {}
    // Requests a stop and joins a thread that still runs.
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False when already running or when the thread cannot be spawned.
    bool start();

    void requestStop();
    void interrupt();
    void notify();

    // Called by the body. Both consume a pending interrupt when the caller is the thread itself.
    bool isStopRequested();
    bool isInterrupted();

    // Called by the thread itself; 0 milliseconds means no limit.
    WaitResult wait(int64_t milliseconds);
    // False when the sleep ended by an interrupt or a stop request.
    bool sleep(int64_t milliseconds);
    void yield() { wait(1); }

    // True once the thread has finished (at once when it is not running); false at once when called
    // by the thread itself, or when the time (0 = no limit) ran out.
    bool join(int64_t milliseconds = 0);

    bool isRunning() const;

    // The WorkerThread of the calling thread, or null for a thread this facility did not start.
    static WorkerThread* current();

private:
    void body();
    bool isSelf() const;

    Runnable* const runnable_;  // not owned

    mutable std::mutex mutex_;
    std::condition_variable wakeUp_;    // signalled on every request bit change
    std::condition_variable finished_;  // signalled when run() has returned
    // Guarded by mutex_:
    std::thread thread_;
    std::thread::id threadId_;
    bool running_ = false;
    bool stopRequested_ = false;
    bool interruptPending_ = false;
    bool notificationPending_ = false;
};
