/*
 * Wraps SQLite 3 in four cooperating objects. A connection owns the handle and a small store of
 * compiled statements keyed by their text. A command compiles one statement on it, or takes a kept
 * one, binds parameters and hands out readers. A reader steps the command's statement, and the
 * last reader to close resets it so the command can run again. A transaction issues begin, commit
 * and rollback through the connection. Library failures become database_error carrying the
 * connection's latest message.
 */
#include "db/Sqlite3x.h"

#include <sqlite3.h>

namespace sqlite3x {

// Only doubles quotes and adds none around the result: O'Neil becomes O''Neil. The reserve is a
// hint; each quote in the text grows the result by one more.
std::string quote(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    for (char c : text) {
        quoted.push_back(c);
        if (c == '\'') quoted.push_back('\'');
    }
    return quoted;
}

namespace {
// The message is the handle's most recent error, so this must run before any other call on the
// same handle.
[[noreturn]] void raiseLibraryError(sqlite3* db) {
    throw database_error(db ? sqlite3_errmsg(db) : "database is not open");
}
}  // namespace

database_error::database_error(const char* message) : std::runtime_error(message) {}
database_error::database_error(const std::string& message) : std::runtime_error(message) {}

// connection

connection::connection() = default;

connection::~connection() { close(); }

void connection::open(const std::string& path) {
    // Once per process, before the library initialises: no memory statistics (nothing reads
    // them), which spares every allocation of the library a global mutex.
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)configured;
    // Reopening an open connection first finalises its kept statements and closes the old handle,
    // so the old handle is not lost when db_ is overwritten.
    close();
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);  // the library may hand out a handle even when opening failed
        throw database_error("unable to open database");
    }
    db_ = db;
}

void connection::close() {
    if (!db_) return;
    // Only statements resting in the store are finalised here. Those still owned by live commands
    // are left to the deferred close.
    for (auto& entry : kept_) sqlite3_finalize(entry.second);
    kept_.clear();
    // _v2 defers the close until any statement still alive is finalised, instead of leaking.
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

// The statement leaves the store, so two commands of the same text alive at once never share one.
// The second compiles its own.
sqlite3_stmt* connection::takeKept(const std::string& sql) {
    const auto found = kept_.find(sql);
    if (found == kept_.end()) return nullptr;
    sqlite3_stmt* stmt = found->second;
    kept_.erase(found);
    return stmt;
}

void connection::keep(const std::string& sql, sqlite3_stmt* stmt) {
    // A second command of the same text, or a full store, finalises instead.
    if (!db_ || kept_.size() >= kMaxKept || !kept_.emplace(sql, stmt).second) sqlite3_finalize(stmt);
}

// Every operation goes through here, so a closed connection always raises the same message.
sqlite3* connection::handle() {
    if (!db_) throw database_error("database is not open");
    return db_;
}

void connection::setBusyTimeout(int milliseconds) {
    sqlite3* db = handle();
    if (sqlite3_busy_timeout(db, milliseconds) != SQLITE_OK) raiseLibraryError(db);
}

int64_t connection::getInsertId() { return sqlite3_last_insert_rowid(handle()); }

int connection::getChanges() { return sqlite3_changes(handle()); }

// Each builds a temporary command that is finalised at the end of the statement.
void connection::executeNonQuery(const char* sql) { command(*this, sql).executeNonQuery(); }
void connection::executeNonQuery(const std::string& sql) { command(*this, sql).executeNonQuery(); }
void connection::executeNonQuery(const std::u16string& sql) { command(*this, sql).executeNonQuery(); }

int64_t connection::executeInt64(const std::string& sql) { return command(*this, sql).executeInt64(); }
std::string connection::executeString(const std::string& sql) { return command(*this, sql).executeString(); }
std::u16string connection::executeString16(const std::string& sql) {
    return command(*this, sql).executeString16();
}

// command

command::command(connection& con, const char* sql) : con_(con) {
    // A length of -1 reads the text up to its terminating zero. The unread tail is ignored, so
    // only the first statement is compiled.
    prepared(sqlite3_prepare_v2(con.handle(), sql, -1, &stmt_, nullptr));
}

command::command(connection& con, const std::string& sql) : con_(con) {
    prepared(sqlite3_prepare_v2(con.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr));
}

command::command(connection& con, const std::u16string& sql) : con_(con) {
    // The UTF-16 length is given in bytes, so "abc" passes 3 units times 2, which is 6.
    prepared(sqlite3_prepare16_v2(con.handle(), sql.c_str(), static_cast<int>(sql.size() * sizeof(char16_t)),
                                  &stmt_, nullptr));
}

// The statement is finalised here because a constructor that throws never reaches the destructor.
// An empty or comment-only text gives a null statement and 0 columns.
void command::prepared(int rc) {
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        raiseLibraryError(con_.handle());
    }
    columns_ = stmt_ ? sqlite3_column_count(stmt_) : 0;
}

