#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/LogRecorder.h"
#include "support/TempDir.h"

// A temporary home for the tests of the managers: a debug log whose entries are kept, the "server"
// and "index" databases prepared with the shipped init scripts, a user manager and a share manager.
// The singletons are created here and destroyed in reverse order (a StatisticsManager a test
// created goes first).
class TestHome {
public:
    TestHome();
    virtual ~TestHome();
    TestHome(const TestHome&) = delete;
    TestHome& operator=(const TestHome&) = delete;

    const std::string& path() const { return home_.path(); }
    std::string file(const std::string& relative) const { return home_.path() + "/" + relative; }

    // Whether a `level` entry of `category` with exactly `message` was logged.
    bool logged(int32_t level, const std::string& category, const std::string& message) {
        return log_.has(level, category, message);
    }
    // Whether an entry of `category` containing `text` was logged, and how many were.
    bool logged(const std::string& category, const std::string& text) { return log_.count(category, text) > 0; }
    int countLogged(const std::string& category, const std::string& text) { return log_.count(category, text); }
    // Entries of `category` as "LEVEL message" lines, for failure output.
    std::vector<std::string> entries(const std::string& category) { return log_.lines(category); }
    void clearLog() { log_.clear(); }

    // A scalar of a database; -1 when the query fails or finds no row.
    int64_t serverScalar(const std::string& sql) { return scalar("server", sql); }
    int64_t indexScalar(const std::string& sql) { return scalar("index", sql); }
    // Runs a statement on the "server" database; a failure fails the test.
    void serverExecute(const std::string& sql);

private:
    int64_t scalar(const char* database, const std::string& sql);

    TempHome home_;
    LogRecorder log_;
};
