#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/Event.h"

// Ordered registry of observers of one kind. Does not own them. Notifications run on the calling
// thread with the list's recursive mutex held, so an observer may call back into its notifier.
template <typename Listener>
class ListenerList {
public:
    void addListener(Listener* listener) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (std::find(listeners_.begin(), listeners_.end(), listener) == listeners_.end())
            listeners_.push_back(listener);
    }

    void removeListener(Listener* listener) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
    }

    // Calls (listener->*method)(Event(), args...) on every observer in registration order.
    template <typename Method, typename... Args>
    void notify(Method method, const Args&... args) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Event event;
        for (Listener* listener : listeners_) (listener->*method)(event, args...);
    }

    size_t size() const {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return listeners_.size();
    }

private:
    mutable std::recursive_mutex mutex_;
    std::vector<Listener*> listeners_;  // guarded by mutex_
};
