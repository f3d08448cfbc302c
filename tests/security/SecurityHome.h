#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/LogManager.h"
#include "support/TempDir.h"

// A temporary home for the account code: a debug log whose entries are kept, the "server" database
// prepared with the shipped init script, and a UserManager singleton. The singletons are created
// here and destroyed in reverse order (a StatisticsManager a test created goes first).
class SecurityHome : public LogListener {
public:
    SecurityHome();
    ~SecurityHome() override;

    const std::string& path() const { return home_.path(); }

    void entryLogged(const Event&, const LogEntry& entry) override;
    // Whether a `level` entry of `category` with exactly `message` was logged.
    bool logged(int32_t level, const std::string& category, const std::string& message);
    // Entries of `category` as "LEVEL message" lines, for failure output.
    std::vector<std::string> entries(const std::string& category);
    void clearLog();

    // A scalar of the "server" database; -1 when the query fails or finds no row.
    int64_t serverScalar(const std::string& sql);
    void serverExecute(const std::string& sql);

private:
    TempHome home_;
    std::mutex mutex_;
    std::vector<LogEntry> entries_;  // guarded by mutex_
};
