/*
 * Builds and maintains the library's browsing tables (tracks, folders, artists, albums, genres,
 * their per-share counts and four full-text search tables) from the [items] rows of an indexed
 * share. A derive call runs one Deriver: it first sets aside tracks and folders whose item
 * vanished or changed hash, then writes rows for new or changed items, reusing a vanished track's
 * id when its fingerprint matches and a vanished folder's id when most moved entries vote for it.
 * It then recomputes parents and per-share counts and drops entries no share holds. Search rows
 * share one id space: entity id times four plus the kind, whose low two bits pick the table.
 */
#include "library/LibraryTables.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>

#include "db/Sqlite3x.h"
#include "library/SortKeys.h"

namespace LibraryTables {
namespace {

// Every statement uses IF NOT EXISTS, so create can run on each start; it only adds missing tables
// and indexes and never changes the columns of an existing one. The link and count tables are
// WITHOUT ROWID keyed on their id pairs. A search table's rowid is the entity id, and shareId is
// stored there but not tokenised. Searches fold diacritics and keep 2- and 3-character prefix
// indexes.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS [tracks] ("
    " trackId INTEGER PRIMARY KEY AUTOINCREMENT, itemId INTEGER NOT NULL UNIQUE, shareId INTEGER NOT NULL,"
    " hash TEXT NOT NULL, folderId INTEGER NOT NULL DEFAULT 0, albumId INTEGER NOT NULL DEFAULT 0,"
    " artistId INTEGER NOT NULL DEFAULT 0, disc INTEGER NOT NULL DEFAULT 0, track INTEGER NOT NULL DEFAULT 0,"
    " sortKey TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0, lastWriteTime INTEGER NOT NULL DEFAULT 0,"
    " added INTEGER NOT NULL DEFAULT 0, fingerprint TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS [tracks_album] ON [tracks] (albumId, disc, track, sortKey)",
    "CREATE INDEX IF NOT EXISTS [tracks_share] ON [tracks] (shareId, added)",
    "CREATE TABLE IF NOT EXISTS [folders] ("
    " folderId INTEGER PRIMARY KEY AUTOINCREMENT, itemId INTEGER NOT NULL UNIQUE, shareId INTEGER NOT NULL,"
    " hash TEXT NOT NULL, parentFolderId INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS [folders_share] ON [folders] (shareId)",
    "CREATE TABLE IF NOT EXISTS [artists] ("
    " artistId INTEGER PRIMARY KEY AUTOINCREMENT, nameKey TEXT NOT NULL UNIQUE, name TEXT NOT NULL,"
    " sortName TEXT NOT NULL DEFAULT '', sortKey TEXT NOT NULL, mbArtistId TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS [artists_sortKey] ON [artists] (sortKey)",
    "CREATE TABLE IF NOT EXISTS [albums] ("
    " albumId INTEGER PRIMARY KEY AUTOINCREMENT, albumKey TEXT NOT NULL UNIQUE, name TEXT NOT NULL,"
    " sortName TEXT NOT NULL DEFAULT '', sortKey TEXT NOT NULL, artistId INTEGER NOT NULL DEFAULT 0, artistName TEXT NOT NULL DEFAULT '',"
    " compilation INTEGER NOT NULL DEFAULT 0, mbReleaseId TEXT NOT NULL DEFAULT '', year INTEGER NOT NULL DEFAULT 0,"
    " genre TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS [albums_sortKey] ON [albums] (sortKey)",
    "CREATE INDEX IF NOT EXISTS [albums_artist] ON [albums] (artistId, year, sortKey)",
    // The apps' albums of a span of years, in order.
    "CREATE INDEX IF NOT EXISTS [albums_year] ON [albums] (year, sortKey)",
    "CREATE TABLE IF NOT EXISTS [trackArtists] (artistId INTEGER NOT NULL, trackId INTEGER NOT NULL,"
    " PRIMARY KEY (artistId, trackId)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS [trackArtists_track] ON [trackArtists] (trackId)",
    "CREATE TABLE IF NOT EXISTS [albumShares] (albumId INTEGER NOT NULL, shareId INTEGER NOT NULL,"
    " tracks INTEGER NOT NULL, PRIMARY KEY (albumId, shareId)) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS [artistShares] (artistId INTEGER NOT NULL, shareId INTEGER NOT NULL,"
    " albums INTEGER NOT NULL, tracks INTEGER NOT NULL, PRIMARY KEY (artistId, shareId)) WITHOUT ROWID",
    // Genres as entries: a track tagged with several counts under each of them.
    "CREATE TABLE IF NOT EXISTS [genres] (genreId INTEGER PRIMARY KEY AUTOINCREMENT, nameKey TEXT NOT NULL UNIQUE,"
    " name TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS [trackGenres] (genreId INTEGER NOT NULL, trackId INTEGER NOT NULL,"
    " PRIMARY KEY (genreId, trackId)) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS [trackGenres_track] ON [trackGenres] (trackId)",
    "CREATE TABLE IF NOT EXISTS [genreShares] (genreId INTEGER NOT NULL, shareId INTEGER NOT NULL,"
    " albums INTEGER NOT NULL, tracks INTEGER NOT NULL, PRIMARY KEY (genreId, shareId)) WITHOUT ROWID",
    // One search table per kind, so a search for artists never walks the far more numerous tracks.
    // What the derived rows were made with (the articles sorting passes over).
    "CREATE TABLE IF NOT EXISTS [libraryState] (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID",
    "CREATE VIRTUAL TABLE IF NOT EXISTS [searchTracks] USING fts5(name, other, shareId UNINDEXED,"
    " tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')",
    "CREATE VIRTUAL TABLE IF NOT EXISTS [searchFolders] USING fts5(name, other, shareId UNINDEXED,"
    " tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')",
    "CREATE VIRTUAL TABLE IF NOT EXISTS [searchAlbums] USING fts5(name, other, shareId UNINDEXED,"
    " tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')",
    "CREATE VIRTUAL TABLE IF NOT EXISTS [searchArtists] USING fts5(name, other, shareId UNINDEXED,"
    " tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')",
};

// The metadata columns the derivation reads; a column the table lacks reads as empty.
const char* const kTagColumns[] = {
    "mdTitle",    "mdArtist",      "mdArtists",     "mdAlbumArtist", "mdAlbumArtists", "mdAlbum",
    "mdCompilation", "mdDisc",     "mdTrack",       "mdYear",        "mdArtistSort",   "mdAlbumArtistSort",
    "mdAlbumSort", "mdTitleSort",  "mdMbReleaseId", "mdMbArtistId",  "mdMbAlbumArtistId", "mdComposer",
    "mdGenre",    "mdGenres",      "mdLength",      "mdLengthMs",
};
// Positions match kTagColumns one to one, so tags[kAlbum] holds the mdAlbum column. kTagCount is
// the length of both, and adding a tag means adding it to both lists in the same place.
enum Tag {
    kTitle, kArtist, kArtists, kAlbumArtist, kAlbumArtists, kAlbum, kCompilation, kDisc, kTrack, kYear,
    kArtistSort, kAlbumArtistSort, kAlbumSort, kTitleSort, kMbReleaseId, kMbArtistId, kMbAlbumArtistId,
    kComposer, kGenre, kGenres, kLength, kLengthMs, kTagCount
};

// Album artist name given to a compilation whose files carry no album artist tag.
constexpr const char* kVariousArtists = "Various Artists";

// Picks the table by position from the low two bits of a search rowid, so the kind constants must
// match this order.
const char* searchTable(int64_t kind) {
    static const char* const kTables[] = {"searchTracks", "searchFolders", "searchAlbums", "searchArtists"};
    return kTables[kind];
}

// Splits an encoded rowid. For example, album 10 encodes as 40 plus kAlbumRow: the low bits select
// searchAlbums and the shift by two restores 10 as that table's rowid.
void deleteSearchRow(sqlite3x::connection& connection, int64_t rowid) {
    const std::string table = searchTable(rowid & 3);
    sqlite3x::command(connection, "DELETE FROM [" + table + "] WHERE rowid=?", sqlite3x::command::Reuse::kYes)
        .bind(1, rowid >> 2)
        .executeNonQuery();
}

// Reads the digits at the start of a tag after leading spaces. "  12/14" gives 12, "1997-03" gives
// 1997, and text that starts with anything else gives 0.
int64_t leadingNumber(const std::string& text) {
    int64_t value = 0;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    // Digits are only added while the value is below 1000000, so the result stays under 10000000
    // however long the digit run is.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1000000; ++i) value = value * 10 + (text[i] - '0');
    return value;
}

// Text after the last dot, with ASCII letters lowered, so "Song.FLAC" gives "flac". A name without
// a dot gives "".
std::string lowerExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::vector<std::string> tableColumns(sqlite3x::connection& connection) {
    std::vector<std::string> names;
    sqlite3x::command info(connection, "PRAGMA table_info([items])");
    sqlite3x::reader reader = info.executeReader();
    while (reader.read()) names.push_back(reader.getString(1));
    return names;
}

// Shared by the deriver, removeShare and fileGenresIfNeeded after they rewrite the per-share count
// tables. Only albums, artists and genres are collected here; tracks and folders are removed by
// their share.
void collectGarbage(sqlite3x::connection& connection) {
    // Entries no share holds any more go, with their search rows.
    std::vector<int64_t> rowids;
    {
        // Album and artist ids are read before their DELETE, because afterwards nothing would tell
        // which search rows belong to them.
        sqlite3x::command albums(connection, "SELECT albumId FROM [albums] WHERE NOT EXISTS (SELECT 1 FROM [albumShares] s "
                                     "WHERE s.albumId=[albums].albumId)");
        sqlite3x::reader reader = albums.executeReader();
        while (reader.read()) rowids.push_back(reader.getInt64(0) * 4 + kAlbumRow);
    }
    // An album stays for as long as any share has an albumShares row for it, so an album spread
    // over two shares survives the removal of one.
    connection.executeNonQuery("DELETE FROM [albums] WHERE NOT EXISTS (SELECT 1 FROM [albumShares] s WHERE s.albumId=[albums].albumId)");
    {
        sqlite3x::command artists(connection, "SELECT artistId FROM [artists] WHERE NOT EXISTS (SELECT 1 FROM [artistShares] s "
                                      "WHERE s.artistId=[artists].artistId)");
        sqlite3x::reader reader = artists.executeReader();
        while (reader.read()) rowids.push_back(reader.getInt64(0) * 4 + kArtistRow);
    }
    connection.executeNonQuery("DELETE FROM [artists] WHERE NOT EXISTS (SELECT 1 FROM [artistShares] s WHERE s.artistId=[artists].artistId)");
    // Genres have no search table, so only their rows go.
    connection.executeNonQuery("DELETE FROM [genres] WHERE NOT EXISTS (SELECT 1 FROM [genreShares] s WHERE s.genreId=[genres].genreId)");
    // The encoded ids were built with the same id*4+kind rule that setSearchRow uses.
    for (int64_t rowid : rowids) deleteSearchRow(connection, rowid);
}

// The genres a track is filed under: the separate values where the reader gives them, else the
// display text.
std::vector<std::string> genresOf(const std::string& genres, const std::string& genre) {
    // For example, separate values "Rock" and "Pop" file the track under both and ignore the
    // display text, while no separate values and a display text of "Rock; Pop" file it under that
    // one text.
    std::vector<std::string> values = sortkeys::splitValues(genres);
    if (values.empty() && !genre.empty()) values.push_back(genre);
    return values;
}

// Files a track under its genres (its former ones are the caller's to remove).
class GenreWriter {
public:
    // The three statements are prepared once and rebound for each genre of each track in a run.
    explicit GenreWriter(sqlite3x::connection& connection)
        : insertGenre_(connection, "INSERT INTO [genres] (nameKey, name) VALUES (?,?) ON CONFLICT(nameKey) DO NOTHING"),
          selectGenre_(connection, "SELECT genreId FROM [genres] WHERE nameKey=?"),
          file_(connection, "INSERT OR IGNORE INTO [trackGenres] (genreId, trackId) VALUES (?,?)") {}

