/*
 * Counts failed log-ons per address in a map guarded by one mutex. recordFailure prunes failures
 * older than the window, appends the new one and sets a block time that starts at blockSeconds and
 * doubles per extra failure. secondsBlocked reads that time, and recordSuccess or clear drop the
 * record.
 */
#include "http/LogOnThrottle.h"

#include <algorithm>

namespace {

// Addresses are forgotten once their failures are old; the table is swept when it grows this big.
constexpr size_t kSweepAt = 4096;

int64_t secondsUntil(LogOnThrottle::Clock::time_point when, LogOnThrottle::Clock::time_point now) {
    if (when <= now) return 0;
    // Rounded up: a client told to wait 0 seconds would try again at once.
    return (std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 999) / 1000;
}

}  // namespace

void LogOnThrottle::setLimits(const Limits& limits) {
    std::lock_guard<std::mutex> lock(mutex_);
    limits_ = limits;
}

LogOnThrottle::Limits LogOnThrottle::getLimits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return limits_;
}

void LogOnThrottle::prune(Record& record, Clock::time_point now) const {
    const Clock::time_point oldest = now - std::chrono::seconds(limits_.failureWindowSeconds);
    while (!record.failures.empty() && record.failures.front() < oldest) record.failures.pop_front();
}

void LogOnThrottle::sweep(Clock::time_point now) {
    for (auto it = records_.begin(); it != records_.end();) {
        prune(it->second, now);
        // A record is dropped only when it has no failures in the window and its block has run
        // out.
        if (it->second.failures.empty() && it->second.blockedUntil <= now) it = records_.erase(it);
        else ++it;
    }
}

int64_t LogOnThrottle::secondsBlocked(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = records_.find(address);
    return found == records_.end() ? 0 : secondsUntil(found->second.blockedUntil, now);
}

int64_t LogOnThrottle::recordFailure(const std::string& address, Clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing is recorded while throttling is off, so switching it on later starts with no
    // history.
    if (limits_.maxFailures <= 0) return 0;  // throttling switched off
    if (records_.size() >= kSweepAt) sweep(now);
    Record& record = records_[address];
    prune(record, now);
    record.failures.push_back(now);
    // Only the failures that matter are kept.
    const size_t keep = static_cast<size_t>(limits_.maxFailures) + 64;
    while (record.failures.size() > keep) record.failures.pop_front();
    const size_t count = record.failures.size();
    if (count < static_cast<size_t>(limits_.maxFailures)) return 0;
    // With maxFailures 5, blockSeconds 60 and maxBlockSeconds 3600, the 5th failure blocks for 60
    // seconds, the 6th for 120 and the 7th for 240. The 11th would give 3840, which is capped at
    // 3600. The doublings themselves never exceed 30.
    const size_t doublings = std::min<size_t>(count - static_cast<size_t>(limits_.maxFailures), 30);
    const int64_t seconds =
        std::min(std::max<int64_t>(limits_.blockSeconds, 1) << doublings, std::max<int64_t>(limits_.maxBlockSeconds, 1));
    record.blockedUntil = now + std::chrono::seconds(seconds);
    return seconds;
}

void LogOnThrottle::recordSuccess(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The whole record goes, including a block still running.
    records_.erase(address);
}

void LogOnThrottle::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}
