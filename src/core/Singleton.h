#pragma once

#include <memory>

// Process-wide single instance of a manager. Only the core's start-up and clean-up (and tests)
// create and destroy instances; everything else reaches them through instance().
template <typename T>
class Singleton {
public:
    static T* instance() { return instance_.get(); }

    // Destroys an existing instance first, then creates a new one.
    static T* createInstance() {
        destroyInstance();
        instance_.reset(new T());
        return instance_.get();
    }

    static void destroyInstance() {
        // Clear the accessor before the destructor runs, so nothing reaches a dying manager.
        std::unique_ptr<T> dying(instance_.release());
        dying.reset();
    }

protected:
    Singleton() = default;

private:
    static inline std::unique_ptr<T> instance_;
};