    // The track's old genre links must already be gone, because this only adds links.
    void file(int64_t trackId, const std::vector<std::string>& genres) {
        for (const std::string& genre : genres) {
            const std::string key = sortkeys::fold(genre);
            // A genre whose folded key is empty is skipped, so blank values never become a genre
            // row.
            if (key.empty()) continue;
            auto found = ids_.find(key);
            if (found == ids_.end()) {
                insertGenre_.bind(1, key).bind(2, genre).executeNonQuery();
                // The insert does nothing if the key exists, and the select returns the id either
                // way. The id is cached, so later tracks with the same genre skip both statements.
                found = ids_.emplace(key, selectGenre_.bind(1, key).executeInt64()).first;
            }
            // INSERT OR IGNORE keeps one link when a track lists two values that fold to the same
            // key.
            file_.bind(1, found->second).bind(2, trackId).executeNonQuery();
        }
    }

private:
    sqlite3x::command insertGenre_, selectGenre_, file_;
    // Folded genre key to genreId, valid for this writer's lifetime only.
    std::unordered_map<std::string, int64_t> ids_;
};

// Rebuilds one share's genre counts from scratch. A track filed under two genres counts once in
// each.
void refreshGenreShares(sqlite3x::connection& connection, int64_t shareId) {
    sqlite3x::command(connection, "DELETE FROM [genreShares] WHERE shareId=?").bind(1, shareId).executeNonQuery();
    // nullif turns album id 0 (no album) into NULL, which count(DISTINCT) skips. Three tracks of
    // one album plus one track without an album give albums 1 and tracks 4.
    sqlite3x::command(connection,
                      "INSERT INTO [genreShares] (genreId, shareId, albums, tracks) SELECT g.genreId, ?1,"
                      " count(DISTINCT nullif(t.albumId, 0)), count(*) FROM [trackGenres] g JOIN [tracks] t"
                      " ON t.trackId=g.trackId WHERE t.shareId=?1 GROUP BY g.genreId")
        .bind(1, shareId)
        .executeNonQuery();
}

// One derivation run: the statements it prepares once and the ids it has looked up.
class Deriver {
public:
    // articles is held by reference, so the caller's vector must outlive run. refresh forces the
    // count rebuild even when nothing changed.
    Deriver(sqlite3x::connection& connection, int64_t shareId, const std::vector<std::string>& articles, bool refresh)
        : c_(connection), shareId_(shareId), articles_(articles), refresh_(refresh) {}

