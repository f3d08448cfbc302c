#include "db/DatabaseTask.h"

#include <exception>
#include <utility>

#include "core/LogManager.h"
#include "db/DatabaseManager.h"

DatabaseTask::DatabaseTask(std::string database, std::string sql, bool exclusive)
    : database_(std::move(database)), sql_(std::move(sql)), exclusive_(exclusive) {}

void DatabaseTask::run() {
    ScopedConnection connection(database_, exclusive_);
    if (!connection) return;
    try {
        connection->executeNonQuery(sql_);
    } catch (const std::exception& e) {
        LOG_WARNING("DatabaseTask", "Failed to execute query [%s]", e.what());
    }
}
