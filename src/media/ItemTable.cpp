/*
 * Keeps the items table in step with the indexer. The static functions work on a connection
 * directly: they read the schema, add metadata columns and browse indexes, list share ids and sum
 * a share's rows. An ItemTable object is bound to one connection and one share. It prepares its
 * fixed statements lazily into optionals. Insert and update statements are cached per set of
 * metadata columns, keyed by a bit mask over the table's sorted metadata columns. tree() collects
 * a record and those below it, and moveTree and removeTree are built on it.
 */
#include "media/ItemTable.h"

#include <algorithm>

#include "media/ItemHash.h"

namespace {
// The columns every row has; the table's other columns hold metadata.
const char* const kFixedColumns[] = {"itemId", "shareId",     "parentItemId", "name",  "hash",         "path",
                                     "directory", "directories", "files",    "size", "lastWriteTime"};

// Linear search over the eleven fixed names; variant() uses it to keep only the metadata columns.
bool isFixedColumn(const std::string& name) {
    return std::find(std::begin(kFixedColumns), std::end(kFixedColumns), name) != std::end(kFixedColumns);
}
}  // namespace

std::vector<std::string> ItemTable::columns(sqlite3x::connection& connection) {
    std::vector<std::string> names;
    // Each result row describes one column in table order, and its second field (index 1) is the
    // column's name.
    sqlite3x::command tableInfo(connection, "PRAGMA table_info([items]);");
    sqlite3x::reader reader = tableInfo.executeReader();
    while (reader.read()) names.push_back(reader.getString(1));
    return names;
}

void ItemTable::addMetadataColumn(sqlite3x::connection& connection, const std::string& name) {
    connection.executeNonQuery("ALTER TABLE [items] ADD COLUMN [" + name + "] TEXT COLLATE NOCASE");
}

void ItemTable::addBrowseIndexes(sqlite3x::connection& connection) {
    // Folder listings, an artist's albums and an album's tracks, genres, years and the newest files
    // of the pages. Made here rather than in the init script, which an existing home keeps in its
    // old form, and only for the columns the table has (the metadata columns come with a reader).
    struct BrowseIndex {
        const char* name;
        std::vector<const char*> columns;
    };
    static const BrowseIndex kIndexes[] = {
        {"items_shareId_parent", {"shareId", "parentItemId"}},
        {"items_lastWriteTime", {"lastWriteTime"}},
        {"items_artist_album", {"mdArtist", "mdAlbum", "shareId"}},
        {"items_album", {"mdAlbum", "shareId"}},
        {"items_genre", {"mdGenre", "shareId"}},
        {"items_year", {"mdYear", "shareId"}},
        // The search's scans of titles and names read this instead of the whole rows.
        {"items_search", {"shareId", "directory", "mdTitle", "name"}},
    };
    // Read once, before the loop, so every index is checked against the same schema. For example,
    // items_genre is skipped while mdGenre is missing.
    const std::vector<std::string> existing = columns(connection);
    for (const BrowseIndex& index : kIndexes) {
        std::string list;
        bool complete = true;
        for (const char* column : index.columns) {
            complete = complete && std::find(existing.begin(), existing.end(), column) != existing.end();
            // Builds the bracketed list, for example "[mdArtist],[mdAlbum],[shareId]"; the list is
            // built even when a column is missing, but then it is not used.
            list += (list.empty() ? "[" : ",[") + std::string(column) + "]";
        }
        if (!complete) continue;
        // IF NOT EXISTS makes later start-ups no-ops, and an index that already has this name is
        // left as it is whatever its columns.
        connection.executeNonQuery("CREATE INDEX IF NOT EXISTS [" + std::string(index.name) + "] ON [items] (" + list +
                                   ")");
    }
}

std::vector<int64_t> ItemTable::shareIds(sqlite3x::connection& connection) {
    std::vector<int64_t> ids;
    // An empty table gives an empty vector.
    sqlite3x::command distinct(connection, "SELECT DISTINCT shareId FROM [items]");
    sqlite3x::reader reader = distinct.executeReader();
    while (reader.read()) ids.push_back(reader.getInt64(0));
    return ids;
}

