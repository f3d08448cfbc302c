#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// A thin object layer over SQLite 3. Every failure is raised as database_error (or
// std::out_of_range for a bad column index); nothing here logs. Narrow strings pass to and from the
// library as UTF-8; wide strings are UTF-16 and use the library's UTF-16 entry points. Values from
// outside (a file, a request, a tag, a path) go into a statement as bound parameters, never into
// its text; `quote` is only for the rare statement whose text must really be built.
//
// Objects of this layer are used by one thread at a time. A command must not outlive its
// connection, nor a reader its command.

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite3x {

class database_error : public std::runtime_error {
public:
    explicit database_error(const char* message);
    explicit database_error(const std::string& message);
};

// The text with every single quote doubled, to stand between the quotes of an SQL string literal.
std::string quote(const std::string& text);

class reader;

class connection {
public:
    connection();
    ~connection();  // closes the handle
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Opens or creates the file; "unable to open database" when the library cannot.
    void open(const std::string& path);
    void close();
    bool isOpen() const { return db_ != nullptr; }

    // Every operation below raises "database is not open" without a handle.
    void setBusyTimeout(int milliseconds);
    int64_t getInsertId();
    // Rows changed by the last finished INSERT, UPDATE or DELETE on this connection.
    int getChanges();

    // Run the first statement of the text once; the rest of the text is ignored.
    void executeNonQuery(const char* sql);
    void executeNonQuery(const std::string& sql);
    void executeNonQuery(const std::u16string& sql);
    // Column 0 of the first row; "nothing to read" when there is no row.
    int64_t executeInt64(const std::string& sql);
    std::string executeString(const std::string& sql);
    std::u16string executeString16(const std::string& sql);

    // The raw handle, for this layer's own use.
    sqlite3* handle();

private:
    friend class command;
    // Statements that commands made with command::Reuse::kYes leave behind, by their text.
    sqlite3_stmt* takeKept(const std::string& sql);
    void keep(const std::string& sql, sqlite3_stmt* stmt);
    static constexpr size_t kMaxKept = 32;

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> kept_;
};

// One compiled statement (the first of the text). It may be executed again once no reader is open
// on it: prepare once, then bind and run as often as needed.
//
// Parameters are numbered from 1 in the order of the text ("?", "?NNN"); a named one (":name",
// "@name", "$name") is found by its whole name, prefix included. Bound values stay until bound
// again or cleared, across runs. Binding or resetting while a reader is open raises "reader is
// open"; a parameter the statement does not have raises the library's message.
class command {
public:
    command(connection& con, const char* sql);
    command(connection& con, const std::string& sql);
    command(connection& con, const std::u16string& sql);
    // With Reuse::kYes the statement stays with the connection when the command ends, and the next
    // command of the same text on that connection takes it instead of compiling the text again:
    // for a query that every request runs. Its bindings are cleared in between.
    enum class Reuse { kNo, kYes };
    command(connection& con, const std::string& sql, Reuse reuse);
    ~command();  // finalises the statement, or leaves it with the connection
    command(const command&) = delete;
    command& operator=(const command&) = delete;

    reader executeReader();
    // Steps once; a row or the end are both success.
    void executeNonQuery();
    // Column 0 of the first row; "nothing to read" when there is no row.
    int64_t executeInt64();
    std::string executeString();
    std::u16string executeString16();

    int getColumnCount() const { return columns_; }

    command& bind(int index, std::nullptr_t);
    command& bind(int index, int value);
    command& bind(int index, long value);
    command& bind(int index, long long value);
    command& bind(int index, double value);
    // Text is copied; its bytes go in unchanged (zero bytes and invalid UTF-8 included). A null
    // pointer binds NULL.
    command& bind(int index, const char* text);
    command& bind(int index, const std::string& text);
    command& bind(int index, std::string_view text);
    command& bind(int index, const std::u16string& text);
    command& bindNull(int index);
    command& bindBlob(int index, const void* data, size_t size);
    // Binds the text without copying it, for statements run many times in a row: the bytes must
    // stay as they are until the command has run with them, and the parameter must be bound again
    // before any later run.
    command& bindNoCopy(int index, std::string_view text);

    template <typename Value>
    command& bind(const std::string& name, const Value& value) {
        return bind(parameterIndex(name), value);
    }
    command& bindNull(const std::string& name) { return bindNull(parameterIndex(name)); }
    command& bindBlob(const std::string& name, const void* data, size_t size) {
        return bindBlob(parameterIndex(name), data, size);
    }

    int getParameterCount() const;
    // The number of a named parameter; "no such parameter: <name>" when the statement has none.
    int parameterIndex(const std::string& name) const;
    // Ends a run that was left part-way, so that the command starts again from its first row.
    // Bindings stay.
    void reset();
    // Every parameter back to NULL.
    void clearBindings();

private:
    friend class reader;
    void prepared(int rc);  // finishes construction
    void readerClosed();
    sqlite3_stmt* bindable();  // raises when a reader is open
    command& bound(int rc);             // raises the library's message for a failed bind

    connection& con_;
    sqlite3_stmt* stmt_ = nullptr;  // null for a text without a statement (empty or only comments)
    std::string keptAs_;            // the text, for a command made with Reuse::kYes
    int readers_ = 0;
    int columns_ = 0;
};

// A forward-only cursor over a command's rows. Closing it (or destroying it) resets the command.
// Every operation but close raises "reader is closed" once it is closed.
class reader {
public:
    reader(reader&& other) noexcept;
    reader& operator=(reader&& other) noexcept;
    ~reader();
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // True when a row is available, false when the statement has finished.
    bool read();
    int getColumnCount();
    // Column indexes past the last column raise std::out_of_range("index out of range").
    bool isNull(int index);
    int getInt(int index);
    int64_t getInt64(int index);
    double getDouble(int index);
    // The column's bytes exactly, zero bytes included.
    std::string getString(int index);
    // The same bytes without a copy, valid until the next read or close.
    std::string_view getText(int index);
    std::u16string getString16(int index);
    std::vector<unsigned char> getBlob(int index);
    std::string getColumnName(int index);
    void close();

private:
    friend class command;
    explicit reader(command* cmd);
    sqlite3_stmt* checked(int index);

    command* cmd_;
};

// Rolls back in its destructor unless committed or rolled back before.
class transaction {
public:
    explicit transaction(connection& con, bool start = true);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    void begin();
    void commit();
    void rollback();
    bool isActive() const { return active_; }

private:
    connection& con_;
    bool active_ = false;
};

}  // namespace sqlite3x
