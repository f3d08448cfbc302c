/*
 * Keeps one entry per database named in the configuration; each entry holds the connections opened
 * so far and a list of those not lent out. getConnection() finds the entry and reuses a free
 * connection or opens one; in exclusive mode it also locks the pool mutex chosen by the entry.
 * releaseConnection() undoes both, and ScopedConnection pairs the two calls. initialize(), run
 * after configLoaded() has added the entries, prepares each database with settings and an optional
 * script. mutex_ guards the entry list and the connection lists and is not held while a file opens
 * or statements run.
 */
#include "db/DatabaseManager.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "core/Text.h"

namespace {

// WAL journal mode, so that a writer's long transaction (a whole indexing run) never locks readers
// out; it is stored in the file, so later connections inherit it. It comes right after auto_vacuum
// because switching the journal mode writes the header of a new database, after which auto_vacuum
// can no longer be changed.
const char* const kSettingsSynchronous[] = {"PRAGMA auto_vacuum=FULL", "PRAGMA journal_mode=WAL",
                                            "PRAGMA count_changes=OFF", "PRAGMA synchronous=NORMAL",
                                            "PRAGMA temp_store=MEMORY"};
// The same settings with synchronous=OFF, used when the database is not marked synchronous.
const char* const kSettingsAsynchronous[] = {"PRAGMA auto_vacuum=FULL", "PRAGMA journal_mode=WAL",
                                             "PRAGMA count_changes=OFF", "PRAGMA synchronous=OFF",
                                             "PRAGMA temp_store=MEMORY"};

// The script as text: CR LF pairs become single line feeds, as a text-mode read would give them.
// False when the file cannot be opened (the script is optional); raises when reading fails.
bool readScript(const std::string& fileName, std::string& script) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a failed read raises; an empty file gives an empty script.
    if (in.bad()) throw std::runtime_error("could not read '" + fileName + "'");
    const std::string raw = text.str();
    script.clear();
    script.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        // Only the CR of a CR LF pair is dropped; a lone CR stays. Example: "a\r\n\r\nb" becomes
        // "a\n\nb".
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        script += raw[i];
    }
    return true;
}

// Statements are separated by empty lines; pieces that start with "--" are comments.
std::vector<std::string> splitScript(const std::string& script) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t end = script.find("\n\n", start);
        // Example: "a\n\n\nb" splits into "a" and "\nb"; the third line feed stays at the start of
        // the next piece.
        pieces.push_back(script.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    std::vector<std::string> statements;
    for (const std::string& piece : pieces) {
        const std::string trimmed = trim(piece);
        // Blank pieces (such as the one after a final empty line) hold no statement.
        if (trimmed.empty() || trimmed.compare(0, 2, "--") == 0) continue;
        // The untrimmed piece is kept; the trimmed copy serves only the tests above.
        statements.push_back(piece);
    }
    return statements;
}

}  // namespace

DatabaseManager::DatabaseManager() {
    // Registers only when a configuration manager already exists; otherwise configLoaded() is
    // never called for this manager.
    if (ConfigManager* config = ConfigManager::instance()) config->addListener(this);
}

DatabaseManager::~DatabaseManager() {
    if (ConfigManager* config = ConfigManager::instance()) config->removeListener(this);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Every connection the entries own is closed, whether borrowed or free.
    for (auto& entry : entries_) {
        for (auto& connection : entry->connections) connection->connection.close();
    }
}

void DatabaseManager::configLoaded(const Event&) {
    ConfigManager* config = ConfigManager::instance();
    if (!config) return;
    // Each <database> element adds an entry, and synchronous holds only for the exact text "true".
    // Entries are added again on every load, and findEntry() returns the first entry with a given
    // name.
    for (const XmlElement& database : config->getElement(Settings::kDatabases.key).children("database")) {
        addDatabase(database.childText("name"), database.childText("path"),
                    database.childText("synchronous") == "true");
    }
}

void DatabaseManager::addDatabase(const std::string& name, const std::string& path, bool synchronous) {
    auto entry = std::make_unique<DatabaseEntry>();
    entry->name = name;
    entry->path = path;
    entry->synchronous = synchronous;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // entries_ holds unique pointers, so pointers to entries stay valid as the list grows.
    entries_.push_back(std::move(entry));
}

DatabaseEntry* DatabaseManager::findEntry(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto& entry : entries_) {
        if (entry->name == name) return entry.get();
    }
    return nullptr;
}