ItemTable::Totals ItemTable::totals(sqlite3x::connection& connection, int64_t shareId) {
    Totals totals;
    // Three separate queries; the directory flag splits folders (1) from files (0), and only files
    // count toward size.
    totals.directories =
        sqlite3x::command(connection, "SELECT COUNT(itemId) FROM [items] WHERE shareId=? AND directory=1")
            .bind(1, shareId)
            .executeInt64();
    totals.files = sqlite3x::command(connection, "SELECT COUNT(itemId) FROM [items] WHERE shareId=? AND directory=0")
                       .bind(1, shareId)
                       .executeInt64();
    totals.size = sqlite3x::command(connection, "SELECT SUM(size) FROM [items] WHERE shareId=? AND directory=0")
                      .bind(1, shareId)
                      .executeInt64();
    return totals;
}

ItemTable::ItemTable(sqlite3x::connection& connection, int64_t shareId) : connection_(connection), shareId_(shareId) {}

ItemTable::~ItemTable() = default;

// The SQL is used only on the first call for a given optional; later calls return the cached
// statement, so each optional must always be paired with the same text.
sqlite3x::command& ItemTable::prepared(std::optional<sqlite3x::command>& command, const char* sql) {
    if (!command) command.emplace(connection_, sql);
    return *command;
}

std::vector<ItemTable::Row> ItemTable::rows() {
    std::vector<Row> rows;
    // Prepared afresh on each call rather than cached, since a run reads all rows only once.
    sqlite3x::command select(connection_, "SELECT itemId,name,path FROM [items] WHERE shareId=?");
    select.bind(1, shareId_);
    sqlite3x::reader reader = select.executeReader();
    while (reader.read()) rows.push_back({reader.getInt64(0), reader.getString(1), reader.getString(2)});
    return rows;
}

void ItemTable::remove(int64_t itemId) {
    prepared(remove_, "DELETE FROM [items] WHERE shareId=?1 AND itemId=?2")
        .bind(1, shareId_)
        .bind(2, itemId)
        .executeNonQuery();
}

bool ItemTable::find(std::string_view path, Record& record) {
    // The path is bound without a copy, so it must stay valid while the reader runs; the reader is
    // reset at the next use of find_.
    sqlite3x::reader reader = prepared(find_, kFindSql).bind(1, shareId_).bindNoCopy(2, path).executeReader();
    if (!reader.read()) return false;
    record.itemId = reader.getInt64(0);
    // Copied: the row's texts go when the reader resets the statement.
    const std::string_view stored = reader.getText(2);
    // Record.path points into foundPath_, so the next find overwrites what an earlier Record
    // shows.
    foundPath_.assign(stored.data(), stored.size());
    record.path = foundPath_;
    record.lastWriteTime = reader.getInt64(3);
    return true;
}

// Both forms use the same parameter numbers (?1 shareId, ?3 name, ?5 path, ?6 to ?10 the flags,
// counts, size and time), so insert and update bind them alike. Metadata follows from ?11 in map
// order. For example, {mdAlbum, mdTitle} adds "[mdAlbum],[mdTitle]" and "?11,?12".
std::string ItemTable::statementText(bool insert, const MetadataMap& metadata) {
    std::string sql;
    if (insert) {
        sql = "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,files,size,lastWriteTime";
        for (const auto& value : metadata) sql += ",[" + value.first + "]";
        sql += ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10";
        for (size_t i = 0; i < metadata.size(); ++i) sql += ",?" + std::to_string(11 + i);
        sql += ")";
    } else {
        // In the update, ?2 is the itemId in the WHERE clause and ?4 is absent, so the stored
        // parentItemId and hash are kept.
        sql = "UPDATE [items] SET name=?3,path=?5,directory=?6,directories=?7,files=?8,size=?9,lastWriteTime=?10";
        size_t parameter = 11;
        for (const auto& value : metadata) sql += ",[" + value.first + "]=?" + std::to_string(parameter++);
        sql += " WHERE shareId=?1 AND itemId=?2";
    }
    return sql;
}

