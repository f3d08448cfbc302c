#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/LockPool.h"

// Name/value pairs of a shared record, guarded by the mutex that the record's LockPool lends to
// the record (so the record's other tables may share it). Readers get copies; names in sorted order.
class LockedValues {
public:
    // `pool` must outlive this map; `record` picks the mutex.
    LockedValues(const LockPool& pool, const void* record) : pool_(pool), record_(record) {}
    LockedValues(const LockedValues&) = delete;
    LockedValues& operator=(const LockedValues&) = delete;

    std::optional<std::string> get(const std::string& name) const;
    void set(const std::string& name, const std::string& value);
    void remove(const std::string& name);
    std::vector<std::string> names() const;
    std::map<std::string, std::string> all() const;
    void replaceAll(const std::map<std::string, std::string>& values);

private:
    const LockPool& pool_;
    const void* const record_;
    std::map<std::string, std::string> values_;  // guarded by pool_.lockFor(record_)
};
