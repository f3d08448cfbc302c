/*
 * Answers library browsing and search questions from the index database, and keeps the derived
 * library tables in step with indexing. Reads go through `reading`, which opens a shared
 * connection, runs a lambda and turns any database exception into a false or empty answer. Most
 * queries are limited to the viewer's shares by an IN list built from Viewer::shareIds, and a
 * viewer without shares gets an empty answer without touching the database. As an Indexer
 * listener, it derives the tables inside each run's transaction under its own savepoints, and
 * raises revision_ after a run that wrote; shareCounts caches its answer per revision. The
 * picture-source methods gather track paths, folders and cover files, plus a stamp that changes
 * when any of them does.
 */
#include "library/Library.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>

#include "config/ConfigManager.h"
#include "config/DatabaseNames.h"
#include "core/Crypto.h"
#include "core/LogManager.h"
#include "core/TaskRunner.h"
#include "db/DatabaseManager.h"
#include "db/DatabaseTask.h"
#include "db/Sqlite3x.h"
#include "library/LibraryTables.h"
#include "library/SortKeys.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "security/User.h"

namespace {
constexpr const char* kCategory = "Library";
constexpr const char* kArticlesKey = "library.ignoredArticles";
// Used when the configuration has no value for kArticlesKey.
constexpr const char* kDefaultArticles = "The A An";
// Every page size is brought into the range 1 to 500.
constexpr int64_t kMaxLimit = 500;

// The metadata columns a track answer reads, in the order of the Track fields they fill.
const char* const kTrackTags[] = {"mdTitle", "mdArtist",  "mdAlbum",    "mdAlbumArtist", "mdGenre",
                                  "mdComposer", "mdCodec", "mdYear",     "mdLength",      "mdLengthMs",
                                  "mdBitRate",  "mdSampleRate", "mdBitDepth", "mdChannels"};
// The columns before the tags, trackId through lastWriteTime (0 to 12), so the first tag is column
// 13, the 14 tags fill 13 to 26, and t.added is column 27.
constexpr int kTrackFixedColumns = 13;

// "IN (1,2,3)" over the viewer's shares; the ids are numbers of the share manager, not outside text.
// Where an album or artist narrows the rows far more, the share column is written "+t.shareId" so
// that SQLite does not walk a whole share by its index instead.
std::string within(const Library::Viewer& viewer) {
    std::string list;
    // For example, shares 1 and 4 give " IN (1,4)". An empty list would give " IN ()", so callers
    // check shareIds or sees() first.
    for (int64_t id : viewer.shareIds) list += (list.empty() ? "" : ",") + std::to_string(id);
    return " IN (" + list + ")";
}

Library::Paging bounded(Library::Paging paging) {
    // For example, offset -5 becomes 0, limit 0 becomes 1 and limit 10000 becomes 500.
    paging.offset = std::max<int64_t>(0, paging.offset);
    paging.limit = std::clamp<int64_t>(paging.limit, 1, kMaxLimit);
    return paging;
}

int64_t number(const std::string& text) {
    int64_t value = 0;
    for (char c : text) {
        // Reads only the leading digits: "2004-05-01" gives 2004, and "" or "abc" give 0. It stops
        // once the value passes 10^11, so the next multiplication cannot overflow.
        if (c < '0' || c > '9' || value > 100000000000LL) break;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A read-only connection to the index; throws when none can be had, which the callers turn into
// an empty answer.
class IndexConnection {
public:
    IndexConnection() : scoped_(DatabaseNames::kIndex, ConnectionMode::kShared) {
        // Turns a missing connection into an exception, so `reading` reports it like any database
        // error.
        if (!scoped_) throw sqlite3x::database_error("no connection to the index");
    }
    sqlite3x::connection& operator*() { return *scoped_; }

private:
    ScopedConnection scoped_;
};

// Runs `body` on a read connection; a database error is logged at debug level and leaves the
// answer as `body` left it.
template <typename Body>
bool reading(Body body) {
    try {
        IndexConnection connection;
        // A body that returns false also makes `reading` false, so callers cannot tell "not found"
        // from a failed query.
        return body(*connection);
    } catch (const std::exception& e) {
        LOG_DEBUG(kCategory, "Query failed [%s]", e.what());
        return false;
    }
}

// Shared by trackSelect and initialize; initialize clears it so the columns of [items] are read
// again after the tables change.
std::string& trackSelectText() {
    static std::string text;
    return text;
}
std::mutex& trackSelectMutex() {
    static std::mutex mutex;
    return mutex;
}

// "SELECT ... FROM [tracks] t JOIN [items] i ..." for Track answers, made once for the table's columns.
std::string trackSelect(sqlite3x::connection& connection) {
    std::lock_guard<std::mutex> lock(trackSelectMutex());
    std::string& text = trackSelectText();
    // Built on the first call and then reused until initialize clears it.
    if (!text.empty()) return text;
    std::vector<std::string> present;
    {
        // Column 1 of table_info is the column name. Knowing which tags [items] has lets a missing
        // tag be read as an empty string instead of failing the query.
        sqlite3x::command info(connection, "PRAGMA table_info([items])");
        sqlite3x::reader reader = info.executeReader();
        while (reader.read()) present.push_back(reader.getString(1));
    }
    text = "SELECT t.trackId, t.itemId, t.shareId, t.folderId, t.albumId, t.artistId, i.hash, i.name, i.path, t.disc, "
           "t.track, i.size, i.lastWriteTime";
    for (const char* column : kTrackTags) {
        const bool has = std::find(present.begin(), present.end(), column) != present.end();
        // coalesce turns NULL into '', so readTrack's getString and number always receive text.
        text += has ? std::string(",coalesce(i.[") + column + "],'')" : std::string(",''");
    }
    // The trailing space lets the caller's JOIN or WHERE text follow directly.
    text += ",t.added FROM [tracks] t JOIN [items] i ON i.itemId=t.itemId ";
    return text;
}

Library::Track readTrack(sqlite3x::reader& reader) {
    Library::Track track;
    track.id = reader.getInt64(0);
    track.itemId = reader.getInt64(1);
    track.shareId = reader.getInt64(2);
    track.folderId = reader.getInt64(3);
    track.albumId = reader.getInt64(4);
    track.artistId = reader.getInt64(5);
    track.hash = reader.getString(6);
    track.name = reader.getString(7);
    track.path = reader.getString(8);
    track.disc = reader.getInt64(9);
    track.track = reader.getInt64(10);
    track.size = reader.getInt64(11);
    track.lastWriteTime = reader.getInt64(12);
    // The cursor follows kTrackTags' order, so that array and these reads must change together.
    int column = kTrackFixedColumns;
    track.title = reader.getString(column++);
    track.artist = reader.getString(column++);
    track.album = reader.getString(column++);
    track.albumArtist = reader.getString(column++);
    track.genre = reader.getString(column++);
    track.composer = reader.getString(column++);
    track.codec = reader.getString(column++);
    // Tags are stored as text; number turns "320" into 320 and "" into 0.
    track.year = number(reader.getString(column++));
    track.length = number(reader.getString(column++));
    track.lengthMs = number(reader.getString(column++));
    track.bitRate = number(reader.getString(column++));
    track.sampleRate = number(reader.getString(column++));
    track.bitDepth = number(reader.getString(column++));
    track.channels = number(reader.getString(column++));
    track.added = reader.getInt64(column);
    // When only seconds are known, they fill lengthMs: 245 seconds give 245000.
    if (track.lengthMs == 0) track.lengthMs = track.length * 1000;
    return track;
}

// Binds the values in order and reads every row as a Track.
template <typename... Values>
std::vector<Library::Track> tracks(sqlite3x::connection& connection, const std::string& sql, const Values&... values) {
    sqlite3x::command command(connection, trackSelect(connection) + sql, sqlite3x::command::Reuse::kYes);
    int index = 1;
    (command.bind(index++, values), ...);
    std::vector<Library::Track> result;
    sqlite3x::reader reader = command.executeReader();
    while (reader.read()) result.push_back(readTrack(reader));
    return result;
}

template <typename... Values>
int64_t scalar(sqlite3x::connection& connection, const std::string& sql, const Values&... values) {
    sqlite3x::command command(connection, sql, sqlite3x::command::Reuse::kYes);
    int index = 1;
    (command.bind(index++, values), ...);
    sqlite3x::reader reader = command.executeReader();
    // No row and a NULL both give 0, so "not found" and a count of 0 look the same.
    return reader.read() && !reader.isNull(0) ? reader.getInt64(0) : 0;
}

// Seven columns; each caller appends its own track count as the eighth, which readAlbum reads at
// column 7.
const char* kAlbumColumns =
    "SELECT al.albumId, al.name, al.artistId, al.artistName, al.compilation, al.year, al.genre ";

Library::Album readAlbum(sqlite3x::reader& reader) {
    Library::Album album;
    album.id = reader.getInt64(0);
    album.name = reader.getString(1);
    album.artistId = reader.getInt64(2);
    album.artist = reader.getString(3);
    album.compilation = reader.getInt64(4) != 0;
    album.year = reader.getInt64(5);
    album.genre = reader.getString(6);
    album.tracks = reader.getInt64(7);
    return album;
}

// The folder path of an [items] row's parent; empty for the share's top.
std::string parentPath(const std::string& path) {
    const size_t slash = path.rfind('/');
    // For example, "/Music/A/b.flac" gives "/Music/A", while "/b.flac" and "b.flac" give "".
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The words of a search text as the search tables hold them: letters and digits (and any character
// beyond ASCII), folded.
std::vector<std::string> searchWords(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The appended space ends the last word, so it is pushed like the others.
    for (char c : sortkeys::fold(text) + ' ') {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes of 0x80 and above are kept, so multibyte UTF-8 letters stay inside a word;
        // punctuation splits, so "AC/DC" gives two words.
        if (u >= 0x80 || std::isalnum(u)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// FTS5 queries over the words: every word as the start of a word anywhere ("sigur ro" gives
// "sigur"* "ro"*), and the words as the start of the name (^ "sigur ro"*).
struct SearchQuery {
    std::string anywhere;
    std::string nameStart;
    std::string nameIs;
};

SearchQuery searchQuery(const std::string& text) {
    SearchQuery query;
    std::string phrase;
    for (const std::string& word : searchWords(text)) {
        // Each word is quoted, so words such as OR or NOT are taken literally by FTS5; a word
        // cannot contain a quote, since only letters, digits and high bytes are kept.
        query.anywhere += (query.anywhere.empty() ? "\"" : " \"") + word + "\"*";
        phrase += (phrase.empty() ? "" : " ") + word;
    }
    // Text with no words leaves every field empty, and search returns nothing for it.
    if (phrase.empty()) return query;
    // For example, "sigur ro" gives {name} : ^"sigur ro", which matches names that start with the
    // phrase. Only the tier condition x.name=?2 narrows it to names that equal it.
    query.nameIs = "{name} : ^\"" + phrase + "\"";
    query.nameStart = query.nameIs + "*";
    return query;
}

// One group of a ranked search: its own match and condition, read in the table's order so that
// a page stops after its rows, however many entries match.
struct SearchTier {
    std::string match;
    std::string condition;
};

// Reads the tiers as one list, `offset` rows skipped and at most `limit` read; `select` is the
// statement with ?1 for the match, ?2 for the folded text and `%` where the condition goes. A
// tier is counted only when the page starts beyond it.
template <typename Read>
void readTiers(sqlite3x::connection& c, const std::string& select, const std::vector<SearchTier>& tiers,
               const std::string& folded, int64_t limit, int64_t offset, Read read) {
    // The text before and after the first '%' surrounds each tier's condition.
    const size_t at = select.find('%');
    for (const SearchTier& tier : tiers) {
        // Once the page is full, later tiers are not queried at all.
        if (limit <= 0) break;
        const std::string body = select.substr(0, at) + tier.condition + select.substr(at + 1);
        sqlite3x::command page(c, body + " LIMIT ?3 OFFSET ?4");
        page.bind(1, tier.match).bind(2, folded).bind(3, limit).bind(4, offset);
        int64_t got = 0;
        {
            sqlite3x::reader reader = page.executeReader();
            while (reader.read()) {
                read(reader);
                ++got;
            }
        }
        // For example, with offset 30, a first tier with 20 matches reads nothing, is counted, and
        // leaves offset 10 for the next tier. A tier that returned rows held the page start, so
        // later tiers begin at offset 0.
        if (got > 0) {
            limit -= got;
            offset = 0;
        } else if (offset > 0) {
            sqlite3x::command count(c, "SELECT count(*) FROM (" + body + ")");
            count.bind(1, tier.match);
            // The count statement binds the folded text only when the tier's text actually uses
            // ?2.
            if (count.getParameterCount() >= 2) count.bind(2, folded);
            offset = std::max<int64_t>(0, offset - count.executeInt64());
        }
    }
}

}  // namespace

// A linear search; viewers have as many entries as shares they may see.
bool Library::Viewer::sees(int64_t shareId) const {
    return std::find(shareIds.begin(), shareIds.end(), shareId) != shareIds.end();
}

// revision_ starts from the current time in milliseconds rather than from 0, and only rises from
// there.
Library::Library()
    : revision_(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count())) {
    // The object listens to both managers for its whole life; the destructor removes it from them
    // in reverse order.
    if (Indexer* indexer = Indexer::instance()) indexer->addListener(this);
    if (ShareManager* shares = ShareManager::instance()) shares->addListener(this);
}

Library::~Library() {
    if (ShareManager* shares = ShareManager::instance()) shares->removeListener(this);
    if (Indexer* indexer = Indexer::instance()) indexer->removeListener(this);
}

std::vector<std::string> Library::articles() const {
    ConfigManager* config = ConfigManager::instance();
    return sortkeys::parseArticles(config && config->has(kArticlesKey) ? config->getString(kArticlesKey) : kDefaultArticles);
}

// Clearing the cached SELECT makes the next track query read the columns of [items] again, after
// the tables may have changed.
bool Library::initialize() {
    LOG_DEBUG(kCategory, "Initializing");
    {
        std::lock_guard<std::mutex> lock(trackSelectMutex());
        trackSelectText().clear();
    }
    // An exclusive connection, since this creates and rewrites tables.
    ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kExclusive);
    if (!connection) return false;
    try {
        LibraryTables::create(*connection);
        const std::vector<int64_t> indexed = LibraryTables::indexedShares(*connection);
        // Rows of shares whose index is gone (removed while the server was down).
        for (int64_t shareId : LibraryTables::derivedShares(*connection)) {
            if (std::find(indexed.begin(), indexed.end(), shareId) != indexed.end()) continue;
            sqlite3x::transaction transaction(*connection);
            LibraryTables::removeShare(*connection, shareId);
            transaction.commit();
        }
        // Read once, so resorting and deriving use the same article list.
        const std::vector<std::string> ignored = articles();
        {
            sqlite3x::transaction transaction(*connection);
            if (LibraryTables::fileGenresIfNeeded(*connection)) LOG_INFO(kCategory, "Filed every track under its genres");
            transaction.commit();
        }
        {
            sqlite3x::transaction transaction(*connection);
            if (LibraryTables::resortIfNeeded(*connection, ignored))
                LOG_INFO(kCategory, "Sorted artists and albums again for the articles \"%s\"",
                         ConfigManager::instance() ? ConfigManager::instance()->getString(kArticlesKey).c_str() : "");
            transaction.commit();
        }
        // Each share is derived in its own transaction and logged only when something changed.
        for (int64_t shareId : indexed) {
            sqlite3x::transaction transaction(*connection);
            const LibraryTables::DeriveStats stats = LibraryTables::derive(*connection, shareId, ignored);
            transaction.commit();
            if (stats.changedTracks || stats.changedFolders || stats.removedTracks)
                LOG_INFO(kCategory, "Derived the library of share %lld: %lld tracks, %lld folders",
                         static_cast<long long>(shareId), static_cast<long long>(stats.changedTracks),
                         static_cast<long long>(stats.changedFolders));
        }
    } catch (const std::exception& e) {
        // Any failure makes initialize return false; the work committed before it stays.
        LOG_WARNING(kCategory, "Could not prepare the library tables [%s]", e.what());
        return false;
    }
    return true;
}

void Library::runWritten(const Event&, sqlite3x::connection& connection, int64_t shareId) {
    // Inside the run's transaction: a failure part-way takes back only what the library wrote.
    connection.executeNonQuery("SAVEPOINT library");
    try {
        // Creates the tables before deriving, since a run may write before initialize created
        // them.
        LibraryTables::create(connection);
        LibraryTables::derive(connection, shareId, articles(), movedInRun_);
        // The moved flag is consumed by this derive; wroteInRun_ is set only when the savepoint is
        // released without error.
        movedInRun_ = false;
        wroteInRun_ = true;
        connection.executeNonQuery("RELEASE library");
    } catch (...) {
        // Undoes only the library's writes, releases the savepoint, and rethrows so the run sees
        // the failure.
        connection.executeNonQuery("ROLLBACK TO library");
        connection.executeNonQuery("RELEASE library");
        throw;
    }
}

void Library::itemsMoved(const Event&, sqlite3x::connection& connection, int64_t shareId, const std::vector<int64_t>& itemIds) {
    // Before runWritten, on the same transaction: its savepoint covers what this wrote too only if
    // taken here, so this takes its own.
    connection.executeNonQuery("SAVEPOINT libraryMoves");
    try {
        LibraryTables::create(connection);
        LibraryTables::applyMoves(connection, shareId, itemIds);
        // Tells the next runWritten in this run that moves were applied.
        movedInRun_ = true;
        connection.executeNonQuery("RELEASE libraryMoves");
    } catch (...) {
        connection.executeNonQuery("ROLLBACK TO libraryMoves");
        connection.executeNonQuery("RELEASE libraryMoves");
        throw;
    }
}

void Library::runFinished(const Event&) {
    // Also after a run that was rolled back: a page that asks again finds what is there.
    if (wroteInRun_) ++revision_;
    wroteInRun_ = false;
    movedInRun_ = false;
}

void Library::shareRemoved(const Event&, const Share& share) {
    TaskRunner* runner = TaskRunner::instance();
    // Without a task runner, nothing is removed now.
    if (!runner) return;
    // The trackArtists and trackGenres rows are found through [tracks], so those deletes must run
    // before the [tracks] delete.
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
    // Albums and artists of no share any more are dropped at the next run or start; lists never
    // show them, as they show only what a share holds.
    for (const char* sql : statements)
        runner->add(std::make_unique<DatabaseTask>(DatabaseNames::kIndex, sql, ConnectionMode::kExclusive,
                                                   std::vector<int64_t>{share.dbId()}));
}

Library::Viewer Library::viewer(const User& user, const std::string& address) const {
    Viewer viewer;
    viewer.administrator = user.isRoleAdmin();
    viewer.userId = user.dbId();
    if (ShareManager* shares = ShareManager::instance()) {
        // A share enters the list only if the user may use it from this address, so every other
        // query's IN list follows this check.
        for (const Share& share : shares->getShares())
            if (share.checkPermission(user, address)) viewer.shareIds.push_back(share.dbId());
    }
    return viewer;
}

Library::Page<Library::Artist> Library::artists(const Viewer& viewer, const std::string& letter,
                                                const Paging& asked) const {
    Page<Artist> page;
    if (viewer.shareIds.empty()) return page;
    const Paging paging = bounded(asked);
    const std::string in = within(viewer);
    std::string where = "EXISTS (SELECT 1 FROM [artistShares] s WHERE s.artistId=a.artistId AND s.shareId" + in + ")";
    std::string low, high;
    // "#" selects sort keys below 'a' or from '{', the character after 'z', so digits, punctuation
    // and bytes above ASCII all fall here.
    if (letter == "#") {
        where += " AND (a.sortKey<'a' OR a.sortKey>='{')";
    } else if (letter.size() == 1 && std::isalpha(static_cast<unsigned char>(letter[0]))) {
        low = std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter[0]))));
        high = std::string(1, static_cast<char>(low[0] + 1));
        where += " AND a.sortKey>=?1 AND a.sortKey<?2";
    }
    reading([&](sqlite3x::connection& c) {
        // count and list share the same `where`; ?1 and ?2 appear only when a letter was given,
        // and ?3 and ?4 only in the list.
        sqlite3x::command count(c, "SELECT count(*) FROM [artists] a WHERE " + where);
        sqlite3x::command list(c, "SELECT a.artistId, a.name, (SELECT sum(albums) FROM [artistShares] s WHERE s.artistId=a.artistId "
                                  "AND s.shareId" + in + "), (SELECT sum(tracks) FROM [artistShares] s WHERE "
                                  "s.artistId=a.artistId AND s.shareId" + in + ") FROM [artists] a WHERE " + where +
                                  " ORDER BY a.sortKey, a.artistId LIMIT ?3 OFFSET ?4");
        if (!low.empty()) {
            count.bind(1, low).bind(2, high);
            list.bind(1, low).bind(2, high);
        }
        // The total counts every match, while the list returns one page of it.
        page.total = count.executeInt64();
        list.bind(3, paging.limit).bind(4, paging.offset);
        sqlite3x::reader reader = list.executeReader();
        while (reader.read()) page.items.push_back({reader.getInt64(0), reader.getString(1), reader.getInt64(2), reader.getInt64(3)});
        return true;
    });
    return page;
}

std::vector<std::string> Library::artistLetters(const Viewer& viewer) const {
    std::vector<std::string> letters;
    if (viewer.shareIds.empty()) return letters;
    const std::string exists = "EXISTS (SELECT 1 FROM [artistShares] s WHERE s.artistId=a.artistId AND s.shareId" + within(viewer) + ")";
    reading([&](sqlite3x::connection& c) {
        // LIMIT 1 ends each probe at the first hit, so a letter costs one index step rather than a
        // count; 26 probes and one for "#".
        sqlite3x::command probe(c, "SELECT 1 FROM [artists] a WHERE a.sortKey>=? AND a.sortKey<? AND " + exists + " LIMIT 1");
        for (char letter = 'a'; letter <= 'z'; ++letter) {
            probe.bind(1, std::string(1, letter)).bind(2, std::string(1, static_cast<char>(letter + 1)));
            sqlite3x::reader reader = probe.executeReader();
            // Letters are returned upper case; artists() lowers them again.
            if (reader.read()) letters.push_back(std::string(1, static_cast<char>(letter - 'a' + 'A')));
        }
        if (scalar(c, "SELECT 1 FROM [artists] a WHERE (a.sortKey<'a' OR a.sortKey>='{') AND " + exists + " LIMIT 1"))
            letters.push_back("#");
        return true;
    });
    return letters;
}

bool Library::artist(const Viewer& viewer, int64_t artistId, Artist& artist) const {
    if (viewer.shareIds.empty()) return false;
    const std::string in = within(viewer);
    return reading([&](sqlite3x::connection& c) {
        // The join keeps only the viewer's shares, so an artist found only in other shares gives
        // no row and a false answer.
        sqlite3x::command select(c, "SELECT a.artistId, a.name, sum(s.albums), sum(s.tracks) FROM [artists] a JOIN [artistShares] s "
                                    "ON s.artistId=a.artistId WHERE a.artistId=? AND s.shareId" + in + " GROUP BY a.artistId");
        select.bind(1, artistId);
        sqlite3x::reader reader = select.executeReader();
        if (!reader.read()) return false;
        artist = {reader.getInt64(0), reader.getString(1), reader.getInt64(2), reader.getInt64(3)};
        return true;
    });
}

int64_t Library::findArtist(const std::string& name) const {
    int64_t id = 0;
    reading([&](sqlite3x::connection& c) {
        // Matched by folded name over all shares, without any viewer filter; 0 when there is none.
        id = scalar(c, "SELECT artistId FROM [artists] WHERE nameKey=?", sortkeys::fold(name));
        return true;
    });
    return id;
}

Library::Page<Library::Album> Library::albums(const Viewer& viewer, int64_t artistId, const Paging& asked, bool counted) const {
    Page<Album> page;
    if (viewer.shareIds.empty()) return page;
    const Paging paging = bounded(asked);
    const std::string in = within(viewer);
    const std::string tracks = "(SELECT sum(tracks) FROM [albumShares] s WHERE s.albumId=al.albumId AND s.shareId" + in + ")";
    std::string where = "EXISTS (SELECT 1 FROM [albumShares] s WHERE s.albumId=al.albumId AND s.shareId" + in + ")";
    std::string order = "al.sortKey, al.artistName, al.albumId";
    // Albums by the artist, plus albums on which one of its tracks has another album artist.
    if (artistId != 0) {
        // Its own albums by year, then the albums it has tracks on.
        where += " AND (al.artistId=?1 OR al.albumId IN (SELECT t.albumId FROM [trackArtists] ta JOIN [tracks] t "
                 "ON t.trackId=ta.trackId WHERE ta.artistId=?1 AND t.albumId<>0 AND t.shareId" + in + "))";
        // artistId<>?1 is 0 for the artist's own albums, so they sort before the albums it only
        // appears on. For example, artist 7's albums come first by year, then the others.
        order = "al.artistId<>?1, al.year, al.sortKey, al.albumId";
    }
    reading([&](sqlite3x::connection& c) {
        sqlite3x::command count(c, "SELECT count(*) FROM [albums] al WHERE " + where);
        sqlite3x::command list(c, std::string(kAlbumColumns) + "," + tracks + " FROM [albums] al WHERE " + where +
                                      " ORDER BY " + order + " LIMIT ?2 OFFSET ?3");
        if (artistId != 0) {
            count.bind(1, artistId);
            list.bind(1, artistId);
        }
        // With `counted` false, the count query is skipped and total keeps its default.
        if (counted) page.total = count.executeInt64();
        list.bind(2, paging.limit).bind(3, paging.offset);
        sqlite3x::reader reader = list.executeReader();
        while (reader.read()) {
            Album album = readAlbum(reader);
            // Marks albums that are listed only because of the artist's tracks on them.
            album.appearsOn = artistId != 0 && album.artistId != artistId;
            page.items.push_back(std::move(album));
        }
        return true;
    });
    return page;
}

bool Library::album(const Viewer& viewer, int64_t albumId, Album& album) const {
    if (viewer.shareIds.empty()) return false;
    const std::string in = within(viewer);
    return reading([&](sqlite3x::connection& c) {
        // GROUP BY folds the album's rows in the viewer's shares into one row, whose sum becomes
        // readAlbum's column 7.
        sqlite3x::command select(c, std::string(kAlbumColumns) + ", sum(s.tracks) FROM [albums] al JOIN [albumShares] s "
                                    "ON s.albumId=al.albumId WHERE al.albumId=? AND s.shareId" + in + " GROUP BY al.albumId");
        select.bind(1, albumId);
        sqlite3x::reader reader = select.executeReader();
        if (!reader.read()) return false;
        album = readAlbum(reader);
        // The reader is closed before the next statement runs on the same connection.
        reader.close();
        album.discs = scalar(c, "SELECT count(DISTINCT disc) FROM [tracks] WHERE albumId=? AND +shareId" + in, albumId);
        return true;
    });
}

std::vector<Library::Track> Library::albumTracks(const Viewer& viewer, int64_t albumId) const {
    std::vector<Track> result;
    if (viewer.shareIds.empty()) return result;
    reading([&](sqlite3x::connection& c) {
        result = tracks(c, "WHERE t.albumId=?1 AND +t.shareId" + within(viewer) +
                               " ORDER BY t.disc, t.track, t.sortKey, i.name LIMIT 5000", albumId);
        return true;
    });
    return result;
}

int64_t Library::findAlbum(const Viewer& viewer, const std::string& artist, const std::string& album) const {
    if (viewer.shareIds.empty()) return 0;
    int64_t id = 0;
    const std::string in = within(viewer);
    reading([&](sqlite3x::connection& c) {
        // By album artist and name, any release id.
        const std::string prefix = sortkeys::fold(artist) + '\x1f' + sortkeys::fold(album) + '\x1f';
        id = scalar(c, "SELECT al.albumId FROM [albums] al WHERE al.albumKey>=?1 AND al.albumKey<?2 AND EXISTS (SELECT 1 "
                       "FROM [albumShares] s WHERE s.albumId=al.albumId AND s.shareId" + in + ") ORDER BY al.albumId LIMIT 1",
                    prefix, prefix + '\x7f');
        // Tracks of the artist found by its folded name (scalar gives 0 when it has none). The
        // first of at most 2000 whose folded album name matches decides.
        if (id != 0) return true;
        // By a track's own artist (an address made before compilations were one album).
        for (const Track& track : tracks(c, "WHERE t.shareId" + in + " AND t.albumId<>0 AND t.artistId=?1 LIMIT 2000",
                                         scalar(c, "SELECT artistId FROM [artists] WHERE nameKey=?", sortkeys::fold(artist)))) {
            if (sortkeys::fold(track.album) == sortkeys::fold(album)) {
                id = track.albumId;
                break;
            }
        }
        return true;
    });
    return id;
}

Library::Page<Library::Track> Library::genreTracks(const Viewer& viewer, const std::string& genre,
                                                   const Paging& asked) const {
    Page<Track> page;
    if (viewer.shareIds.empty()) return page;
    const Paging paging = bounded(asked);
    const std::string key = sortkeys::fold(genre);
    reading([&](sqlite3x::connection& c) {
        // coalesce gives 0 for an unknown genre, which ends the lookup with an empty page.
        const int64_t genreId = scalar(c, "SELECT coalesce((SELECT genreId FROM [genres] WHERE nameKey=?1), 0)", key);
        if (genreId == 0) return true;
        // The total comes from the per-share counts in [genreShares] instead of counting the
        // tracks.
        page.total = scalar(c, "SELECT coalesce(sum(tracks), 0) FROM [genreShares] WHERE genreId=?1 AND shareId" + within(viewer),
                            genreId);
        // tracks() binds genreId, limit and offset to ?1, ?2 and ?3 in that order.
        page.items = tracks(c, "JOIN [trackGenres] g ON g.trackId=t.trackId AND g.genreId=?1 "
                               "LEFT JOIN [artists] ar ON ar.artistId=t.artistId LEFT JOIN [albums] al ON al.albumId=t.albumId "
                               "WHERE t.shareId" + within(viewer) +
                                   " ORDER BY ar.sortKey, al.sortKey, t.disc, t.track, t.trackId LIMIT ?2 OFFSET ?3",
                            genreId, paging.limit, paging.offset);
        return true;
    });
    return page;
}

Library::Page<Library::Track> Library::yearTracks(const Viewer& viewer, int64_t year, const Paging& asked) const {
    Page<Track> page;
    if (viewer.shareIds.empty()) return page;
    const Paging paging = bounded(asked);
    reading([&](sqlite3x::connection& c) {
        // Files only, by their year tag cast to an integer; SQLite's CAST reads a leading number,
        // so "2004-05" counts as 2004.
        const std::string where = "WHERE i.shareId" + within(viewer) + " AND i.directory=0 AND CAST(i.mdYear AS INTEGER)=?1";
        page.total = scalar(c, "SELECT count(*) FROM [items] i " + where, year);
        page.items = tracks(c, "LEFT JOIN [artists] ar ON ar.artistId=t.artistId LEFT JOIN [albums] al ON al.albumId=t.albumId " +
                                   where + " ORDER BY ar.sortKey, al.sortKey, t.disc, t.track, t.trackId LIMIT ?2 OFFSET ?3",
                            year, paging.limit, paging.offset);
        return true;
    });
    return page;
}

Library::Page<Library::Count> Library::genres(const Viewer& viewer, const Paging& asked) const {
    Page<Count> page;
    if (viewer.shareIds.empty()) return page;
    const Paging paging = bounded(asked);
    reading([&](sqlite3x::connection& c) {
        const std::string where = "WHERE s.shareId" + within(viewer);
        // Counts each genre once even when it occurs in several of the viewer's shares.
        page.total = scalar(c, "SELECT count(DISTINCT s.genreId) FROM [genreShares] s " + where);
        // An album in two shares the viewer sees counts in each: a rare excess, taken for speed.
        sqlite3x::command list(c, "SELECT g.name, sum(s.tracks), sum(s.albums) FROM [genreShares] s JOIN [genres] g "
                                  "ON g.genreId=s.genreId " + where + " GROUP BY s.genreId ORDER BY g.nameKey LIMIT ? OFFSET ?");
        list.bind(1, paging.limit).bind(2, paging.offset);
        sqlite3x::reader reader = list.executeReader();
        while (reader.read()) page.items.push_back({reader.getString(0), reader.getInt64(1), reader.getInt64(2)});
        return true;
    });
    return page;
}

std::map<int64_t, Library::ShareCounts> Library::shareCounts() const {
    std::lock_guard<std::mutex> lock(countsMutex_);
    // The lock is held while reading, so concurrent callers wait for one read instead of each
    // running it.
    const uint64_t now = revision_.load();
    if (countsRevision_ == now) return counts_;
    std::map<int64_t, ShareCounts> counts;
    const bool read = reading([&](sqlite3x::connection& c) {
        sqlite3x::command albums(c, "SELECT shareId, count(*) FROM [albumShares] GROUP BY shareId");
        // operator[] creates a share's entry on its first count, so shares without albums or
        // artists are absent.
        for (sqlite3x::reader row = albums.executeReader(); row.read();) counts[row.getInt64(0)].albums = row.getInt64(1);
        sqlite3x::command artists(c, "SELECT shareId, count(*) FROM [artistShares] GROUP BY shareId");
        for (sqlite3x::reader row = artists.executeReader(); row.read();) counts[row.getInt64(0)].artists = row.getInt64(1);
        return true;
    });
    // Kept only when read whole, so a failed read is tried again at the next question.
    if (read) {
        counts_ = counts;
        countsRevision_ = now;
    }
    // The counts just read are returned even when the read failed, but only a complete read is
    // cached.
    return counts;
}

Library::Page<Library::Count> Library::years(const Viewer& viewer, const Paging& asked) const {
    Page<Count> page;
    if (viewer.shareIds.empty()) return page;
    const Paging paging = bounded(asked);
    reading([&](sqlite3x::connection& c) {
        // Years that are missing or not numeric cast to 0 and are left out.
        const std::string where = "WHERE shareId" + within(viewer) + " AND CAST(mdYear AS INTEGER)>0";
        page.total = scalar(c, "SELECT count(DISTINCT CAST(mdYear AS INTEGER)) FROM [items] " + where);
        sqlite3x::command list(c, "SELECT CAST(mdYear AS INTEGER), count(*) FROM [items] " + where +
                                      " GROUP BY 1 ORDER BY 1 DESC LIMIT ? OFFSET ?");
        list.bind(1, paging.limit).bind(2, paging.offset);
        sqlite3x::reader reader = list.executeReader();
        while (reader.read()) page.items.push_back({std::to_string(reader.getInt64(0)), reader.getInt64(1)});
        return true;
    });
    return page;
}

std::vector<Library::Track> Library::recent(const Viewer& viewer, int64_t limit) const {
    std::vector<Track> result;
    if (viewer.shareIds.empty()) return result;
    reading([&](sqlite3x::connection& c) {
        result = tracks(c, "WHERE t.shareId" + within(viewer) + " ORDER BY t.added DESC, t.trackId DESC LIMIT ?1",
                        std::clamp<int64_t>(limit, 1, kMaxLimit));
        return true;
    });
    return result;
}

bool Library::track(const Viewer& viewer, int64_t trackId, Track& track) const {
    if (viewer.shareIds.empty()) return false;
    return reading([&](sqlite3x::connection& c) {
        // The share filter makes tracks outside the viewer's shares "not found".
        std::vector<Track> found = tracks(c, "WHERE t.trackId=?1 AND t.shareId" + within(viewer), trackId);
        if (found.empty()) return false;
        track = std::move(found.front());
        return true;
    });
}

bool Library::trackByHash(const std::string& hash, Track& track) const {
    return reading([&](sqlite3x::connection& c) {
        // Looked up by hash without any viewer filter; the first matching row is used.
        std::vector<Track> found = tracks(c, "WHERE i.hash=?1 LIMIT 1", hash);
        if (found.empty()) return false;
        track = std::move(found.front());
        return true;
    });
}

bool Library::folder(const Viewer& viewer, int64_t shareId, int64_t folderId, const Paging& asked, FolderPage& page) const {
    if (!viewer.sees(shareId)) return false;
    const Paging paging = bounded(asked);
    return reading([&](sqlite3x::connection& c) {
        // The page is reset first, so a page reused from an earlier call carries nothing over.
        page = FolderPage();
        page.folder.shareId = shareId;
        int64_t itemId = 0;
        // folderId 0 is the share's top; itemId stays 0, which is the parent id of the top-level
        // items.
        if (folderId != 0) {
            sqlite3x::command select(c, "SELECT f.itemId, i.name, i.path, f.parentFolderId FROM [folders] f JOIN [items] i "
                                        "ON i.itemId=f.itemId WHERE f.folderId=? AND f.shareId=?");
            select.bind(1, folderId).bind(2, shareId);
            sqlite3x::reader reader = select.executeReader();
            if (!reader.read()) return false;
            itemId = reader.getInt64(0);
            page.folder.id = folderId;
            page.folder.itemId = itemId;
            page.folder.name = reader.getString(1);
            page.folder.path = reader.getString(2);
            int64_t parent = reader.getInt64(3);
            reader.close();
            page.crumbs.push_back(page.folder);
            // Up to the share's top; bounded, so that a damaged index cannot loop.
            sqlite3x::command up(c, "SELECT f.folderId, i.name, f.parentFolderId FROM [folders] f JOIN [items] i "
                                    "ON i.itemId=f.itemId WHERE f.folderId=? AND f.shareId=?");
            // Walks parent ids with the same statement, re-bound on each step.
            for (int depth = 0; parent != 0 && depth < 256; ++depth) {
                up.bind(1, parent).bind(2, shareId);
                sqlite3x::reader step = up.executeReader();
                if (!step.read()) break;
                Folder crumb;
                crumb.id = step.getInt64(0);
                crumb.shareId = shareId;
                crumb.name = step.getString(1);
                parent = step.getInt64(2);
                // Inserted at the front, so the crumbs read from the top down to the current
                // folder.
                page.crumbs.insert(page.crumbs.begin(), crumb);
            }
        }
        Folder top;
        top.shareId = shareId;
        // The share's top, with folder id 0, always comes first.
        page.crumbs.insert(page.crumbs.begin(), top);

        sqlite3x::command totals(c, "SELECT count(*), coalesce(sum(directory),0), coalesce(sum(CASE WHEN directory=0 THEN size "
                                    "ELSE 0 END),0) FROM [items] WHERE shareId=? AND parentItemId=?");
        totals.bind(1, shareId).bind(2, itemId);
        {
            sqlite3x::reader reader = totals.executeReader();
            reader.read();
            page.total = reader.getInt64(0);
            page.folder.folders = reader.getInt64(1);
            // Items that are not folders are files, so files equals total minus folders.
            page.folder.files = page.total - page.folder.folders;
            page.size = reader.getInt64(2);
        }
        // Sub-folders first, then files, both by name.
        if (paging.offset < page.folder.folders) {
            sqlite3x::command folders(c, "SELECT f.folderId, i.itemId, i.name, i.directories, i.files, i.path FROM [items] i "
                                         "JOIN [folders] f ON f.itemId=i.itemId WHERE i.shareId=? AND i.parentItemId=? AND "
                                         "i.directory=1 ORDER BY i.name COLLATE NOCASE, i.name LIMIT ? OFFSET ?");
            folders.bind(1, shareId).bind(2, itemId).bind(3, paging.limit).bind(4, paging.offset);
            sqlite3x::reader reader = folders.executeReader();
            while (reader.read()) {
                Folder entry;
                entry.id = reader.getInt64(0);
                entry.itemId = reader.getInt64(1);
                entry.shareId = shareId;
                entry.name = reader.getString(2);
                entry.folders = reader.getInt64(3);
                entry.files = reader.getInt64(4);
                entry.path = reader.getString(5);
                page.folders.push_back(std::move(entry));
            }
        }
        const int64_t room = paging.limit - static_cast<int64_t>(page.folders.size());
        if (room > 0) {
            const int64_t skip = std::max<int64_t>(0, paging.offset - page.folder.folders);
            // Joined through [tracks], so only files that are tracks are listed, although `total`
            // and `files` count every item.
            page.files = tracks(c, "WHERE i.shareId=?1 AND i.parentItemId=?2 AND i.directory=0 ORDER BY i.name COLLATE NOCASE, "
                                   "i.name LIMIT ?3 OFFSET ?4", shareId, itemId, room, skip);
        }
        return true;
    });
}

std::vector<Library::Folder> Library::topFolders(const Viewer& viewer, int64_t shareId) const {
    std::vector<Folder> found;
    if (!viewer.sees(shareId)) return found;
    reading([&](sqlite3x::connection& c) {
        sqlite3x::command select(c, "SELECT f.folderId, i.name FROM [items] i JOIN [folders] f ON f.itemId=i.itemId "
                                    "WHERE i.shareId=? AND i.parentItemId=0 AND +i.directory=1");
        select.bind(1, shareId);
        sqlite3x::reader reader = select.executeReader();
        while (reader.read()) {
            Folder entry;
            entry.id = reader.getInt64(0);
            entry.shareId = shareId;
            entry.name = reader.getString(1);
            found.push_back(std::move(entry));
        }
        return true;
    });
    return found;
}

Library::SearchResult Library::search(const Viewer& viewer, const std::string& text, int64_t limit, int64_t offset) const {
    SearchResult result;
    const SearchQuery query = searchQuery(text);
    // Without shares or without any word, the database is not touched.
    if (viewer.shareIds.empty() || query.anywhere.empty()) return result;
    limit = std::clamp<int64_t>(limit, 1, kMaxLimit);
    offset = std::max<int64_t>(0, offset);
    // Compared with x.name in the first tier, which expects the search tables to hold folded
    // names.
    const std::string folded = sortkeys::fold(text);
    const std::string in = within(viewer);
    // Ranked by groups, never by scoring every match (a short word matches tens of thousands): the
    // name itself, then names that start with the text, then the rest.
    const std::vector<SearchTier> names = {{query.nameIs, "x.name=?2"},
                                           {query.nameStart, "x.name<>?2"},
                                           {"(" + query.anywhere + ") NOT (" + query.nameStart + ")", "1"}};
    reading([&](sqlite3x::connection& c) {
        readTiers(c,
                  "SELECT a.artistId, a.name, (SELECT sum(albums) FROM [artistShares] s WHERE s.artistId=a.artistId AND s.shareId" +
                      in + "), (SELECT sum(tracks) FROM [artistShares] s WHERE s.artistId=a.artistId AND s.shareId" + in +
                      ") AS tracks FROM [searchArtists] x JOIN [artists] a ON a.artistId=x.rowid WHERE [searchArtists] MATCH ?1 "
                      "AND % AND tracks>0",
                  names, folded, limit, offset, [&](sqlite3x::reader& reader) {
                      result.artists.push_back({reader.getInt64(0), reader.getString(1), reader.getInt64(2), reader.getInt64(3)});
                  });
        readTiers(c,
                  std::string(kAlbumColumns) + ", (SELECT sum(tracks) FROM [albumShares] s WHERE s.albumId=al.albumId AND s.shareId" +
                      in + ") AS tracks FROM [searchAlbums] x JOIN [albums] al ON al.albumId=x.rowid WHERE [searchAlbums] MATCH ?1 "
                      "AND % AND tracks>0",
                  names, folded, limit, offset, [&](sqlite3x::reader& reader) { result.albums.push_back(readAlbum(reader)); });
        // Tracks whose title has every word, then those where the other names complete it.
        const std::string title = "{name} : (" + query.anywhere + ")";
        std::vector<int64_t> ids;
        readTiers(c, "SELECT rowid FROM [searchTracks] WHERE [searchTracks] MATCH ?1 AND % AND shareId" + in,
                  {{title, "1"}, {"(" + query.anywhere + ") NOT (" + title + ")", "1"}}, folded, limit, offset,
                  [&](sqlite3x::reader& reader) { ids.push_back(reader.getInt64(0)); });
        // Tracks are fetched one by one in ranked order; a track that was removed in between is
        // skipped.
        for (int64_t id : ids) {
            std::vector<Track> found = tracks(c, "WHERE t.trackId=?1", id);
            if (!found.empty()) result.tracks.push_back(std::move(found.front()));
        }
        readTiers(c,
                  "SELECT f.folderId, i.itemId, f.shareId, i.name, i.directories, i.files, i.path FROM [searchFolders] x "
                  "JOIN [folders] f ON f.folderId=x.rowid JOIN [items] i ON i.itemId=f.itemId WHERE [searchFolders] MATCH ?1 "
                  "AND % AND x.shareId" + in,
                  {{query.nameStart, "1"}, {"(" + query.anywhere + ") NOT (" + query.nameStart + ")", "1"}}, folded, limit,
                  offset, [&](sqlite3x::reader& reader) {
                      Folder folder;
                      folder.id = reader.getInt64(0);
                      folder.itemId = reader.getInt64(1);
                      folder.shareId = reader.getInt64(2);
                      folder.name = reader.getString(3);
                      folder.folders = reader.getInt64(4);
                      folder.files = reader.getInt64(5);
                      folder.path = reader.getString(6);
                      result.folders.push_back(std::move(folder));
                  });
        return true;
    });
    return result;
}

namespace {
// Adds each track's path and, once each, the folder it lies in; the stamp covers both.
void addSources(const std::vector<Library::Track>& tracks, Library::PictureSources& sources, std::string& stamp) {
    for (const Library::Track& track : tracks) {
        sources.tracks.push_back(track.path);
        // For example, item 42 written at time 1700 adds "42.1700;", so rewriting any file changes
        // the stamp.
        stamp += std::to_string(track.itemId) + '.' + std::to_string(track.lastWriteTime) + ';';
        const std::string folder = parentPath(track.path);
        // Each folder is added once, in the order in which its first track appears.
        if (!folder.empty() && std::find(sources.folders.begin(), sources.folders.end(), folder) == sources.folders.end())
            sources.folders.push_back(folder);
    }
}

// The picture files in the sources' folders, in the order of `names` (then of the extensions),
// and the folders' times, which change when a picture file is added or removed.
void findPictureFiles(sqlite3x::connection& c, Library::PictureSources& sources, std::string& stamp,
                      const std::vector<std::string>& names) {
    static const char* const kExtensions[] = {"jpg", "jpeg", "png", "webp"};
    // By share and path, so the lookup is one step of the index, not a walk through every folder
    // of the share ("+directory" keeps the planner off the search index, which starts the same).
    sqlite3x::command folder(c, "SELECT itemId, shareId, lastWriteTime FROM [items] WHERE shareId=? AND path=? AND "
                                "path=? COLLATE BINARY AND +directory=1 LIMIT 1");
    // Trailing slashes are trimmed, but "/" is kept whole.
    std::vector<std::pair<int64_t, std::string>> shareTops;
    if (ShareManager* shares = ShareManager::instance()) {
        for (const Share& share : shares->getShares()) {
            std::string top = share.path();
            while (top.size() > 1 && top.back() == '/') top.pop_back();
            shareTops.emplace_back(share.dbId(), top);
        }
    }
    // The names are ours, not outside text.
    std::string wanted;
    // For example, the name "cover" gives 'cover.jpg','cover.jpeg','cover.png','cover.webp', which
    // are compared with lower(name).
    for (const std::string& name : names)
        for (const char* extension : kExtensions) wanted += (wanted.empty() ? "'" : ",'") + name + "." + extension + "'";
    sqlite3x::command files(c, "SELECT name, path FROM [items] WHERE shareId=? AND parentItemId=? AND +directory=0 AND "
                               "lower(name) IN (" + wanted + ")");
    for (const std::string& path : sources.folders) {
        int64_t itemId = 0, shareId = 0;
        bool known = false;
        for (const auto& [share, top] : shareTops) {
            // Only the shares the folder lies in (they may nest).
            if (path.size() <= top.size() || path.compare(0, top.size(), top) != 0 || (top != "/" && path[top.size()] != '/'))
                continue;
            folder.bind(1, share).bind(2, path).bind(3, path);
            sqlite3x::reader reader = folder.executeReader();
            if (reader.read()) {
                itemId = reader.getInt64(0);
                shareId = reader.getInt64(1);
                // The first share that knows the folder gives its time. An unknown folder adds
                // "-;" instead, so the stamp changes if the folder appears later.
                stamp += std::to_string(reader.getInt64(2)) + ';';
                known = true;
                break;
            }
        }
        if (!known) stamp += "-;";
        if (itemId == 0) {
            // A share's top folder has no row; its files have parent 0.
            for (const auto& [share, top] : shareTops)
                if (top == path) shareId = share;
            if (shareId == 0) continue;
        }
        files.bind(1, shareId).bind(2, itemId);
        std::vector<std::pair<size_t, std::string>> found;
        sqlite3x::reader reader = files.executeReader();
        while (reader.read()) {
            std::string lower = reader.getString(0);
            for (char& ch : lower)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            // The rank is the name's index times four plus the extension's. With names cover and
            // folder, cover.jpg is 0, cover.png is 2 and folder.jpg is 4.
            size_t rank = 0;
            for (const std::string& name : names)
                for (const char* extension : kExtensions) {
                    if (lower == name + "." + extension) found.emplace_back(rank, reader.getString(1));
                    ++rank;
                }
        }
        // Sorting by rank, then by path, puts preferred names first; every matching file in the
        // folder is kept.
        std::sort(found.begin(), found.end());
        for (auto& entry : found) sources.pictureFiles.push_back(std::move(entry.second));
    }
}

// The order of the names is the order of preference.
const std::vector<std::string> kCoverNames = {"cover", "folder", "front", "album"};
}  // namespace

bool Library::albumPictureSources(const Viewer& viewer, int64_t albumId, PictureSources& sources) const {
    if (viewer.shareIds.empty()) return false;
    return reading([&](sqlite3x::connection& c) {
        // The kind starts the stamp, so an album and a folder holding the same files get different
        // stamps.
        std::string stamp = "album;";
        addSources(tracks(c, "WHERE t.albumId=?1 AND +t.shareId" + within(viewer) + " ORDER BY t.disc, t.track, t.sortKey LIMIT 200",
                          albumId),
                   sources, stamp);
        // An album with no tracks in the viewer's shares gives false.
        if (sources.tracks.empty()) return false;
        findPictureFiles(c, sources, stamp, kCoverNames);
        // The stamp is hashed, so its length does not grow with the number of tracks.
        sources.stamp = md5Hex(stamp);
        return true;
    });
}

bool Library::folderPictureSources(const Viewer& viewer, int64_t shareId, int64_t folderId, PictureSources& sources) const {
    if (!viewer.sees(shareId)) return false;
    return reading([&](sqlite3x::connection& c) {
        std::string stamp = "folder;";
        int64_t itemId = 0;
        std::string path;
        if (folderId != 0) {
            sqlite3x::command select(c, "SELECT i.itemId, i.path FROM [folders] f JOIN [items] i ON i.itemId=f.itemId "
                                        "WHERE f.folderId=? AND f.shareId=?");
            select.bind(1, folderId).bind(2, shareId);
            sqlite3x::reader reader = select.executeReader();
            if (!reader.read()) return false;
            itemId = reader.getInt64(0);
            path = reader.getString(1);
        } else if (ShareManager* shares = ShareManager::instance()) {
            Share share;
            if (!shares->findShareByDbId(shareId, &share)) return false;
            // The top of a share has no folder row, so its path comes from the share manager with
            // trailing slashes trimmed.
            path = share.path();
            while (path.size() > 1 && path.back() == '/') path.pop_back();
        }
        sources.folders.push_back(path);
        // At most 200 files that are tracks, by name; itemId 0 takes the files directly under the
        // share's top.
        std::vector<Track> files = tracks(c, "WHERE i.shareId=?1 AND i.parentItemId=?2 AND i.directory=0 ORDER BY i.name LIMIT 200",
                                          shareId, itemId);
        for (const Track& file : files) {
            sources.tracks.push_back(file.path);
            stamp += std::to_string(file.itemId) + '.' + std::to_string(file.lastWriteTime) + ';';
        }
        findPictureFiles(c, sources, stamp, kCoverNames);
        sources.stamp = md5Hex(stamp);
        return true;
    });
}

bool Library::trackPictureSources(const Viewer& viewer, int64_t trackId, PictureSources& sources) const {
    Track found;
    // track() applies the viewer's shares, so an unseen track gives false.
    if (!track(viewer, trackId, found)) return false;
    return reading([&](sqlite3x::connection& c) {
        std::string stamp = "track;";
        addSources({found}, sources, stamp);
        findPictureFiles(c, sources, stamp, kCoverNames);
        sources.stamp = md5Hex(stamp);
        return true;
    });
}

bool Library::artistPictureSources(const Viewer& viewer, int64_t artistId, PictureSources& sources) const {
    if (viewer.shareIds.empty()) return false;
    return reading([&](sqlite3x::connection& c) {
        std::string stamp = "artist;";
        // The artist's folder is the one above its albums' folders (Artist/Album/track.flac).
        std::vector<Track> found = tracks(c, "WHERE t.shareId" + within(viewer) + " AND t.albumId IN (SELECT albumId FROM [albums] "
                                             "WHERE artistId=?1) ORDER BY t.albumId, t.disc, t.track LIMIT 200", artistId);
        if (found.empty()) return false;
        for (const Track& track : found) {
            // For example, "/m/Artist/Album/01.flac" gives the album folder "/m/Artist/Album" and
            // the artist folder "/m/Artist", and the artist folder is added first.
            const std::string albumFolder = parentPath(track.path);
            const std::string artistFolder = parentPath(albumFolder);
            for (const std::string& folder : {artistFolder, albumFolder}) {
                if (!folder.empty() && std::find(sources.folders.begin(), sources.folders.end(), folder) == sources.folders.end())
                    sources.folders.push_back(folder);
            }
            stamp += std::to_string(track.itemId) + '.' + std::to_string(track.lastWriteTime) + ';';
        }
        // Only "artist" files are looked for, in both the artist's and the albums' folders.
        findPictureFiles(c, sources, stamp, {"artist"});
        sources.stamp = md5Hex(stamp);
        return true;
    });
}
