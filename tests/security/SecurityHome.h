#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/LogRecorder.h"
#include "support/TempDir.h"

// A temporary home for the account code: a debug log whose entries are kept, the "server" database
// prepared with the shipped init script, and a UserManager singleton. The singletons are created
// here and destroyed in reverse order (a StatisticsManager a test created goes first).
class SecurityHome {
public:
    SecurityHome();
    ~SecurityHome();

    const std::string& path() const { return home_.path(); }

    // Whether a `level` entry of `category` with exactly `message` was logged.
    bool logged(int32_t level, const std::string& category, const std::string& message) {
        return log_.has(level, category, message);
    }
    // Entries of `category` as "LEVEL message" lines, for failure output.
    std::vector<std::string> entries(const std::string& category) { return log_.lines(category); }
    void clearLog() { log_.clear(); }

    // A scalar of the "server" database; -1 when the query fails or finds no row.
    int64_t serverScalar(const std::string& sql);
    void serverExecute(const std::string& sql);

private:
    TempHome home_;
    LogRecorder log_;
};
