/*
 * Keeps owned tasks in a list sorted by due time and runs them on its WorkerThread, which calls
 * run() below. add() stamps a due time, inserts the task and wakes the thread. run() takes the
 * front task and either runs it when due or waits until it is due, then reinserts repeating tasks.
 * stop() ends the thread first and only then empties the queue on the calling thread.
 */
#include "core/TaskRunner.h"

#include <algorithm>

TaskRunner::TaskRunner() : thread_(this) {}

TaskRunner::~TaskRunner() {
    if (isStarted()) stop(StopMode::kRunDue);
}

bool TaskRunner::isStarted() const {
    std::lock_guard<std::recursive_mutex> lock(queueMutex_);
    return started_;
}

bool TaskRunner::start() {
    std::lock_guard<std::recursive_mutex> lock(queueMutex_);
    if (started_) return false;
    if (!thread_.start()) return false;
    started_ = true;
    return true;
}

bool TaskRunner::stop(StopMode mode) {
    if (!isStarted()) return false;
    // The stop request wakes a waiting run(); join(0) waits with no limit for run() to return.
    thread_.requestStop();
    thread_.join(0);

    std::list<std::unique_ptr<Task>> remaining;
    {
        std::lock_guard<std::recursive_mutex> lock(queueMutex_);
        // Swapped out under the mutex, so the leftover tasks run without it held.
        remaining.swap(queue_);
    }
    const auto time = Task::Clock::now();
    for (auto& task : remaining) {
        // With kRunDue only tasks whose due time has passed run, once each, on the caller's
        // thread; intervals are ignored and every task is destroyed.
        if (mode == StopMode::kRunDue && task->dueTime() <= time) task->run();
        task.reset();
    }
    std::lock_guard<std::recursive_mutex> lock(queueMutex_);
    started_ = false;
    return true;
}

void TaskRunner::add(std::unique_ptr<Task> task) {
    std::lock_guard<std::recursive_mutex> lock(queueMutex_);
    // Example: a delay of 30 makes the task due 30 seconds from now on the monotonic clock.
    task->setDueTime(Task::Clock::now() + std::chrono::seconds(task->delay()));
    insert(std::move(task), Placement::kAfterEqual);
    thread_.notify();
}

void TaskRunner::schedule(std::unique_ptr<Task> task, int32_t delay, int32_t interval) {
    task->setDelay(delay);
    task->setInterval(interval);
    add(std::move(task));
}

void TaskRunner::insert(std::unique_ptr<Task> task, Placement placement) {
    const auto due = task->dueTime();
    auto position = std::find_if(queue_.begin(), queue_.end(), [&](const std::unique_ptr<Task>& queued) {
        // kAfterEqual stops at the first strictly later task, so the task lands after equal ones;
        // kBeforeEqual stops at the first equal or later task, so it lands before them.
        return placement == Placement::kAfterEqual ? queued->dueTime() > due : queued->dueTime() >= due;
    });
    queue_.insert(position, std::move(task));
}

void TaskRunner::run() {
    while (!thread_.isStopRequested()) {
        std::unique_ptr<Task> task;
        {
            std::lock_guard<std::recursive_mutex> lock(queueMutex_);
            if (!queue_.empty()) {
                task = std::move(queue_.front());
                queue_.pop_front();
            }
        }
        if (!task) {
            // Empty queue: waits without limit until add() notifies or a stop is requested.
            thread_.wait(0);
            continue;
        }
        const auto time = Task::Clock::now();
        if (task->dueTime() <= time) {
            task->run();
            if (task->interval() != 0) {
                // The next due time counts from the end of this run, so a long run pushes later
                // runs back.
                task->setDueTime(Task::Clock::now() + std::chrono::seconds(task->interval()));
                std::lock_guard<std::recursive_mutex> lock(queueMutex_);
                insert(std::move(task), Placement::kAfterEqual);
            }
        } else {
            // The task stays out of the queue while waiting. A notify from add() ends the wait
            // early, so a task added with an earlier due time can go first. The wait is at least 1
            // ms, so a due time under a millisecond away does not turn into wait(0), which has no
            // limit.
            const auto remaining =
                std::chrono::duration_cast<std::chrono::milliseconds>(task->dueTime() - time).count();
            thread_.wait(std::max<int64_t>(1, remaining));
            // Back where it was: ahead of tasks with the same due time that were added after it.
            std::lock_guard<std::recursive_mutex> lock(queueMutex_);
            insert(std::move(task), Placement::kBeforeEqual);
        }
    }
}