command::command(connection& con, const std::string& sql, Reuse reuse) : con_(con) {
    if (reuse == Reuse::kYes) {
        // Set even when nothing is kept yet, so a freshly compiled statement joins the store when
        // this command ends.
        keptAs_ = sql;
        if ((stmt_ = con.takeKept(sql)) != nullptr) {
            columns_ = sqlite3_column_count(stmt_);
            return;
        }
    }
    prepared(sqlite3_prepare_v2(con.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr));
}

command::~command() {
    // Resetting and clearing before keeping means the next taker starts at the first row with
    // every parameter NULL. An empty keptAs_ marks a plain command, and finalising a null
    // statement does nothing.
    if (!keptAs_.empty() && stmt_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        con_.keep(keptAs_, stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

reader command::executeReader() {
    // Several readers may be open on one command. They all step the same statement, so reading
    // from one advances the others.
    ++readers_;
    return reader(this);
}

void command::readerClosed() {
    // The reset waits for the last reader, so the next executeReader starts at the first row.
    // Bindings are not touched.
    if (--readers_ == 0 && stmt_) sqlite3_reset(stmt_);
}

void command::executeNonQuery() {
    // Only one step is taken. A statement that returns rows stops after the first, and the
    // reader's destructor then resets it.
    reader rows = executeReader();
    rows.read();
}

int64_t command::executeInt64() {
    reader rows = executeReader();
    // The reader still closes and resets the statement as this exception leaves.
    if (!rows.read()) throw database_error("nothing to read");
    return rows.getInt64(0);
}

std::string command::executeString() {
    reader rows = executeReader();
    if (!rows.read()) throw database_error("nothing to read");
    return rows.getString(0);
}

std::u16string command::executeString16() {
    reader rows = executeReader();
    if (!rows.read()) throw database_error("nothing to read");
    return rows.getString16(0);
}

// binding

sqlite3_stmt* command::bindable() {
    // The library refuses to bind a statement that is part-way through a run, so the refusal comes
    // here with a clearer message.
    if (readers_ > 0) throw database_error("reader is open");
    // A text without a statement has no parameters; the library would say the same of any index.
    if (!stmt_) throw database_error("column index out of range");
    return stmt_;
}

command& command::bound(int rc) {
    // The message comes from the connection, since binding errors are recorded on its handle.
    if (rc != SQLITE_OK) raiseLibraryError(con_.handle());
    return *this;
}

command& command::bind(int index, std::nullptr_t) { return bindNull(index); }

command& command::bind(int index, int value) { return bound(sqlite3_bind_int(bindable(), index, value)); }

// Routed through long long so the value binds as 64-bit whatever the platform's width of long.
command& command::bind(int index, long value) { return bind(index, static_cast<long long>(value)); }

command& command::bind(int index, long long value) {
    return bound(sqlite3_bind_int64(bindable(), index, static_cast<sqlite3_int64>(value)));
}

command& command::bind(int index, double value) {
    return bound(sqlite3_bind_double(bindable(), index, value));
}

command& command::bind(int index, const char* text) {
    if (!text) return bindNull(index);
    // With length -1 the text ends at its first zero byte, unlike the string_view overload.
    // SQLITE_TRANSIENT makes the library copy it before returning.
    return bound(sqlite3_bind_text(bindable(), index, text, -1, SQLITE_TRANSIENT));
}

command& command::bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }

command& command::bind(int index, std::string_view text) {
    // A null pointer would bind NULL: an empty text binds ''.
    const char* data = text.data() ? text.data() : "";
    return bound(sqlite3_bind_text64(bindable(), index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

command& command::bindNoCopy(int index, std::string_view text) {
    // The fallback points at a string literal, so an empty text needs nothing to stay alive.
    const char* data = text.data() ? text.data() : "";
    return bound(sqlite3_bind_text64(bindable(), index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}

command& command::bind(int index, const std::u16string& text) {
    // data() of a std::u16string is never null, so an empty text binds an empty value. The size is
    // in bytes.
    return bound(sqlite3_bind_text64(bindable(), index, reinterpret_cast<const char*>(text.data()),
                                     text.size() * sizeof(char16_t), SQLITE_TRANSIENT, SQLITE_UTF16));
}

command& command::bindNull(int index) { return bound(sqlite3_bind_null(bindable(), index)); }

command& command::bindBlob(int index, const void* data, size_t size) {
    // A null pointer would bind NULL; an empty blob is still a blob.
    static const char kEmpty = 0;
    // kEmpty is static so the pointer stays valid; the library copies the bytes anyway.
    return bound(sqlite3_bind_blob64(bindable(), index, data ? data : &kEmpty, size, SQLITE_TRANSIENT));
}

int command::getParameterCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

int command::parameterIndex(const std::string& name) const {
    // The library returns 0 for an unknown name. The prefix is part of the name, so ":id" is found
    // and "id" is not.
    const int index = stmt_ ? sqlite3_bind_parameter_index(stmt_, name.c_str()) : 0;
    if (index == 0) throw database_error("no such parameter: " + name);
    return index;
}

void command::reset() {
    if (readers_ > 0) throw database_error("reader is open");
    // The result repeats the error of a failed step, which was raised when it happened.
    if (stmt_) sqlite3_reset(stmt_);
}

void command::clearBindings() {
    if (readers_ > 0) throw database_error("reader is open");
    if (stmt_) sqlite3_clear_bindings(stmt_);
}

// reader

reader::reader(command* cmd) : cmd_(cmd) {}

// The source is emptied so that only one of the two readers lowers the command's reader count.
reader::reader(reader&& other) noexcept : cmd_(other.cmd_) { other.cmd_ = nullptr; }

reader& reader::operator=(reader&& other) noexcept {
    if (this != &other) {
        // Closing first may reset the old command if this was its last reader.
        close();
        cmd_ = other.cmd_;
        other.cmd_ = nullptr;
    }
    return *this;
}

reader::~reader() { close(); }

void reader::close() {
    // A null cmd_ makes a second close, or the destructor after close, do nothing.
    if (!cmd_) return;
    cmd_->readerClosed();
    cmd_ = nullptr;
}

bool reader::read() {
    if (!cmd_) throw database_error("reader is closed");
    if (!cmd_->stmt_) return false;  // a text without a statement has no rows
    // Any code other than SQLITE_ROW and SQLITE_DONE, such as SQLITE_BUSY or a constraint failure,
    // raises with the connection's message.
    switch (sqlite3_step(cmd_->stmt_)) {
        case SQLITE_ROW: return true;
        case SQLITE_DONE: return false;
        default: raiseLibraryError(cmd_->con_.handle());
    }
}

int reader::getColumnCount() {
    if (!cmd_) throw database_error("reader is closed");
    return cmd_->columns_;
}

sqlite3_stmt* reader::checked(int index) {
    if (!cmd_) throw database_error("reader is closed");
    // Checked against the count taken at compile time. A null statement has 0 columns, so every
    // index fails here.
    if (index < 0 || index >= cmd_->columns_) throw std::out_of_range("index out of range");
    return cmd_->stmt_;
}

bool reader::isNull(int index) {
    sqlite3_stmt* stmt = checked(index);
    return sqlite3_column_type(stmt, index) == SQLITE_NULL;
}

int reader::getInt(int index) {
    sqlite3_stmt* stmt = checked(index);
    return sqlite3_column_int(stmt, index);
}

int64_t reader::getInt64(int index) {
    sqlite3_stmt* stmt = checked(index);
    // The library reads a NULL column as 0, so isNull is the way to tell a NULL from a stored 0.
    return sqlite3_column_int64(stmt, index);
}

double reader::getDouble(int index) {
    sqlite3_stmt* stmt = checked(index);
    return sqlite3_column_double(stmt, index);
}

std::string reader::getString(int index) {
    sqlite3_stmt* stmt = checked(index);
    // The text pointer first, then its length: asking for the length first may convert the value.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const int bytes = sqlite3_column_bytes(stmt, index);
    // A NULL column gives a null pointer and so an empty string, the same as ''.
    return text ? std::string(text, static_cast<size_t>(bytes)) : std::string();
}

std::string_view reader::getText(int index) {
    sqlite3_stmt* stmt = checked(index);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const int bytes = sqlite3_column_bytes(stmt, index);
    // The view points into the library's memory, which is why it lasts only until the next read or
    // close.
    return text ? std::string_view(text, static_cast<size_t>(bytes)) : std::string_view();
}

std::vector<unsigned char> reader::getBlob(int index) {
    sqlite3_stmt* stmt = checked(index);
    // The library gives a null pointer for a zero-length blob, so both NULL and an empty blob read
    // as an empty vector.
    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, index));
    const int bytes = sqlite3_column_bytes(stmt, index);
    return data ? std::vector<unsigned char>(data, data + bytes) : std::vector<unsigned char>();
}

std::u16string reader::getString16(int index) {
    sqlite3_stmt* stmt = checked(index);
    const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(stmt, index));
    const int bytes = sqlite3_column_bytes16(stmt, index);
    // The byte count is halved into UTF-16 units: 6 bytes make 3 units.
    return text ? std::u16string(text, static_cast<size_t>(bytes) / sizeof(char16_t)) : std::u16string();
}

std::string reader::getColumnName(int index) {
    sqlite3_stmt* stmt = checked(index);
    const char* name = sqlite3_column_name(stmt, index);
    return name ? name : "";
}

// transaction

transaction::transaction(connection& con, bool start) : con_(con) {
    // With start false nothing is begun, and the destructor does nothing until begin succeeds.
    if (start) begin();
}

transaction::~transaction() {
    if (!active_) return;
    try {
        // The text is executed as a one-off command, so a rollback is compiled afresh each time.
        con_.executeNonQuery("rollback;");
    } catch (...) {
        // A destructor must not throw; the library has already ended the transaction in most
        // cases where rollback fails.
    }
}

void transaction::begin() {
    con_.executeNonQuery("begin;");
    // Set only after begin succeeded, so a failed begin is never rolled back by the destructor.
    active_ = true;
}

// Inactive only once the statement succeeded: a commit that failed (busy) leaves the transaction
// open in the library, and the destructor then rolls it back.
void transaction::commit() {
    con_.executeNonQuery("commit;");
    active_ = false;
}

void transaction::rollback() {
    con_.executeNonQuery("rollback;");
    // If the rollback raises, active_ stays true and the destructor tries once more.
    active_ = false;
}

}  // namespace sqlite3x