DatabaseConnection* DatabaseManager::openConnection(DatabaseEntry& entry) {
    auto record = std::make_unique<DatabaseConnection>();
    record->entry = &entry;
    // A connection that fails to open or to take its busy timeout is logged and discarded, and the
    // caller gets null.
    try {
        record->connection.open(entry.path);
        record->connection.setBusyTimeout(kBusyTimeoutMilliseconds);
    } catch (const std::exception& e) {
        LOG_WARNING("Database", "Could not create connection to database '%s' [%s]", entry.name.c_str(), e.what());
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The entry owns every connection opened for it; freeConnections only points at the idle ones.
    entry.connections.push_back(std::move(record));
    return entry.connections.back().get();
}

DatabaseConnection* DatabaseManager::borrow(DatabaseEntry& entry) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // releaseConnection() pushes to the front and this takes from the front, so the most
        // recently returned connection is reused first.
        if (!entry.freeConnections.empty()) {
            DatabaseConnection* connection = entry.freeConnections.front();
            entry.freeConnections.pop_front();
            return connection;
        }
    }
    // Opened outside the mutex: opening a file may take a while.
    return openConnection(entry);
}

DatabaseConnection* DatabaseManager::getConnection(const std::string& name, ConnectionMode mode) {
    DatabaseEntry* entry = findEntry(name);
    if (!entry) return nullptr;
    DatabaseConnection* connection = borrow(*entry);
    if (!connection) return nullptr;
    if (mode == ConnectionMode::kExclusive) {
        // The lock is taken after the connection is borrowed, so a thread waiting here already
        // holds a connection. The mutex is recursive, so one thread may hold two exclusive
        // connections to one database. With an empty pool no lock is taken, but the flag is still
        // set.
        if (std::recursive_mutex* lock = exclusiveLocks_.lockFor(entry)) lock->lock();
        connection->exclusive = true;
    }
    return connection;
}

void DatabaseManager::releaseConnection(DatabaseConnection* connection) {
    if (!connection) return;
    DatabaseEntry* entry = connection->entry;
    // The flag records that this connection took the lock, so only exclusive connections unlock
    // it.
    if (connection->exclusive) {
        connection->exclusive = false;
        if (std::recursive_mutex* lock = exclusiveLocks_.lockFor(entry)) lock->unlock();
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    entry->freeConnections.push_front(connection);
}

bool DatabaseManager::initialize() {
    // Entry pointers are copied under the mutex and prepared without it, because preparing runs
    // statements.
    std::vector<DatabaseEntry*> entries;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        for (auto& entry : entries_) entries.push_back(entry.get());
    }
    for (DatabaseEntry* entry : entries) {
        DatabaseConnection* connection = borrow(*entry);
        if (!connection) {
            LOG_WARNING("DatabaseManager", "Could not retrieve an initial connection to database '%s'",
                        entry->name.c_str());
            // The first failing database stops the run, and later databases stay unprepared.
            return false;
        }
        // The same locking as an exclusive getConnection(), done directly because the entry is
        // already at hand.
        if (std::recursive_mutex* lock = exclusiveLocks_.lockFor(entry)) lock->lock();
        connection->exclusive = true;
        const bool prepared = prepare(*entry, *connection);
        releaseConnection(connection);
        if (!prepared) return false;
    }
    return true;
}

bool DatabaseManager::prepare(DatabaseEntry& entry, DatabaseConnection& connection) {
    std::vector<std::string> statements;
    try {
        // The settings run in array order, so journal_mode follows auto_vacuum as the note above
        // the arrays requires.
        for (const char* setting : entry.synchronous ? kSettingsSynchronous : kSettingsAsynchronous) {
            connection.connection.executeNonQuery(setting);
        }
        std::string script;
        // A missing script file is no error; the database counts as prepared.
        if (!readScript(entry.path + ".sql", script)) return true;
        statements = splitScript(script);
    } catch (const std::exception& e) {
        LOG_WARNING("DatabaseManager", "Could not optimize database '%s' [%s]", entry.name.c_str(), e.what());
        return false;
    }

    LogManager* log = LogManager::instance();
    for (const std::string& statement : statements) {
        // Logged at info level but only in debug mode, so these lines carry the INFO word.
        if (log && log->isDebug()) log->info("DatabaseManager", "Executing init query: %s", statement.c_str());
        try {
            // Statements run one at a time, and the first one that fails stops the script.
            connection.connection.executeNonQuery(statement);
        } catch (const std::exception& e) {
            LOG_WARNING("DatabaseManager", "Could not execute script for database '%s' [%s]", entry.name.c_str(),
                        e.what());
            return false;
        }
    }
    return true;
}

ScopedConnection::ScopedConnection(const std::string& name, ConnectionMode mode)
    : manager_(DatabaseManager::instance()), connection_(manager_ ? manager_->getConnection(name, mode) : nullptr) {}

ScopedConnection::ScopedConnection(DatabaseManager& manager, const std::string& name, ConnectionMode mode)
    : manager_(&manager), connection_(manager.getConnection(name, mode)) {}

ScopedConnection::~ScopedConnection() { release(); }

void ScopedConnection::release() {
    if (connection_) manager_->releaseConnection(connection_);
    // Cleared so that a second release(), such as the destructor's after an explicit call, does
    // nothing.
    connection_ = nullptr;
}
