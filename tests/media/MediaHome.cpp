/*
 * Prepares the environment the media tests share. The two shipped database init scripts are copied
 * into the temporary home. The log, database, user and share singletons are then created in that
 * order and destroyed in reverse. indexScalar runs a single query against the index database.
 */
#include "MediaHome.h"

#include <boost/filesystem.hpp>
#include <stdexcept>

#include "db/DatabaseManager.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

MediaHome::MediaHome() {
    for (const char* script : {"server.db.sql", "index.db.sql"}) {
        boost::filesystem::copy_file(std::string(ZUNACAST_DIST) + "/db/" + script, file(std::string("db/") + script));
    }
    LogManager* log = LogManager::createInstance();
    log->setPath("logs/test-%y%m%d.log");
    log->setDebug(true);
    // The recorder keeps each log entry so tests can search for logged text.
    log->addListener(&log_);
    DatabaseManager* databases = DatabaseManager::createInstance();
    databases->addDatabase("server", "db/server.db", false);
    databases->addDatabase("index", "db/index.db", false);
    // The constructor throws if the databases cannot be prepared, so a test never runs without its
    // tables.
    if (!databases->initialize()) throw std::runtime_error("databases could not be prepared");
    UserManager::createInstance();
    ShareManager::createInstance();
}

MediaHome::~MediaHome() {
    ShareManager::destroyInstance();
    UserManager::destroyInstance();
    DatabaseManager::destroyInstance();
    LogManager::instance()->removeListener(&log_);
    LogManager::destroyInstance();
}

int64_t MediaHome::indexScalar(const std::string& sql) {
    ScopedConnection connection("index", ConnectionMode::kShared);
    // No connection and an SQL error both give -1, which no count can equal.
    if (!connection) return -1;
    try {
        return connection->executeInt64(sql);
    } catch (const sqlite3x::database_error&) {
        return -1;
    }
}
