/*
 * Keeps a map of deadlines by id and one thread, started by the first watch, that runs and erases
 * each expired entry's action. After each pass the thread sleeps until the earliest remaining
 * deadline, or until it is woken. watch adds an entry and wakes the thread only when the new
 * deadline is earlier than wakeAt_. unwatch erases an entry, and the destructor sets stopping_ and
 * joins the thread.
 */
#include "script/ScriptWatchdog.h"

ScriptWatchdog& ScriptWatchdog::instance() {
    static ScriptWatchdog watchdog;
    return watchdog;
}

ScriptWatchdog::~ScriptWatchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

ScriptWatchdog::Id ScriptWatchdog::watch(int64_t milliseconds, std::function<void()> onTimeout) {
    if (milliseconds <= 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread(&ScriptWatchdog::run, this);
    const Id id = nextId_++;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    entries_[id] = Entry{deadline, std::move(onTimeout)};
    // A later deadline needs no wake-up, because each pass recomputes the minimum over all
    // entries.
    if (deadline < wakeAt_) changed_.notify_all();
    return id;
}

void ScriptWatchdog::unwatch(Id id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(id);
}

void ScriptWatchdog::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->second.deadline <= now) {
                it->second.onTimeout();
                it = entries_.erase(it);
            } else {
                if (it->second.deadline < next) next = it->second.deadline;
                ++it;
            }
        }
        wakeAt_ = next;
        if (next == Clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, next);
    }
}