    DeriveStats run();

private:
    // A row removed at the start of the run and kept so a moved item can take back its id, added
    // time and parent.
    struct Orphan {
        int64_t id;
        int64_t parentId;  // folder of a track, parent folder of a folder
        int64_t added;
    };

    void collectOrphanTracks();
    void collectOrphanFolders();
    void deriveTracks();
    void deriveFolders();
    void refreshShareRows();

    int64_t artistId(const std::string& name, const std::string& sortName, const std::string& mbId);
    int64_t albumId(const std::string* tags, int64_t albumArtistId, const std::string& albumArtistName, bool compilation);
    void setSearchRow(int64_t rowid, const std::string& name, const std::string& other);
    void removeSearchRow(int64_t rowid);

    sqlite3x::connection& c_;
    const int64_t shareId_;
    // Words passed to sortkeys::sortKey when building sort keys for names and titles.
    const std::vector<std::string>& articles_;
    const bool refresh_;
    DeriveStats stats_;
    // The share's first derivation (a new share, or an index from before the library): its files
    // count as added when they were written, not all at once now.
    bool firstDerive_ = false;
    // Several vanished tracks can share a fingerprint. Each one matched is popped from the back of
    // its list, so each old id is reused at most once.
    std::unordered_map<std::string, std::vector<Orphan>> orphanTracks_;  // by fingerprint
    std::map<int64_t, Orphan> orphanFolders_;                               // by folderId
    // New folder item -> (vanished folder id -> how many of its entries came from there).
    std::map<int64_t, std::map<int64_t, int>> votes_;
    // Folded artist name to artistId for this run. An entry also records that the artist's search
    // row was written in this run.
    std::unordered_map<std::string, int64_t> artistIds_;
    // Album key (folded artist, folded name, release id) to albumId. A hit returns without
    // touching the row, so within one run the first track of an album sets its year and genre.
    std::unordered_map<std::string, int64_t> albumIds_;
};

// Runs before deriveTracks so the freed ids and fingerprints are known when new items are read.
// Each removed track also loses its artist links, genre links and search row.
void Deriver::collectOrphanTracks() {
    // A row whose item is gone, or whose itemId now names another file (ids of deleted rows are reused).
    sqlite3x::command select(c_,
                             "SELECT t.trackId, t.folderId, t.fingerprint, t.added FROM [tracks] t LEFT JOIN [items] i "
                             "ON i.itemId=t.itemId AND i.hash=t.hash AND i.directory=0 WHERE t.shareId=? AND i.itemId IS NULL");
    select.bind(1, shareId_);
    std::vector<int64_t> ids;
    {
        sqlite3x::reader reader = select.executeReader();
        while (reader.read()) {
            const int64_t trackId = reader.getInt64(0);
            // Keyed by the fingerprint stored when the track was last written, which deriveTracks
            // recomputes for new items.
            orphanTracks_[reader.getString(2)].push_back({trackId, reader.getInt64(1), reader.getInt64(3)});
            ids.push_back(trackId);
        }
    }
    sqlite3x::command removeTrack(c_, "DELETE FROM [tracks] WHERE trackId=?");
    sqlite3x::command removeArtists(c_, "DELETE FROM [trackArtists] WHERE trackId=?");
    sqlite3x::command removeGenres(c_, "DELETE FROM [trackGenres] WHERE trackId=?");
    for (int64_t id : ids) {
        removeTrack.bind(1, id).executeNonQuery();
        removeArtists.bind(1, id).executeNonQuery();
        removeGenres.bind(1, id).executeNonQuery();
        removeSearchRow(id * 4 + kTrackRow);
    }
    // Counts every row set aside here, including those deriveTracks later revives as moves.
    stats_.removedTracks = static_cast<int64_t>(ids.size());
}

// Folder rows whose directory item is gone or has another hash. The added field is unused for
// folders and set to 0.
void Deriver::collectOrphanFolders() {
    sqlite3x::command select(c_,
                             "SELECT f.folderId, f.parentFolderId FROM [folders] f LEFT JOIN [items] i "
                             "ON i.itemId=f.itemId AND i.hash=f.hash AND i.directory=1 WHERE f.shareId=? AND i.itemId IS NULL");
    select.bind(1, shareId_);
    {
        sqlite3x::reader reader = select.executeReader();
        while (reader.read()) orphanFolders_[reader.getInt64(0)] = {reader.getInt64(0), reader.getInt64(1), 0};
    }
    // The rows and search rows go now. orphanFolders_ keeps the ids for deriveFolders to hand
    // back.
    sqlite3x::command remove(c_, "DELETE FROM [folders] WHERE folderId=?");
    for (const auto& [id, orphan] : orphanFolders_) {
        remove.bind(1, id).executeNonQuery();
        removeSearchRow(id * 4 + kFolderRow);
    }
}

// Rewrites a search row by deleting and inserting it, since the row may or may not exist. Name and
// other text are folded before indexing.
void Deriver::setSearchRow(int64_t rowid, const std::string& name, const std::string& other) {
    removeSearchRow(rowid);
    const std::string table = searchTable(rowid & 3);
    // Only kinds up to kFolderRow carry the share id; album and artist rows get 0 because one
    // album or artist can span shares.
    sqlite3x::command(c_, "INSERT INTO [" + table + "] (rowid, name, other, shareId) VALUES (?,?,?,?)",
                      sqlite3x::command::Reuse::kYes)
        .bind(1, rowid >> 2)
        .bind(2, sortkeys::fold(name))
        .bind(3, sortkeys::fold(other))
        .bind(4, (rowid & 3) <= kFolderRow ? shareId_ : 0)
        .executeNonQuery();
}

void Deriver::removeSearchRow(int64_t rowid) { deleteSearchRow(c_, rowid); }

// Returns 0 for a name that folds to empty, and callers skip id 0 when linking tracks.
int64_t Deriver::artistId(const std::string& name, const std::string& sortName, const std::string& mbId) {
    const std::string key = sortkeys::fold(name);
    if (key.empty()) return 0;
    auto found = artistIds_.find(key);
    // A cached artist is only written again when this track brings a sort name tag, so that tag
    // can replace the stored sort key.
    if (found != artistIds_.end() && sortName.empty()) return found->second;
    // A sort name from a tag wins over the one made from the name.
    const std::string sortKey = sortkeys::sortKey(sortName.empty() ? name : sortName, articles_);
    // On conflict the sort key and sort name change only when ?5 says a sort tag was given, and
    // the MusicBrainz id only when the new one is non-empty. A later track without tags never
    // erases them.
    sqlite3x::command(c_,
                      "INSERT INTO [artists] (nameKey, name, sortKey, mbArtistId, sortName) VALUES (?1,?2,?3,?4,?6) "
                      "ON CONFLICT(nameKey) DO UPDATE SET sortKey=CASE WHEN ?5 THEN excluded.sortKey ELSE sortKey END, "
                      "sortName=CASE WHEN ?5 THEN excluded.sortName ELSE sortName END, "
                      "mbArtistId=CASE WHEN excluded.mbArtistId<>'' THEN excluded.mbArtistId ELSE mbArtistId END",
                      sqlite3x::command::Reuse::kYes)
        .bind(1, key)
        .bind(2, name)
        .bind(3, sortKey)
        .bind(4, mbId)
        .bind(5, sortName.empty() ? 0 : 1)
        .bind(6, sortName)
        .executeNonQuery();
    // The id is read back by key because an upsert that hits a conflict gives no reliable insert
    // id.
    const int64_t id = sqlite3x::command(c_, "SELECT artistId FROM [artists] WHERE nameKey=?", sqlite3x::command::Reuse::kYes)
                           .bind(1, key)
                           .executeInt64();
    // The search row is written once per artist per run, on the first lookup.
    if (found == artistIds_.end()) {
        artistIds_[key] = id;
        setSearchRow(id * 4 + kArtistRow, name, std::string());
    }
    return id;
}

// Called only for a track with a non-empty album tag. albumArtistId may be 0 when the artist name
// folds to empty.
int64_t Deriver::albumId(const std::string* tags, int64_t albumArtistId, const std::string& albumArtistName,
                         bool compilation) {
    const std::string& name = tags[kAlbum];
    // '\x1f' separates the parts, so "A"+"BC" and "AB"+"C" give different keys. The same album
    // name by two artists, or with two release ids, gives two albums.
    const std::string key = sortkeys::fold(albumArtistName) + '\x1f' + sortkeys::fold(name) + '\x1f' + tags[kMbReleaseId];
    auto found = albumIds_.find(key);
    if (found != albumIds_.end()) return found->second;
    // The year tag's leading number, so "2003-05-01" stores 2003 and a tag without digits stores
    // 0.
    const int64_t year = leadingNumber(tags[kYear]);
    // On conflict the newest track's name, sort and artist fields win, the year only rises (max
    // keeps 2003 over 0), and the genre is only filled when still empty.
    sqlite3x::command(c_,
                      "INSERT INTO [albums] (albumKey, name, sortKey, artistId, artistName, compilation, mbReleaseId, year, genre, "
                      "sortName) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(albumKey) DO UPDATE SET name=excluded.name, "
                      "sortKey=excluded.sortKey, sortName=excluded.sortName, artistId=excluded.artistId, artistName=excluded.artistName, "
                      "compilation=excluded.compilation, year=max(year, excluded.year), "
                      "genre=CASE WHEN genre='' THEN excluded.genre ELSE genre END",
                      sqlite3x::command::Reuse::kYes)
        .bind(1, key)
        .bind(2, name)
        .bind(3, sortkeys::sortKey(tags[kAlbumSort].empty() ? name : tags[kAlbumSort], articles_))
        .bind(4, albumArtistId)
        .bind(5, albumArtistName)
        .bind(6, compilation ? 1 : 0)
        .bind(7, tags[kMbReleaseId])
        .bind(8, year)
        .bind(9, tags[kGenre])
        .bind(10, tags[kAlbumSort])
        .executeNonQuery();
    const int64_t id = sqlite3x::command(c_, "SELECT albumId FROM [albums] WHERE albumKey=?", sqlite3x::command::Reuse::kYes)
                           .bind(1, key)
                           .executeInt64();
    albumIds_[key] = id;
    setSearchRow(id * 4 + kAlbumRow, name, albumArtistName);
    return id;
}

// Reads items that have no track with the same itemId and hash, or whose size or write time
// differs from the track, and writes one track row for each.
void Deriver::deriveTracks() {
    // Absent tag columns become '' so the select still has 8 + kTagCount columns in Tag order.
    const std::vector<std::string> present = tableColumns(c_);
    std::string sql = "SELECT i.itemId, i.hash, i.name, i.size, i.lastWriteTime, i.parentItemId, t.trackId, t.added";
    for (const char* column : kTagColumns) {
        const bool has = std::find(present.begin(), present.end(), column) != present.end();
        sql += has ? std::string(",coalesce(i.[") + column + "],'')" : std::string(",''");
    }
    // In batches by itemId, so a share of a million new files is never held in memory at once.
    sql += " FROM [items] i LEFT JOIN [tracks] t ON t.itemId=i.itemId AND t.hash=i.hash WHERE i.shareId=?1 AND i.directory=0"
           " AND (t.trackId IS NULL OR t.size<>i.size OR t.lastWriteTime<>i.lastWriteTime) AND i.itemId>?2"
           " ORDER BY i.itemId LIMIT 2000";
    // Prepared once and rebound with the last itemId of each batch: batch one asks for itemId > 0,
    // and if it ends at 5000 the next asks for itemId > 5000. Each batch is read in full before
    // any row is written.
    sqlite3x::command select(c_, sql);
    int64_t after = 0;

    struct Row {
        int64_t itemId, size, lastWriteTime, parentItemId, trackId, added;
        std::string hash, name;
        std::string tags[kTagCount];
    };
    std::vector<Row> rows;
    // One timestamp for the whole run, so all files added in it share the same added time.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // Written with an explicit trackId when one is reused, or NULL to let AUTOINCREMENT pick one.
    // REPLACE overwrites the old row of a changed track that has the same itemId.
    sqlite3x::command write(c_,
                            "INSERT OR REPLACE INTO [tracks] (trackId, itemId, shareId, hash, albumId, artistId, disc, track, sortKey, "
                            "size, lastWriteTime, added, fingerprint, folderId) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)");
    sqlite3x::command removeArtists(c_, "DELETE FROM [trackArtists] WHERE trackId=?");
    sqlite3x::command removeGenres(c_, "DELETE FROM [trackGenres] WHERE trackId=?");
    GenreWriter genres(c_);
    sqlite3x::command addArtist(c_, "INSERT OR IGNORE INTO [trackArtists] (artistId, trackId) VALUES (?,?)");
    for (;;) {
        rows.clear();
        {
            select.bind(1, shareId_).bind(2, after);
            sqlite3x::reader reader = select.executeReader();
            while (reader.read()) {
                Row row;
                row.itemId = reader.getInt64(0);
                row.hash = reader.getString(1);
                row.name = reader.getString(2);
                row.size = reader.getInt64(3);
                row.lastWriteTime = reader.getInt64(4);
                row.parentItemId = reader.getInt64(5);
                row.trackId = reader.isNull(6) ? 0 : reader.getInt64(6);
                row.added = reader.isNull(7) ? 0 : reader.getInt64(7);
                for (int tag = 0; tag < kTagCount; ++tag) row.tags[tag] = reader.getString(8 + tag);
                rows.push_back(std::move(row));
            }
        }
        // An empty batch means every item above the last itemId is done.
        if (rows.empty()) break;
        after = rows.back().itemId;

        for (Row& row : rows) {
            const std::string* tags = row.tags;
            // What a moved file still has in common with its old row: size, time, kind and tags.
            const std::string fingerprint = std::to_string(row.size) + '|' + std::to_string(row.lastWriteTime) + '|' +
                                            lowerExtension(row.name) + '|' + sortkeys::fold(tags[kTitle]) + '|' +
                                            sortkeys::fold(tags[kArtist]) + '|' + sortkeys::fold(tags[kAlbum]) + '|' +
                                            tags[kTrack] + '|' + tags[kLengthMs];
            // trackId and added come from the LEFT JOIN for a changed file that already has a row;
            // both are 0 for a new item.
            int64_t trackId = row.trackId;
            int64_t added = row.added;
            int64_t folderId = 0;
            // Only an item without a row looks for an orphan. An orphan found means the file
            // moved, so it takes back the old id and added time, and provisionally its old folder.
            if (trackId == 0) {
                auto orphans = orphanTracks_.find(fingerprint);
                if (orphans != orphanTracks_.end() && !orphans->second.empty()) {
                    const Orphan orphan = orphans->second.back();
                    orphans->second.pop_back();
                    trackId = orphan.id;
                    added = orphan.added;
                    folderId = orphan.parentId;
                    // Votes that the new folder item holding this file is the vanished folder the
                    // file came from. For example, eight of ten tracks moving from folder 7 into
                    // item 42 give votes_[42][7] = 8.
                    if (orphan.parentId != 0) ++votes_[row.parentItemId][orphan.parentId];
                    ++stats_.movedTracks;
                }
            } else {
                // A changed track's old artist and genre links are cleared so that re-filing
                // reflects its current tags.
                removeArtists.bind(1, trackId).executeNonQuery();
                removeGenres.bind(1, trackId).executeNonQuery();
            }
            // A reused or existing added time is kept. Otherwise the first derivation of a share
            // uses the file's write time and a later one uses now.
            if (added == 0) added = firstDerive_ ? row.lastWriteTime : now;

            // The track's artists: the separate values where the reader gives them, else the display text.
            std::vector<std::string> artists = sortkeys::splitValues(tags[kArtists]);
            if (artists.empty() && !tags[kArtist].empty()) artists.push_back(tags[kArtist]);
            std::vector<std::string> albumArtists = sortkeys::splitValues(tags[kAlbumArtists]);
            if (albumArtists.empty() && !tags[kAlbumArtist].empty()) albumArtists.push_back(tags[kAlbumArtist]);

            // Sort and MusicBrainz tags only go with a single artist, because with several values
            // there is no telling which artist they name.
            std::vector<int64_t> artistIds;
            for (size_t k = 0; k < artists.size(); ++k) {
                const bool one = artists.size() == 1;
                artistIds.push_back(artistId(artists[k], one ? tags[kArtistSort] : std::string(),
                                             one ? tags[kMbArtistId] : std::string()));
            }

            int64_t albumId = 0;
            if (!tags[kAlbum].empty()) {
                // A compilation is marked by the tag "1" or by an album artist that folds to
                // "various artists".
                bool compilation = tags[kCompilation] == "1";
                std::string albumArtistName = tags[kAlbumArtist];
                if (!albumArtistName.empty() && sortkeys::fold(albumArtistName) == "various artists") compilation = true;
                // With no album artist tag, a compilation files under kVariousArtists and anything
                // else under the track's artist.
                if (albumArtistName.empty()) albumArtistName = compilation ? kVariousArtists : tags[kArtist];
                // The album's artist entry comes from the first separate album artist value, or
                // else from the name chosen above.
                if (albumArtists.empty() && !albumArtistName.empty()) albumArtists.push_back(albumArtistName);
                int64_t albumArtistId = 0;
                if (!albumArtists.empty()) {
                    // As with track artists, sort and MusicBrainz tags apply only when there is
                    // one album artist value.
                    const bool sortTag = !tags[kAlbumArtistSort].empty() && albumArtists.size() == 1;
                    albumArtistId = artistId(albumArtists.front(), sortTag ? tags[kAlbumArtistSort] : std::string(),
                                             albumArtists.size() == 1 ? tags[kMbAlbumArtistId] : std::string());
                }
                albumId = this->albumId(tags, albumArtistId, albumArtistName, compilation);
            }

            // A track with no title tag shows and sorts by its file name.
            const std::string& title = tags[kTitle].empty() ? row.name : tags[kTitle];
            if (trackId == 0) write.bindNull(1);
            else write.bind(1, trackId);
            // The track's artistId column keeps only the first artist. All of them are linked in
            // trackArtists below. folderId stays 0 unless an orphan supplied one, and
            // refreshShareRows sets it.
            write.bind(2, row.itemId)
                .bind(3, shareId_)
                .bind(4, row.hash)
                .bind(5, albumId)
                .bind(6, artistIds.empty() ? int64_t{0} : artistIds.front())
                .bind(7, leadingNumber(tags[kDisc]))
                .bind(8, leadingNumber(tags[kTrack]))
                .bind(9, sortkeys::sortKey(tags[kTitleSort].empty() ? title : tags[kTitleSort], articles_))
                .bind(10, row.size)
                .bind(11, row.lastWriteTime)
                .bind(12, added)
                .bind(13, fingerprint)
                .bind(14, folderId)
                .executeNonQuery();
            // A new row's id is only known after the insert, and the links and search row below
            // need it.
            if (trackId == 0) trackId = c_.getInsertId();
            for (int64_t id : artistIds)
                if (id != 0) addArtist.bind(1, id).bind(2, trackId).executeNonQuery();
            genres.file(trackId, genresOf(tags[kGenres], tags[kGenre]));
            // Other text joins artist, album artist, album, composer and file name with spaces, so
            // a search for any of them finds the track.
            setSearchRow(trackId * 4 + kTrackRow, title,
                         tags[kArtist] + ' ' + tags[kAlbumArtist] + ' ' + tags[kAlbum] + ' ' + tags[kComposer] + ' ' + row.name);
            ++stats_.changedTracks;
        }
    }
}

// Only directory items without a folder row matching itemId and hash are read. A vanished folder's
// id goes to the new folder item with the most votes.
void Deriver::deriveFolders() {
    sqlite3x::command select(c_,
                             "SELECT i.itemId, i.hash, i.parentItemId, i.path, i.name FROM [items] i LEFT JOIN [folders] f "
                             "ON f.itemId=i.itemId AND f.hash=i.hash WHERE i.shareId=? AND i.directory=1 AND f.folderId IS NULL");
    select.bind(1, shareId_);
    struct Row {
        int64_t itemId, parentItemId;
        std::string hash, path, name;
    };
    std::vector<Row> rows;
    {
        sqlite3x::reader reader = select.executeReader();
        while (reader.read())
            rows.push_back({reader.getInt64(0), reader.getInt64(2), reader.getString(1), reader.getString(3), reader.getString(4)});
    }
    // Deepest first: a folder's own id decides the vote it gives its parent.
    const auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) { return depth(a.path) > depth(b.path); });

    sqlite3x::command insert(c_, "INSERT INTO [folders] (folderId, itemId, shareId, hash) VALUES (?,?,?,?)");
    // Folders are visited deepest first, so a folder's own vote to its parent is counted before
    // the parent itself is visited.
    for (const Row& row : rows) {
        int64_t folderId = 0;
        auto votes = votes_.find(row.itemId);
        if (votes != votes_.end()) {
            int best = 0;
            // The candidate must still be an orphan, and a strictly higher count is needed to win.
            // On a tie the lower folder id wins, because the map is visited in id order.
            for (const auto& [candidate, count] : votes->second) {
                if (count > best && orphanFolders_.count(candidate)) {
                    best = count;
                    folderId = candidate;
                }
            }
        }
        if (folderId != 0) {
            const Orphan orphan = orphanFolders_[folderId];
            orphanFolders_.erase(folderId);
            // Passes the vote up: the new parent item is voted to be the reused folder's old
            // parent, so a moved tree keeps its ids level by level.
            if (orphan.parentId != 0) ++votes_[row.parentItemId][orphan.parentId];
            insert.bind(1, folderId);
        } else {
            insert.bindNull(1);
        }
        insert.bind(2, row.itemId).bind(3, shareId_).bind(4, row.hash).executeNonQuery();
        // Without a reused id, AUTOINCREMENT picks one, and its search row is keyed by that.
        if (folderId == 0) folderId = c_.getInsertId();
        setSearchRow(folderId * 4 + kFolderRow, row.name, std::string());
        ++stats_.changedFolders;
    }
}

