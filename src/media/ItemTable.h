#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/Sqlite3x.h"
#include "media/MetadataReader.h"

// The table items of the "index" database, one row per file and folder of every share, and every
// statement the indexer runs on it. The static operations serve the start-up; an ItemTable object
// serves one index run of one share: it prepares each of its statements once, at its first use on
// the run's connection (so a statement that cannot be prepared fails where running it would), and
// binds each entry's values into them.
class ItemTable {
public:
    // The record lookup of an index run: the path column compares without case so that its index
    // serves the lookup, the second term keeps the match exact (two entries may differ only in case).
    static constexpr const char* kFindSql =
        "SELECT itemId,name,path,lastWriteTime FROM [items] WHERE shareId=?1 AND path=?2 AND path=?2 COLLATE BINARY "
        "LIMIT 1";
    // Deletes a share's rows; its one parameter is the share's dbId.
    static constexpr const char* kDeleteShareSql = "DELETE FROM [items] WHERE shareId=?";

    // The table's column names, in table order.
    static std::vector<std::string> columns(sqlite3x::connection& connection);
    // Adds a metadata column (text, compared without case). `name` comes from a metadata reader's
    // declaration, never from outside: a column name cannot be bound, so it is part of the text.
    static void addMetadataColumn(sqlite3x::connection& connection, const std::string& name);
    // Creates, where missing, the indexes that browsing the index by folder and by tag needs, for
    // the columns the table has. Keeps every row.
    static void addBrowseIndexes(sqlite3x::connection& connection);
    // The dbIds that have rows.
    static std::vector<int64_t> shareIds(sqlite3x::connection& connection);

    struct Totals {
        int64_t directories = 0;
        int64_t files = 0;
        int64_t size = 0;  // bytes of the files
    };
    static Totals totals(sqlite3x::connection& connection, int64_t shareId);

    // What a run writes for one entry.
    struct Entry {
        int64_t parentItemId = 0;
        std::string_view name;
        std::string_view path;
        bool directory = false;
        int64_t directories = 0;
        int64_t files = 0;
        int64_t size = 0;
        int64_t lastWriteTime = 0;
    };

    // A stored record found by path. The texts stay valid until the next find.
    struct Record {
        int64_t itemId = 0;
        std::string_view path;
        int64_t lastWriteTime = 0;
    };

    // A record of the share as the validation pass reads it.
    struct Row {
        int64_t itemId;
        std::string name;
        std::string path;
    };

    // For one run of `shareId` on `connection`, which must outlive it. Prepares nothing yet.
    ItemTable(sqlite3x::connection& connection, int64_t shareId);
    ~ItemTable();
    ItemTable(const ItemTable&) = delete;
    ItemTable& operator=(const ItemTable&) = delete;

    // Every record of the share.
    std::vector<Row> rows();
    void remove(int64_t itemId);
    // False when the share has no record of exactly that path.
    bool find(std::string_view path, Record& record);
    // Returns the new itemId. Each metadata value goes to the column of its name; a name the table
    // has no column for fails the statement.
    int64_t insert(const Entry& entry, std::string_view hash, const MetadataMap& metadata);
    // Rewrites every column of the record but its hash; metadata columns without a value keep theirs,
    // those with an empty value become NULL.
    void update(int64_t itemId, const Entry& entry, const MetadataMap& metadata);
    // Rewrites name and path only.
    void rename(int64_t itemId, std::string_view name, std::string_view path);

    // A stored record as the changes of a watched share and the quick rescan compare it.
    struct Stored {
        int64_t itemId = 0;
        int64_t parentItemId = 0;
        int64_t size = 0;
        int64_t lastWriteTime = 0;
        bool directory = false;
        bool seen = false;  // for the caller
    };
    // False when the share has no record of exactly that path.
    bool lookup(std::string_view path, Stored& stored);
    // Every record of the share by path.
    std::unordered_map<std::string, Stored> snapshot();
    // Moves the record of `from` and those below it to `to` under `parentItemId`, with the hashes
    // of their new paths; their itemIds stay. Returns them.
    std::vector<int64_t> moveTree(const std::string& from, const std::string& to, int64_t parentItemId);
    // Deletes the record of `path` and those below it; returns how many.
    int64_t removeTree(const std::string& path);
    // Sets a folder's counts of folders and files from its records.
    void recount(int64_t folderItemId);

private:
    // One statement per set of metadata columns that occurs (tagged files, untagged ones, ...).
    using Variants = std::map<uint64_t, std::unique_ptr<sqlite3x::command>>;
    sqlite3x::command& prepared(std::optional<sqlite3x::command>& command, const char* sql);
    sqlite3x::command& variant(Variants& variants, bool insert, const MetadataMap& metadata);
    static std::string statementText(bool insert, const MetadataMap& metadata);

    sqlite3x::connection& connection_;
    const int64_t shareId_;
    std::optional<std::vector<std::string>> metadataColumns_;  // the table's metadata columns, sorted
    std::optional<sqlite3x::command> find_;
    std::optional<sqlite3x::command> rename_;
    std::optional<sqlite3x::command> remove_;
    std::optional<sqlite3x::command> lookup_;
    std::optional<sqlite3x::command> recount_;
    // The record of a path and those below it: (itemId, path).
    std::vector<std::pair<int64_t, std::string>> tree(const std::string& path);
    Variants inserts_;
    Variants updates_;
    std::unique_ptr<sqlite3x::command> oneOff_;  // for a set of names the variants cannot hold
    std::string foundPath_;                      // the text of the last record found
};
