#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogManager.h"

// Keeps every entry the log manager reports, for tests to query. Thread-safe: the server logs from
// its own threads while the test reads. The owner registers it with LogManager::addListener and
// removes it before it dies.
class LogRecorder : public LogListener {
public:
    void entryLogged(const Event&, const LogEntry& entry) override;

    // A copy of every entry, in the order logged.
    std::vector<LogEntry> entries() const;
    // Whether an entry of `category` with exactly `message` was logged.
    bool contains(const std::string& category, const std::string& message) const;
    // Whether a `level` entry of `category` with exactly `message` was logged.
    bool has(int32_t level, const std::string& category, const std::string& message) const;
    // How many entries of `category` contain `text`.
    int count(const std::string& category, const std::string& text) const;
    // The messages of `category`, in order.
    std::vector<std::string> messages(const std::string& category) const;
    // Entries of `category` as "LEVEL message" lines, for failure output.
    std::vector<std::string> lines(const std::string& category) const;
    // Every entry as a "LEVEL Category - message" line.
    std::vector<std::string> lines() const;
    // Waits up to `milliseconds` for an entry of `category` with exactly `message`.
    bool waitFor(const std::string& category, const std::string& message, int milliseconds) const;
    void clear();

private:
    bool containsLocked(const std::string& category, const std::string& message) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<LogEntry> entries_;  // guarded by mutex_
};