// Runs after tracks and folders are written, because parents and counts are read from the final
// rows. Afterwards collectGarbage drops the entries these counts no longer hold.
void Deriver::refreshShareRows() {
    const auto run = [&](const char* sql) {
        sqlite3x::command command(c_, sql);
        // Every parameter gets the share id. Statements that use ?1 several times have a parameter
        // count of 1.
        for (int i = 1; i <= command.getParameterCount(); ++i) command.bind(i, shareId_);
        command.executeNonQuery();
    };
    // Where each entry sits now.
    run("UPDATE [folders] SET parentFolderId=coalesce((SELECT p.folderId FROM [items] i JOIN [folders] p "
        "ON p.itemId=i.parentItemId WHERE i.itemId=[folders].itemId),0) WHERE shareId=?");
    run("UPDATE [tracks] SET folderId=coalesce((SELECT p.folderId FROM [items] i JOIN [folders] p "
        "ON p.itemId=i.parentItemId WHERE i.itemId=[tracks].itemId),0) WHERE shareId=?");
    // Counts per share.
    run("DELETE FROM [albumShares] WHERE shareId=?");
    // Tracks without an album (albumId 0) are left out, so they hold no album.
    run("INSERT INTO [albumShares] (albumId, shareId, tracks) SELECT albumId, shareId, count(*) FROM [tracks] "
        "WHERE shareId=?1 AND albumId<>0 GROUP BY albumId");
    run("DELETE FROM [artistShares] WHERE shareId=?");
    // Album counts come from album artists and track counts from trackArtists, summed per artist.
    // An album artist of 2 albums who also appears on 15 tracks gets albums 2 and tracks 15.
    run("INSERT INTO [artistShares] (artistId, shareId, albums, tracks) SELECT artistId, ?1, sum(albums), sum(tracks) FROM ("
        " SELECT a.artistId AS artistId, count(*) AS albums, 0 AS tracks FROM [albumShares] s JOIN [albums] a"
        " ON a.albumId=s.albumId WHERE s.shareId=?1 AND a.artistId<>0 GROUP BY a.artistId"
        " UNION ALL SELECT ta.artistId, 0, count(*) FROM [trackArtists] ta JOIN [tracks] t ON t.trackId=ta.trackId"
        " WHERE t.shareId=?1 GROUP BY ta.artistId) GROUP BY artistId");
    refreshGenreShares(c_, shareId_);
    collectGarbage(c_);
}

