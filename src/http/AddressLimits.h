#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

// The connections open now, in all and by client address. A connection holds a place of its
// address while it holds no worker (arriving, waiting for a worker or idle between requests), so
// that one client cannot take every socket; the count of all open connections is for displays and
// tests. Used by the connector's I/O thread and its workers at once.
class AddressLimits {
public:
    // `perAddress`: most places of one address; -1 means no limit. Forgets nothing it counts.
    void setPerAddress(int32_t perAddress);
    int32_t getPerAddress() const { return perAddress_; }

    // Takes a place of `address`; false when the address has all of its places.
    bool enter(uint32_t address);
    void leave(uint32_t address);

    void opened();
    void closed();
    size_t getOpenCount();
    // Waits until getOpenCount() is `count`, at most `milliseconds`; whether it is.
    bool waitForOpenCount(size_t count, int64_t milliseconds);

private:
    int32_t perAddress_ = -1;  // written only while no connection is open
    std::mutex mutex_;
    std::condition_variable openCountChanged_;
    std::unordered_map<uint32_t, int> places_;  // guarded by mutex_
    size_t openCount_ = 0;                      // guarded by mutex_
};
