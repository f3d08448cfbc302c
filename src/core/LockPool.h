#pragma once

#include <memory>
#include <mutex>
#include <vector>

// A fixed set of recursive mutexes shared by many records: a record borrows the mutex chosen by its
// address, so records need no lock of their own. Two records may share a mutex.
class LockPool {
public:
    explicit LockPool(int count = 0) { init(count); }

    // Discards the previous mutexes (none may be held) and creates `count`; 0 means no locking.
    void init(int count);
    int size() const { return static_cast<int>(mutexes_.size()); }

    // The mutex for `record`; null when the pool is empty.
    std::recursive_mutex* lockFor(const void* record) const;

private:
    std::vector<std::unique_ptr<std::recursive_mutex>> mutexes_;
};

// Holds the pool's mutex for a record, or nothing when the pool is empty.
class PoolLock {
public:
    PoolLock(const LockPool& pool, const void* record) : mutex_(pool.lockFor(record)) {
        if (mutex_) mutex_->lock();
    }
    ~PoolLock() {
        if (mutex_) mutex_->unlock();
    }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    std::recursive_mutex* mutex_;
};
