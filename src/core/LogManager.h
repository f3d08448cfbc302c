#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/ListenerList.h"
#include "core/Singleton.h"

enum LogLevel : int32_t { kLogDebug = 1, kLogInfo = 2, kLogWarning = 4 };

struct LogEntry {
    std::string message;
    std::string category;
    int32_t level = kLogInfo;
    int64_t time = 0;  // seconds since 1970 UTC
};

class LogListener {
public:
    virtual ~LogListener() = default;
    virtual void entryLogged(const Event&, const LogEntry& entry) = 0;
};

// The server log: one line per entry in a file named by a strftime pattern of the entry's local
// time (so the default pattern starts a new file each day), then the listeners. Any thread may log;
// logging never fails towards its caller. The path pattern and the debug flag are handed over when
// the configuration loads (config/LogSettings.h); until then entries reach only the listeners.
class LogManager : public Singleton<LogManager> {
public:
    LogManager();
    ~LogManager();

    void debug(const std::string& category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void info(const std::string& category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void warning(const std::string& category, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool isDebug() const { return debug_; }

    void addListener(LogListener* listener) { listeners_.addListener(listener); }
    void removeListener(LogListener* listener) { listeners_.removeListener(listener); }

    // Set when the configuration loads, before other threads log.
    void setPath(const std::string& pattern) { path_ = pattern; }
    void setDebug(bool debug) { debug_ = debug; }

private:
    void write(int32_t level, const std::string& category, const char* format, va_list args);

    ListenerList<LogListener> listeners_;
    std::mutex fileMutex_;  // serialises the writing of lines
    // Replaced only when the configuration is loaded, before other threads log.
    std::string path_;
    bool debug_ = false;
};

// Convenience wrappers that do nothing when no log manager exists (early start-up, tests). The
// arguments of LOG_DEBUG are evaluated only when debug lines are written.
#define LOG_INFO(category, ...) \
    do { if (LogManager* log_ = LogManager::instance()) log_->info(category, __VA_ARGS__); } while (0)
#define LOG_WARNING(category, ...) \
    do { if (LogManager* log_ = LogManager::instance()) log_->warning(category, __VA_ARGS__); } while (0)
#define LOG_DEBUG(category, ...)                                                      \
    do {                                                                              \
        if (LogManager* log_ = LogManager::instance(); log_ && log_->isDebug())       \
            log_->debug(category, __VA_ARGS__);                                       \
    } while (0)
