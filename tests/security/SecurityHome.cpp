#include "SecurityHome.h"

#include <gtest/gtest.h>

#include <exception>

#include "db/DatabaseManager.h"
#include "media/StatisticsManager.h"
#include "security/UserManager.h"

SecurityHome::SecurityHome() {
    writeFile("db/server.db.sql", readFile(std::string(ZUNACAST_DIST) + "/db/server.db.sql"));
    LogManager::createInstance();
    LogManager::instance()->setPath("logs/server.log");
    LogManager::instance()->setDebug(true);
    LogManager::instance()->addListener(this);
    DatabaseManager::createInstance();
    DatabaseManager::instance()->addDatabase("server", "db/server.db", false);
    if (!DatabaseManager::instance()->initialize()) ADD_FAILURE() << "the server database could not be prepared";
    UserManager::createInstance();
}

SecurityHome::~SecurityHome() {
    StatisticsManager::destroyInstance();
    UserManager::destroyInstance();
    DatabaseManager::destroyInstance();
    LogManager::instance()->removeListener(this);
    LogManager::destroyInstance();
}

void SecurityHome::entryLogged(const Event&, const LogEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
}

bool SecurityHome::logged(int32_t level, const std::string& category, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const LogEntry& entry : entries_)
        if (entry.level == level && entry.category == category && entry.message == message) return true;
    return false;
}

std::vector<std::string> SecurityHome::entries(const std::string& category) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> lines;
    for (const LogEntry& entry : entries_)
        if (entry.category == category)
            lines.push_back((entry.level == kLogWarning ? "WARNING " : entry.level == kLogInfo ? "INFO " : "DEBUG ") +
                            entry.message);
    return lines;
}

void SecurityHome::clearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

int64_t SecurityHome::serverScalar(const std::string& sql) {
    ScopedConnection connection("server", false);
    if (!connection) return -1;
    try {
        return connection->executeInt64(sql);
    } catch (const std::exception&) {
        return -1;
    }
}

void SecurityHome::serverExecute(const std::string& sql) {
    ScopedConnection connection("server", true);
    ASSERT_TRUE(connection);
    connection->executeNonQuery(sql);
}
