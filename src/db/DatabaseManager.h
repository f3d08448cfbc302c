#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigListener.h"
#include "core/LockPool.h"
#include "core/Singleton.h"
#include "db/Sqlite3x.h"

struct DatabaseEntry;

// Whether a borrow also takes the database's exclusive lock, which serialises the writers of one
// database inside the process. Shared borrowers never wait for it.
enum class ConnectionMode { kShared, kExclusive };

// One pooled connection. Borrowers get a pointer from getConnection and give it back through
// releaseConnection (best through ScopedConnection); the manager owns it.
struct DatabaseConnection {
    DatabaseEntry* entry = nullptr;
    sqlite3x::connection connection;
    bool exclusive = false;  // this borrow holds the database's exclusive lock
};

// A configured database: its pool and its settings. Owned by the manager.
struct DatabaseEntry {
    std::string name;  // compared exactly
    std::string path;  // relative to the working folder
    bool synchronous = false;
    // Guarded by the manager's mutex:
    std::vector<std::unique_ptr<DatabaseConnection>> connections;  // every connection ever opened
    std::deque<DatabaseConnection*> freeConnections;               // front is the last returned
};

// The server's SQLite databases by name ("server", "index"): prepared once at start-up and lent out
// from a pool per database. An exclusive borrow also holds the database's exclusive lock (a
// recursive mutex, held by the borrowing thread until release), which serialises the writers of one
// database inside the process; plain borrowers never wait for it.
class DatabaseManager : public Singleton<DatabaseManager>, public ConfigListener {
public:
    static constexpr int kBusyTimeoutMilliseconds = 30000;
    static constexpr int kExclusiveLocks = 5;

    DatabaseManager();
    // Closes every connection; all borrowers must have given theirs back.
    ~DatabaseManager() override;

    // Appends one entry per configured database (the configuration is loaded once).
    void configLoaded(const Event&) override;
    // What configLoaded does for each configured database; tests add theirs directly.
    void addDatabase(const std::string& name, const std::string& path, bool synchronous);

    // Applies the connection settings and runs each database's init script (path + ".sql"), in
    // configuration order; false (with a warning logged) at the first database that fails.
    bool initialize();

    // Null when no database has that name or no connection can be opened. kExclusive waits for the
    // database's exclusive lock and holds it until the connection is released, which must then
    // happen on the same thread.
    DatabaseConnection* getConnection(const std::string& name, ConnectionMode mode);
    void releaseConnection(DatabaseConnection* connection);

private:
    DatabaseEntry* findEntry(const std::string& name);
    DatabaseConnection* borrow(DatabaseEntry& entry);  // without the exclusive lock
    DatabaseConnection* openConnection(DatabaseEntry& entry);
    void giveBack(DatabaseConnection* connection);
    bool prepare(DatabaseEntry& entry, DatabaseConnection& connection);

    std::recursive_mutex mutex_;                  // guards the pools of the entries
    std::vector<std::unique_ptr<DatabaseEntry>> entries_;  // appended only while loading the configuration
    LockPool exclusiveLocks_{kExclusiveLocks};
};

// Borrows a connection for the life of the object and gives it back on every path.
class ScopedConnection {
public:
    // Borrows from DatabaseManager::instance(); empty when there is none.
    ScopedConnection(const std::string& name, ConnectionMode mode);
    ScopedConnection(DatabaseManager& manager, const std::string& name, ConnectionMode mode);
    ~ScopedConnection();  // releases
    ScopedConnection(const ScopedConnection&) = delete;
    ScopedConnection& operator=(const ScopedConnection&) = delete;

    // False when no connection could be had.
    explicit operator bool() const { return connection_ != nullptr; }
    sqlite3x::connection& operator*() { return connection_->connection; }
    sqlite3x::connection* operator->() { return &connection_->connection; }
    DatabaseConnection* get() { return connection_; }
    // Gives the connection back early.
    void release();

private:
    DatabaseManager* manager_;
    DatabaseConnection* connection_;
};