// The order matters: orphans must be set aside before new items can claim their ids, and tracks
// must be written before folders so their votes are in.
DeriveStats Deriver::run() {
    // Checked before anything is deleted; with no track rows yet, the added times come from the
    // files.
    firstDerive_ = sqlite3x::command(c_, "SELECT EXISTS (SELECT 1 FROM [tracks] WHERE shareId=?)").bind(1, shareId_).executeInt64() == 0;
    collectOrphanTracks();
    collectOrphanFolders();
    deriveTracks();
    deriveFolders();
    // Vanished folders that were not reused also need the refresh, so their parents and garbage
    // are handled.
    if (refresh_ || stats_.changedTracks || stats_.removedTracks || stats_.changedFolders || !orphanFolders_.empty())
        refreshShareRows();
    return stats_;
}

}  // namespace

// Statements run in kSchema order, tables before their indexes.
void create(sqlite3x::connection& connection) {
    for (const char* statement : kSchema) connection.executeNonQuery(statement);
}

// One Deriver per call, so the caches of artist and album ids never outlive a run.
DeriveStats derive(sqlite3x::connection& connection, int64_t shareId, const std::vector<std::string>& articles,
                   bool refresh) {
    return Deriver(connection, shareId, articles, refresh).run();
}

// Expects [items] to already hold each moved item's new hash. Updating the stored hash keeps the
// track and folder rows from being seen as orphans in the next derivation.
void applyMoves(sqlite3x::connection& connection, int64_t shareId, const std::vector<int64_t>& itemIds) {
    // A changed time marks the track for the next derivation, which keeps its id (same itemId and hash).
    sqlite3x::command track(connection,
                            "UPDATE [tracks] SET hash=i.hash, lastWriteTime=-1 FROM [items] i WHERE i.itemId=[tracks].itemId "
                            "AND i.directory=0 AND [tracks].itemId=?1 AND [tracks].shareId=?2");
    // Reads each folder row for the item with its current name, so the search text can follow a
    // renamed folder without a new folder id.
    sqlite3x::command select(connection,
                             "SELECT f.folderId, i.name FROM [folders] f JOIN [items] i ON i.itemId=f.itemId AND i.directory=1 "
                             "WHERE f.itemId=?1 AND f.shareId=?2");
    sqlite3x::command folder(connection,
                             "UPDATE [folders] SET hash=i.hash FROM [items] i WHERE i.itemId=[folders].itemId AND i.directory=1 "
                             "AND [folders].itemId=?1 AND [folders].shareId=?2");
    // The searchFolders rowid is the folderId itself, the id without the kind bits.
    sqlite3x::command search(connection, "UPDATE [searchFolders] SET name=?1 WHERE rowid=?2");
    for (int64_t itemId : itemIds) {
        track.bind(1, itemId).bind(2, shareId).executeNonQuery();
        std::vector<std::pair<int64_t, std::string>> renamed;
        {
            select.bind(1, itemId).bind(2, shareId);
            sqlite3x::reader reader = select.executeReader();
            while (reader.read()) renamed.emplace_back(reader.getInt64(0), reader.getString(1));
        }
        // A track update that matches nothing does no harm; the folder update runs only when a
        // folder row exists.
        if (!renamed.empty()) folder.bind(1, itemId).bind(2, shareId).executeNonQuery();
        for (const auto& [folderId, name] : renamed) search.bind(1, sortkeys::fold(name)).bind(2, folderId).executeNonQuery();
    }
}

