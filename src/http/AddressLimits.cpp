/*
 * Counts places by client address, and all open connections, under one mutex. enter and leave pair
 * up per connection, and opened and closed wake anyone blocked in waitForOpenCount.
 */
#include "http/AddressLimits.h"

#include <chrono>

void AddressLimits::setPerAddress(int32_t perAddress) { perAddress_ = perAddress; }

bool AddressLimits::enter(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    int& places = places_[address];
    if (perAddress_ >= 0 && places >= perAddress_) {
        // operator[] added a zero entry for an address not seen before; with a limit of 0 that
        // entry would stay, so it is dropped.
        if (places == 0) places_.erase(address);
        return false;
    }
    ++places;
    return true;
}

void AddressLimits::leave(uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = places_.find(address);
    // Leaving an unknown address does nothing, and an entry that reaches zero is removed.
    if (found != places_.end() && --found->second <= 0) places_.erase(found);
}

void AddressLimits::opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++openCount_;
    openCountChanged_.notify_all();
}

void AddressLimits::closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openCount_ > 0) --openCount_;
    openCountChanged_.notify_all();
}

size_t AddressLimits::getOpenCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return openCount_;
}

bool AddressLimits::waitForOpenCount(size_t count, int64_t milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return openCountChanged_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                      [&] { return openCount_ == count; });
}
