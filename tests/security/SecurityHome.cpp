/*
 * Builds a test environment for the account code. It copies the shipped database init script into
 * db/, creates the log manager in debug mode with a recording listener, registers and initializes
 * the server database, and then creates the UserManager. The destructor destroys these in reverse
 * order, starting with any StatisticsManager. Two helpers run SQL against the server database.
 */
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
    LogManager::instance()->addListener(&log_);
    DatabaseManager::createInstance();
    DatabaseManager::instance()->addDatabase("server", "db/server.db", false);
    // ADD_FAILURE records the failure without leaving the constructor, so the UserManager is still
    // created and the destructor still runs.
    if (!DatabaseManager::instance()->initialize()) ADD_FAILURE() << "the server database could not be prepared";
    UserManager::createInstance();
}

SecurityHome::~SecurityHome() {
    StatisticsManager::destroyInstance();
    UserManager::destroyInstance();
    DatabaseManager::destroyInstance();
    LogManager::instance()->removeListener(&log_);
    LogManager::destroyInstance();
}

int64_t SecurityHome::serverScalar(const std::string& sql) {
    ScopedConnection connection("server", ConnectionMode::kShared);
    if (!connection) return -1;
    try {
        return connection->executeInt64(sql);
    } catch (const std::exception&) {
        return -1;
    }
}

void SecurityHome::serverExecute(const std::string& sql) {
    ScopedConnection connection("server", ConnectionMode::kExclusive);
    // On failure the assertion returns from this function before the statement runs.
    ASSERT_TRUE(connection);
    connection->executeNonQuery(sql);
}
