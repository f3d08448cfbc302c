/*
 * Creates the pool's mutexes and maps a record onto one of them by the remainder of its address.
 */
#include "core/LockPool.h"

#include <cstdint>

void LockPool::init(int count) {
    mutexes_.clear();
    for (int i = 0; i < count; ++i) mutexes_.push_back(std::make_unique<std::recursive_mutex>());
}

std::recursive_mutex* LockPool::lockFor(const void* record) const {
    if (mutexes_.empty()) return nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(record);
    // Example: with four mutexes, address 0x1006 gives index 2.
    return mutexes_[address % mutexes_.size()].get();
}
