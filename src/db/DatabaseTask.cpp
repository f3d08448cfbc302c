/*
 * Runs one stored statement on a pooled connection. It borrows through ScopedConnection, binds the
 * stored values, executes once and logs any failure.
 */
#include "db/DatabaseTask.h"

#include <exception>
#include <utility>

#include "core/LogManager.h"
#include "db/DatabaseManager.h"

DatabaseTask::DatabaseTask(std::string database, std::string sql, ConnectionMode mode, std::vector<int64_t> values)
    : database_(std::move(database)), sql_(std::move(sql)), mode_(mode), values_(std::move(values)) {}

void DatabaseTask::run() {
    ScopedConnection connection(database_, mode_);
    if (!connection) return;
    try {
        sqlite3x::command statement(*connection, sql_);
        // Parameters are numbered from 1, so values_[0] fills ?1. A value past the statement's
        // last parameter raises, which is caught and logged below.
        for (size_t i = 0; i < values_.size(); ++i) statement.bind(static_cast<int>(i + 1), values_[i]);
        statement.executeNonQuery();
    } catch (const std::exception& e) {
        LOG_WARNING("DatabaseTask", "Failed to execute query [%s]", e.what());
    }
}