// The statement for this set of metadata names, prepared at its first use in the run. The set is
// a bit mask over the sorted metadata columns; both lists are sorted, so one merge finds it.
sqlite3x::command& ItemTable::variant(Variants& variants, bool insert, const MetadataMap& metadata) {
    // The metadata column list is read once per object; a column added later is not in it, so a
    // set that names it goes to oneOff_.
    if (!metadataColumns_) {
        metadataColumns_.emplace();
        for (std::string& column : columns(connection_))
            if (!isFixedColumn(column)) metadataColumns_->push_back(std::move(column));
        std::sort(metadataColumns_->begin(), metadataColumns_->end());
    }
    const std::vector<std::string>& known = *metadataColumns_;
    uint64_t mask = 0;
    bool representable = true;
    size_t column = 0;
    for (const auto& value : metadata) {
        while (column < known.size() && known[column] < value.first) ++column;
        // The set cannot be cached when a name is not a metadata column, or when its position is
        // 64 or more and has no bit in the mask.
        if (column == known.size() || known[column] != value.first || column >= 64) {
            representable = false;
            break;
        }
        mask |= uint64_t{1} << column;
    }
    if (!representable) {
        // Prepared to fail: the library names the missing column.
        oneOff_ = std::make_unique<sqlite3x::command>(connection_, statementText(insert, metadata));
        return *oneOff_;
    }
    // Empty metadata gives mask 0, the statement with only the fixed columns. Inserts and updates
    // keep separate maps because their texts differ.
    std::unique_ptr<sqlite3x::command>& command = variants[mask];
    if (!command) command = std::make_unique<sqlite3x::command>(connection_, statementText(insert, metadata));
    return *command;
}

// Texts are bound without a copy: they outlive the run of the statement, and every parameter is
// bound again before the next run.
int64_t ItemTable::insert(const Entry& entry, std::string_view hash, const MetadataMap& metadata) {
    sqlite3x::command& insert = variant(inserts_, true, metadata);
    insert.bind(1, shareId_)
        .bind(2, entry.parentItemId)
        .bindNoCopy(3, entry.name)
        .bindNoCopy(4, hash)
        .bindNoCopy(5, entry.path)
        .bind(6, entry.directory ? 1 : 0)
        .bind(7, entry.directories)
        .bind(8, entry.files)
        .bind(9, entry.size)
        .bind(10, entry.lastWriteTime);
    int parameter = 11;
    // Iterates the same map as statementText, so value i lands on the column that ?(11+i) was
    // written for.
    for (const auto& value : metadata) insert.bindNoCopy(parameter++, value.second);
    insert.executeNonQuery();
    // The connection's last inserted row id, returned as the new itemId.
    return connection_.getInsertId();
}

void ItemTable::update(int64_t itemId, const Entry& entry, const MetadataMap& metadata) {
    sqlite3x::command& update = variant(updates_, false, metadata);
    update.bind(1, shareId_)
        .bind(2, itemId)
        .bindNoCopy(3, entry.name)
        .bindNoCopy(5, entry.path)
        .bind(6, entry.directory ? 1 : 0)
        .bind(7, entry.directories)
        .bind(8, entry.files)
        .bind(9, entry.size)
        .bind(10, entry.lastWriteTime);
    int parameter = 11;
    for (const auto& value : metadata) {
        // Only the update turns an empty value into NULL; insert binds empty text as it is.
        if (value.second.empty())
            update.bind(parameter++, nullptr);
        else
            update.bindNoCopy(parameter++, value.second);
    }
    update.executeNonQuery();
}

void ItemTable::rename(int64_t itemId, std::string_view name, std::string_view path) {
    // The hash column is not touched, so it still reflects the old path.
    prepared(rename_, "UPDATE [items] SET name=?1,path=?2 WHERE shareId=?3 AND itemId=?4")
        .bindNoCopy(1, name)
        .bindNoCopy(2, path)
        .bind(3, shareId_)
        .bind(4, itemId)
        .executeNonQuery();
}

bool ItemTable::lookup(std::string_view path, Stored& stored) {
    // Same exact-match form as kFindSql: the first term can use the case-insensitive path index,
    // and the BINARY term rejects a row that differs only in case.
    sqlite3x::reader reader = prepared(lookup_,
                                       "SELECT itemId,parentItemId,size,lastWriteTime,directory FROM [items] WHERE shareId=?1 "
                                       "AND path=?2 AND path=?2 COLLATE BINARY LIMIT 1")
                                  .bind(1, shareId_)
                                  .bindNoCopy(2, path)
                                  .executeReader();
    if (!reader.read()) return false;
    stored.itemId = reader.getInt64(0);
    stored.parentItemId = reader.getInt64(1);
    stored.size = reader.getInt64(2);
    stored.lastWriteTime = reader.getInt64(3);
    stored.directory = reader.getInt64(4) != 0;
    return true;
}

