/*
 * Each operation holds the mutex lent for the record for its whole run and works on the map under
 * it. Results are copies, so callers can use them after the lock is released. The mutex is
 * recursive, so code that already holds it for this record, for instance through another of the
 * record's tables, may call in.
 */
#include "core/LockedValues.h"

std::optional<std::string> LockedValues::get(const std::string& name) const {
    PoolLock lock(pool_, record_);
    const auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

void LockedValues::set(const std::string& name, const std::string& value) {
    PoolLock lock(pool_, record_);
    values_[name] = value;
}

void LockedValues::remove(const std::string& name) {
    PoolLock lock(pool_, record_);
    values_.erase(name);
}

std::vector<std::string> LockedValues::names() const {
    PoolLock lock(pool_, record_);
    std::vector<std::string> names;
    names.reserve(values_.size());
    for (const auto& entry : values_) names.push_back(entry.first);
    return names;
}

std::map<std::string, std::string> LockedValues::all() const {
    PoolLock lock(pool_, record_);
    return values_;
}

void LockedValues::replaceAll(const std::map<std::string, std::string>& values) {
    PoolLock lock(pool_, record_);
    values_ = values;
}
