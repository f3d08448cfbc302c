#pragma once

#include <cstdint>
#include <string>

#include "db/DatabaseManager.h"

// The table of the "server" database in which one kind of record (users, groups, shares,
// sessions) keeps one row each, holding its guid; the row id is the record's dbId, by which other
// tables refer to it. Failures are logged in the owner's category, naming the record by `word` and
// its name ("Could not create database entry for share 'Music' [...]"), and reported as false.
class RecordTable {
public:
    // `table` and `idColumn` become part of the statements' text: constants of the caller only.
    RecordTable(const char* category, const char* table, const char* idColumn, const char* word, ConnectionMode mode);

    // Makes sure the record's row exists. A dbId other than 0 is probed first; when it has no row
    // (or the probe fails) a new row is inserted and dbId becomes its id. False when there was no
    // connection or the insert failed; dbId is then left as it was.
    bool ensureRow(const std::string& name, const std::string& guid, int64_t& dbId) const;
    // Deletes the row of dbId; a failure is logged.
    void deleteRow(const std::string& name, int64_t dbId) const;

private:
    const char* category_;
    const char* word_;
    ConnectionMode mode_;
    std::string probe_;
    std::string insert_;
    std::string delete_;
};
