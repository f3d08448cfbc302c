/*
 * Records log entries in a mutex-guarded vector and answers test queries over it. entryLogged and
 * clear are the only writers. Every query takes mutex_ and scans entries_ in logged order,
 * matching the category plus either the exact message (contains, has, waitFor) or a substring
 * (count). waitFor sleeps on logged_, which entryLogged notifies after each append, and rechecks
 * through containsLocked, the unlocked scan it shares with contains.
 */
#include "support/LogRecorder.h"

#include <chrono>

namespace {

// Any level other than warning or info prints as DEBUG; the trailing space lets callers append the
// rest directly.
std::string levelWord(int32_t level) {
    return level == kLogWarning ? "WARNING " : level == kLogInfo ? "INFO " : "DEBUG ";
}

}  // namespace

void LogRecorder::entryLogged(const Event&, const LogEntry& entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    // Notified after the lock is released, so a woken waitFor can take mutex_ at once; its
    // predicate rechecks, so spurious wakeups do no harm.
    logged_.notify_all();
}

std::vector<LogEntry> LogRecorder::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

bool LogRecorder::contains(const std::string& category, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return containsLocked(category, message);
}

// The caller must hold mutex_; waitFor depends on this because wait_for re-locks before it
// evaluates its predicate.
bool LogRecorder::containsLocked(const std::string& category, const std::string& message) const {
    for (const LogEntry& entry : entries_) {
        if (entry.category == category && entry.message == message) return true;
    }
    return false;
}

bool LogRecorder::has(int32_t level, const std::string& category, const std::string& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogEntry& entry : entries_) {
        if (entry.level == level && entry.category == category && entry.message == message) return true;
    }
    return false;
}

int LogRecorder::count(const std::string& category, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const LogEntry& entry : entries_) {
        // Substring match: a message "connect failed" is counted for text "failed".
        if (entry.category == category && entry.message.find(text) != std::string::npos) ++count;
    }
    return count;
}

std::vector<std::string> LogRecorder::messages(const std::string& category) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> messages;
    for (const LogEntry& entry : entries_) {
        if (entry.category == category) messages.push_back(entry.message);
    }
    return messages;
}

std::vector<std::string> LogRecorder::lines(const std::string& category) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const LogEntry& entry : entries_) {
        if (entry.category == category) lines.push_back(levelWord(entry.level) + entry.message);
    }
    return lines;
}

std::vector<std::string> LogRecorder::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const LogEntry& entry : entries_) {
        // A warning entry of category "Net" with message "down" becomes "WARNING Net - down".
        lines.push_back(levelWord(entry.level) + entry.category + " - " + entry.message);
    }
    return lines;
}

bool LogRecorder::waitFor(const std::string& category, const std::string& message, int milliseconds) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before any wait, so an entry logged earlier returns true without a
    // notification.
    return logged_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [&] { return containsLocked(category, message); });
}

void LogRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}
