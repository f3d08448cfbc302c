#include "support/TestHome.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

#include "db/DatabaseManager.h"
#include "media/ShareManager.h"
#include "media/StatisticsManager.h"
#include "security/UserManager.h"

// Sets up, in the working folder TempHome provides, the process-wide managers the manager tests
// need, and tears them down again. It also gives tests scalar queries and statements on the two
// databases. The init scripts are copied before the databases initialize.
TestHome::TestHome() {
    // Copies each shipped init script into the home's db/ folder, where the databases are prepared
    // from it.
    for (const char* database : {"server", "index"}) {
        const std::string script = std::string("db/") + database + ".db.sql";
        writeFile(script, readFile(std::string(ZUNACAST_DIST) + "/" + script));
    }
    LogManager* log = LogManager::createInstance();
    log->setPath("logs/server-%y%m%d.log");
    log->setDebug(true);
    log->addListener(&log_);
    DatabaseManager* databases = DatabaseManager::createInstance();
    databases->addDatabase("server", "db/server.db", false);
    databases->addDatabase("index", "db/index.db", false);
    if (!databases->initialize()) throw std::runtime_error("the databases could not be prepared");
    UserManager::createInstance();
    ShareManager::createInstance();
}

TestHome::~TestHome() {
    StatisticsManager::destroyInstance();
    ShareManager::destroyInstance();
    UserManager::destroyInstance();
    DatabaseManager::destroyInstance();
    // Detached while the LogManager still exists, before it is destroyed.
    LogManager::instance()->removeListener(&log_);
    LogManager::destroyInstance();
}

int64_t TestHome::scalar(const char* database, const std::string& sql) {
    ScopedConnection connection(database, ConnectionMode::kShared);
    if (!connection) return -1;
    try {
        return connection->executeInt64(sql);
    } catch (const std::exception&) {
        return -1;
    }
}

void TestHome::serverExecute(const std::string& sql) {
    ScopedConnection connection("server", ConnectionMode::kExclusive);
    // ASSERT_TRUE returns from this void function on failure, so the statement is then skipped.
    ASSERT_TRUE(connection);
    connection->executeNonQuery(sql);
}
