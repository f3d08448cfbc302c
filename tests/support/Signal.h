#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A flag that one thread raises and another waits for, with a bounded condition wait.
class Signal {
public:
    void raise() {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }

    bool isRaised() {
        std::lock_guard<std::mutex> lock(mutex_);
        return raised_;
    }

    // True once raised; false when `timeout` passed first.
    bool waitFor(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};
