/*
 * Keeps one row per record in the server database, with the three statement texts built once from
 * the table and id-column names. Each call borrows a connection in the configured mode for its
 * whole length, so an exclusive borrow holds the lock across both the probe and the insert. Errors
 * are logged and reported as false or nothing.
 */
#include "db/RecordTable.h"

#include <exception>

#include "config/DatabaseNames.h"
#include "core/LogManager.h"

RecordTable::RecordTable(const char* category, const char* table, const char* idColumn, const char* word,
                         ConnectionMode mode)
    : category_(category),
      word_(word),
      mode_(mode),
      probe_(std::string("SELECT ") + idColumn + " FROM [" + table + "] WHERE " + idColumn + "=?"),
      insert_(std::string("INSERT INTO [") + table + "] (guid) VALUES (?)"),
      delete_(std::string("DELETE FROM [") + table + "] WHERE " + idColumn + "=?") {}

bool RecordTable::ensureRow(const std::string& name, const std::string& guid, int64_t& dbId) const {
    ScopedConnection connection(DatabaseNames::kServer, mode_);
    if (!connection) return false;
    // A dbId of 0 skips the probe. For any other id, say 42 with its row deleted, executeInt64
    // raises "nothing to read", which is logged, and control falls through to insert a new row.
    if (dbId != 0) {
        try {
            sqlite3x::command(*connection, probe_).bind(1, dbId).executeInt64();
            return true;
        } catch (const std::exception& e) {
            // "nothing to read" when the row is gone
            LOG_WARNING(category_, "Could not find database entry for %s '%s' [%s]", word_, name.c_str(), e.what());
        }
    }
    try {
        sqlite3x::command(*connection, insert_).bind(1, guid).executeNonQuery();
        // Read on the same connection straight after the insert, so this is that insert's row id
        // whatever other borrowers do meanwhile.
        dbId = connection->getInsertId();
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING(category_, "Could not create database entry for %s '%s' [%s]", word_, name.c_str(), e.what());
        return false;
    }
}

void RecordTable::deleteRow(const std::string& name, int64_t dbId) const {
    ScopedConnection connection(DatabaseNames::kServer, mode_);
    if (!connection) return;
    try {
        sqlite3x::command(*connection, delete_).bind(1, dbId).executeNonQuery();
    } catch (const std::exception& e) {
        LOG_WARNING(category_, "Could not delete database entry for %s '%s' [%s]", word_, name.c_str(), e.what());
    }
}
