#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// What the access log records of one request. The values are plain text so that the site library
// does not depend on the HTTP classes; the request pipeline fills them in.
struct AccessLogEntry {
    std::string remoteAddress;
    std::string userGuid;  // of the request's session; empty without one
    std::string method;
    std::string uri;
    std::string queryString;
    int status = 0;
};

// Writes one line per request to the file named by a strftime pattern of the current local time
// (so "logs/access-%Y%m%d.log" starts a new file each day). Any worker may call log; the mutex
// keeps lines whole.
class AccessLogger {
public:
    explicit AccessLogger(const std::string& pattern) : pattern_(pattern) {}
    ~AccessLogger();
    AccessLogger(const AccessLogger&) = delete;
    AccessLogger& operator=(const AccessLogger&) = delete;

    const std::string& getPattern() const { return pattern_; }

    // Appends the entry's line, creating the file when missing; writes nothing when the file cannot
    // be opened. The line reads: "%Y-%m-%d %H:%M:%S" local time, remote address, user guid or "-",
    // method, uri, query string or "-", status; single spaces apart, ending in CR LF.
    void log(const AccessLogEntry& entry);

    // The line log writes for `entry` at local time `time` (seconds since 1970 UTC).
    static std::string formatLine(const AccessLogEntry& entry, int64_t time);

    // Control characters (below 0x20, and 0x7F) as %XX escapes, so that a decoded uri holding a
    // line break cannot forge or split lines of the log.
    static std::string escapeControls(const std::string& text);

private:
    bool stillNamed() const;

    const std::string pattern_;  // set at construction
    std::mutex mutex_;           // serialises the lines of all workers
    // Guarded by mutex_: the file of the current name, kept open between lines.
    std::string openName_;
    int fd_ = -1;
    int64_t checkedAt_ = 0;  // second of the last check that the name still leads to the file
};