// Removes every derived row of a share. The link tables go first because their subqueries find the
// share's tracks through [tracks].
void removeShare(sqlite3x::connection& connection, int64_t shareId) {
    const char* const statements[] = {
        "DELETE FROM [trackArtists] WHERE trackId IN (SELECT trackId FROM [tracks] WHERE shareId=?)",
        "DELETE FROM [trackGenres] WHERE trackId IN (SELECT trackId FROM [tracks] WHERE shareId=?)",
        "DELETE FROM [tracks] WHERE shareId=?",
        "DELETE FROM [folders] WHERE shareId=?",
        "DELETE FROM [searchTracks] WHERE shareId=?",
        "DELETE FROM [searchFolders] WHERE shareId=?",
        "DELETE FROM [albumShares] WHERE shareId=?",
        "DELETE FROM [artistShares] WHERE shareId=?",
        "DELETE FROM [genreShares] WHERE shareId=?",
    };
    for (const char* sql : statements) sqlite3x::command(connection, sql).bind(1, shareId).executeNonQuery();
    // Albums, artists and genres whose last share this was go here, with their search rows.
    collectGarbage(connection);
}

// Rebuilds artist and album sort keys when the article list differs from the one the rows were
// made with, and returns true when it did.
bool resortIfNeeded(sqlite3x::connection& connection, const std::vector<std::string>& articles) {
    std::string used;
    // Each article is followed by a space, so {"the","a"} is stored as "the a ".
    for (const std::string& article : articles) used += article + ' ';
    std::string stored;
    {
        sqlite3x::command select(connection, "SELECT value FROM [libraryState] WHERE name='articles'");
        sqlite3x::reader reader = select.executeReader();
        // A missing row reads as "\x01", which differs from any joined list.
        if (reader.read()) stored = reader.getString(0);
        else stored = "\x01";  // none stored: rows (if any) were made with the default
    }
    if (stored == used) return false;
    // With nothing stored, the list is recorded and no rows are rebuilt.
    const bool first = stored == "\x01";
    sqlite3x::command(connection, "INSERT OR REPLACE INTO [libraryState] (name, value) VALUES ('articles', ?)")
        .bind(1, used)
        .executeNonQuery();
    if (first) return false;
    // Only artists and albums are rekeyed, from the sort name when one is stored and else from the
    // name.
    for (const char* table : {"artists", "albums"}) {
        const std::string id = std::string(table) == "artists" ? "artistId" : "albumId";
        std::vector<std::pair<int64_t, std::string>> keys;
        {
            // All keys are read before any update, so the table being read is never written while
            // its reader is open.
            sqlite3x::command select(connection, "SELECT " + id + ", CASE WHEN sortName<>'' THEN sortName ELSE name END FROM [" +
                                                     table + "]");
            sqlite3x::reader reader = select.executeReader();
            while (reader.read()) keys.emplace_back(reader.getInt64(0), sortkeys::sortKey(reader.getString(1), articles));
        }
        sqlite3x::command update(connection, "UPDATE [" + std::string(table) + "] SET sortKey=? WHERE " + id + "=?");
        for (const auto& [rowId, key] : keys) update.bind(1, key).bind(2, rowId).executeNonQuery();
    }
    return true;
}

