#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

// Stops runs that take too long: one thread of its own that calls a run's time-out action once
// its deadline has passed. The action runs under the watchdog's mutex, so once unwatch has
// returned it neither runs nor will run. One per process; the thread starts with the first watch.
class ScriptWatchdog {
public:
    using Id = uint64_t;

    static ScriptWatchdog& instance();

    ScriptWatchdog() = default;
    ~ScriptWatchdog();  // stops and joins the thread
    ScriptWatchdog(const ScriptWatchdog&) = delete;
    ScriptWatchdog& operator=(const ScriptWatchdog&) = delete;

    // Calls `onTimeout` (on the watchdog thread) after `milliseconds`; 0 or less watches nothing
    // and returns 0.
    Id watch(int64_t milliseconds, std::function<void()> onTimeout);
    void unwatch(Id id);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point deadline;
        std::function<void()> onTimeout;
    };

    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_:
    std::map<Id, Entry> entries_;
    Id nextId_ = 1;
    bool stopping_ = false;
    // When the thread next looks at the entries by itself; a new entry due later needs no wake-up
    // (pages start and end far more often than any deadline passes).
    Clock::time_point wakeAt_ = Clock::time_point::max();
    std::thread thread_;
};