std::unordered_map<std::string, ItemTable::Stored> ItemTable::snapshot() {
    std::unordered_map<std::string, Stored> records;
    sqlite3x::command select(connection_,
                             "SELECT itemId,parentItemId,size,lastWriteTime,directory,path FROM [items] WHERE shareId=?");
    select.bind(1, shareId_);
    sqlite3x::reader reader = select.executeReader();
    while (reader.read()) {
        Stored stored;
        stored.itemId = reader.getInt64(0);
        stored.parentItemId = reader.getInt64(1);
        stored.size = reader.getInt64(2);
        stored.lastWriteTime = reader.getInt64(3);
        stored.directory = reader.getInt64(4) != 0;
        // The key is the exact stored path, so paths that differ only in case stay separate
        // entries; if a path occurs twice, emplace keeps the first row.
        records.emplace(reader.getString(5), stored);
    }
    return records;
}

std::vector<std::pair<int64_t, std::string>> ItemTable::tree(const std::string& path) {
    // The path index compares without case: the range finds the candidates, the prefix test keeps
    // those exactly below. "0" follows "/".
    std::vector<std::pair<int64_t, std::string>> found;
    sqlite3x::command select(connection_,
                             "SELECT itemId,path FROM [items] WHERE shareId=?1 AND (path=?2 OR (path>=?3 AND path<?4))");
    // Bound with copies: path + "/" and path + "0" are temporaries that die before the reader
    // runs.
    select.bind(1, shareId_).bind(2, path).bind(3, path + "/").bind(4, path + "0");
    sqlite3x::reader reader = select.executeReader();
    while (reader.read()) {
        std::string stored = reader.getString(1);
        // For example, with path "/a/b", the case-insensitive range can return "/A/B/c", which the
        // case-sensitive prefix test drops. "/a/b" itself and "/a/b/c" are kept.
        if (stored == path || (stored.size() > path.size() && stored.compare(0, path.size(), path) == 0 && stored[path.size()] == '/'))
            found.emplace_back(reader.getInt64(0), std::move(stored));
    }
    return found;
}

std::vector<int64_t> ItemTable::moveTree(const std::string& from, const std::string& to, int64_t parentItemId) {
    std::vector<int64_t> ids;
    sqlite3x::command top(connection_, "UPDATE [items] SET name=?1,path=?2,hash=?3,parentItemId=?4 WHERE shareId=?5 AND itemId=?6");
    sqlite3x::command below(connection_, "UPDATE [items] SET path=?1,hash=?2 WHERE shareId=?3 AND itemId=?4");
    // tree() returns its full result before any update runs, so rewriting paths cannot disturb the
    // rows being iterated.
    for (const auto& [itemId, path] : tree(from)) {
        // Swaps the prefix; for example, from "/m/x", to "/n/y" and path "/m/x/z.mp3" give
        // "/n/y/z.mp3".
        const std::string moved = to + path.substr(from.size());
        if (path == from) {
            // The top record takes the last component of `to` as its name and the new parent.
            // Records below keep their name and parent and get only a new path and hash.
            const size_t slash = to.rfind('/');
            top.bind(1, slash == std::string::npos ? to : to.substr(slash + 1))
                .bind(2, moved)
                .bind(3, itemHash(moved))
                .bind(4, parentItemId)
                .bind(5, shareId_)
                .bind(6, itemId)
                .executeNonQuery();
        } else {
            below.bind(1, moved).bind(2, itemHash(moved)).bind(3, shareId_).bind(4, itemId).executeNonQuery();
        }
        ids.push_back(itemId);
    }
    return ids;
}

int64_t ItemTable::removeTree(const std::string& path) {
    int64_t count = 0;
    // Each row goes through remove(), so the count equals the number of rows that tree() matched.
    for (const auto& [itemId, stored] : tree(path)) {
        remove(itemId);
        ++count;
    }
    return count;
}

void ItemTable::recount(int64_t folderItemId) {
    // Counts only direct children whose parentItemId is the folder; it does not recurse, so nested
    // folders need their own recount.
    prepared(recount_,
             "UPDATE [items] SET "
             "directories=(SELECT count(*) FROM [items] c WHERE c.shareId=?1 AND c.parentItemId=?2 AND c.directory=1),"
             "files=(SELECT count(*) FROM [items] c WHERE c.shareId=?1 AND c.parentItemId=?2 AND c.directory=0) "
             "WHERE shareId=?1 AND itemId=?2")
        .bind(1, shareId_)
        .bind(2, folderItemId)
        .executeNonQuery();
}