// Files every track under its genres once, and returns false when the 'genres' marker shows this
// was done already.
bool fileGenresIfNeeded(sqlite3x::connection& connection) {
    {
        sqlite3x::command select(connection, "SELECT 1 FROM [libraryState] WHERE name='genres'");
        sqlite3x::reader reader = select.executeReader();
        if (reader.read()) return false;
    }
    // Absent genre columns read as '', and those tracks file under no genre.
    const std::vector<std::string> present = tableColumns(connection);
    const auto column = [&](const char* name) {
        return std::find(present.begin(), present.end(), name) != present.end() ? std::string("coalesce(i.[") + name + "],'')"
                                                                                : std::string("''");
    };
    // In batches, so a million tracks are never held in memory at once.
    sqlite3x::command select(connection, "SELECT t.trackId, " + column("mdGenres") + ", " + column("mdGenre") +
                                             " FROM [tracks] t JOIN [items] i ON i.itemId=t.itemId WHERE t.trackId>? "
                                             "ORDER BY t.trackId LIMIT 5000");
    GenreWriter genres(connection);
    // Every link is deleted before refiling, so links filed by derivation are not kept twice.
    connection.executeNonQuery("DELETE FROM [trackGenres]");
    int64_t after = 0;
    std::vector<std::pair<int64_t, std::vector<std::string>>> batch;
    // Each batch is read in full before filing. after moves to the last trackId, and an empty
    // batch ends the loop.
    do {
        batch.clear();
        {
            sqlite3x::reader reader = select.bind(1, after).executeReader();
            while (reader.read()) batch.emplace_back(reader.getInt64(0), genresOf(reader.getString(1), reader.getString(2)));
        }
        for (const auto& [trackId, names] : batch) genres.file(trackId, names);
        if (!batch.empty()) after = batch.back().first;
    } while (!batch.empty());
    // Counts are rebuilt for every share with derived rows, and genres without any share's count
    // then go.
    for (int64_t shareId : derivedShares(connection)) refreshGenreShares(connection, shareId);
    collectGarbage(connection);
    // The marker is written last, so a run that stops before it leaves no marker and the next call
    // starts over.
    connection.executeNonQuery("INSERT OR REPLACE INTO [libraryState] (name, value) VALUES ('genres', '1')");
    return true;
}

// Shares with items in the index, whether derived or not.
std::vector<int64_t> indexedShares(sqlite3x::connection& connection) {
    std::vector<int64_t> ids;
    sqlite3x::command select(connection, "SELECT DISTINCT shareId FROM [items]");
    sqlite3x::reader reader = select.executeReader();
    while (reader.read()) ids.push_back(reader.getInt64(0));
    return ids;
}

// Shares with derived tracks or folders; UNION removes a share that appears in both.
std::vector<int64_t> derivedShares(sqlite3x::connection& connection) {
    std::vector<int64_t> ids;
    sqlite3x::command select(connection, "SELECT DISTINCT shareId FROM [tracks] UNION SELECT DISTINCT shareId FROM [folders]");
    sqlite3x::reader reader = select.executeReader();
    while (reader.read()) ids.push_back(reader.getInt64(0));
    return ids;
}

}  // namespace LibraryTables
