#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

// Slows password guessing by address: after maxFailures failed log-ons from one address within
// failureWindow, further attempts from it are refused without a password check for blockTime,
// doubled with each further failure up to maxBlockTime. A success clears the address. Other
// addresses, and so a user's log-ons from elsewhere, are not affected. Safe for many workers.
class LogOnThrottle {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        int maxFailures = 5;
        int64_t failureWindowSeconds = 600;
        int64_t blockSeconds = 60;
        int64_t maxBlockSeconds = 3600;
    };

    void setLimits(const Limits& limits);
    Limits getLimits() const;

    // Seconds until `address` may try a password again; 0 when it may now.
    int64_t secondsBlocked(const std::string& address, Clock::time_point now = Clock::now());
    // Records a failed password check; the seconds the address is now blocked for (0: not blocked).
    int64_t recordFailure(const std::string& address, Clock::time_point now = Clock::now());
    void recordSuccess(const std::string& address);
    // Forgets every address (the server starts afresh).
    void clear();

private:
    struct Record {
        std::deque<Clock::time_point> failures;  // within the window, oldest first
        Clock::time_point blockedUntil{};
    };
    void prune(Record& record, Clock::time_point now) const;
    void sweep(Clock::time_point now);

    mutable std::mutex mutex_;
    Limits limits_;
    std::unordered_map<std::string, Record> records_;
};
