/*
 * Formats an entry, appends one line to the file named by the path pattern, then passes the entry
 * to the listeners. The file step runs under fileMutex_. The listener step runs after it, under
 * the listener list's own mutex.
 */
#include "core/LogManager.h"

#include <cstdarg>
#include <cstdio>

#include "core/Utilities.h"

namespace {
// An unknown level gives no word, so its line starts at the bracket.
const char* levelWord(int32_t level) {
    switch (level) {
        case kLogDebug: return "DEBUG\t";
        case kLogInfo: return "INFO\t";
        case kLogWarning: return "WARNING\t";
        default: return "";
    }
}
}  // namespace

LogManager::LogManager() = default;
LogManager::~LogManager() = default;

void LogManager::debug(const std::string& category, const char* format, ...) {
    // Checked here as well as in LOG_DEBUG, so direct calls also skip the formatting.
    if (!debug_) return;
    va_list args;
    va_start(args, format);
    write(kLogDebug, category, format, args);
    va_end(args);
}

void LogManager::info(const std::string& category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(kLogInfo, category, format, args);
    va_end(args);
}

void LogManager::warning(const std::string& category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    write(kLogWarning, category, format, args);
    va_end(args);
}

void LogManager::write(int32_t level, const std::string& category, const char* format, va_list args) {
    LogEntry entry;
    entry.message = formatStringV(format, args);
    entry.category = category;
    entry.level = level;
    entry.time = now();
    {
        std::lock_guard<std::mutex> lock(fileMutex_);
        const std::tm local = localTime(entry.time);
        // An empty pattern, or one that formats to nothing, skips the file; the entry still
        // reaches the listeners.
        const std::string fileName = path_.empty() ? std::string() : formatTime(local, path_.c_str());
        if (!fileName.empty()) {
            // The file is opened and closed for each line, so a name that changes with the local
            // time takes effect on the next line. A file that cannot be opened is skipped without
            // notice.
            if (FILE* file = std::fopen(fileName.c_str(), "ab")) {
                // The line is the level word, the local time in brackets, the category, " - " and
                // the message, ended by CR LF.
                const std::string line = std::string(levelWord(level)) + "[" +
                                         formatTime(local, "%Y-%m-%d %H:%M:%S") + "] " + category + " - " +
                                         entry.message + "\r\n";
                std::fwrite(line.data(), 1, line.size(), file);
                std::fclose(file);
            }
        }
    }
    listeners_.notify(&LogListener::entryLogged, entry);
}
