#pragma once

#include <chrono>
#include <cstdint>

class PersistentManager;

// Work for the task runner: run once after `delay` seconds, then every `interval` seconds unless
// the interval is 0. run() must not throw.
class Task {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Task() = default;
    virtual void run() = 0;

    int32_t delay() const { return delay_; }
    int32_t interval() const { return interval_; }
    void setDelay(int32_t seconds) { delay_ = seconds; }
    void setInterval(int32_t seconds) { interval_ = seconds; }
    Clock::time_point dueTime() const { return dueTime_; }
    void setDueTime(Clock::time_point time) { dueTime_ = time; }

private:
    Clock::time_point dueTime_{};
    int32_t delay_ = 0;
    int32_t interval_ = 0;
};

// Saves a persistent manager; a failed save is logged and retried at the next interval.
class SaveTask : public Task {
public:
    explicit SaveTask(PersistentManager* manager) : manager_(manager) {}
    void run() override;

private:
    PersistentManager* const manager_;  // not owned
};
