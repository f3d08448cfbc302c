#pragma once

#include <list>
#include <memory>
#include <mutex>

#include "core/Runnable.h"
#include "core/Singleton.h"
#include "core/Task.h"
#include "core/WorkerThread.h"

// Runs tasks at their due time on one thread, in due-time order; tasks with equal due times run in
// the order they were added. Due times come from the monotonic clock.
class TaskRunner : public Singleton<TaskRunner>, private Runnable {
public:
    enum class StopMode { kDropAll, kRunDue };

    TaskRunner();
    // Stops a started runner, running the tasks that are due.
    ~TaskRunner() override;

    bool start();
    // Must not be called from the runner thread.
    bool stop(StopMode mode);

    // Takes ownership; may be called from any thread, including from a running task.
    void add(std::unique_ptr<Task> task);
    void schedule(std::unique_ptr<Task> task, int32_t delay, int32_t interval);

    bool isStarted() const;

private:
    void run() override;
    enum class Placement { kAfterEqual, kBeforeEqual };
    void insert(std::unique_ptr<Task> task, Placement placement);  // caller holds queueMutex_

    WorkerThread thread_;
    mutable std::recursive_mutex queueMutex_;
    std::list<std::unique_ptr<Task>> queue_;  // guarded by queueMutex_, ordered by due time
    bool started_ = false;                    // guarded by queueMutex_
};
