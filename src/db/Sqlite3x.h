#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// A thin object layer over SQLite 3. Every failure is raised as database_error (or
// std::out_of_range for a bad column index); nothing here logs. Narrow strings pass to and from the
// library as UTF-8; wide strings are UTF-16 and use the library's UTF-16 entry points. There is no
// parameter binding: statements are complete SQL texts, so callers quote outside text themselves.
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
    sqlite3* db_ = nullptr;
};

// One compiled statement (the first of the text). It may be executed again once no reader is open
// on it.
class command {
public:
    command(connection& con, const char* sql);
    command(connection& con, const std::string& sql);
    command(connection& con, const std::u16string& sql);
    ~command();  // finalises the statement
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

private:
    friend class reader;
    void prepared(int rc);  // finishes construction
    void readerClosed();

    connection& con_;
    sqlite3_stmt* stmt_ = nullptr;  // null for a text without a statement (empty or only comments)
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
    std::u16string getString16(int index);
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
