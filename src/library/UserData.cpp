/*
 * Stores each user's own data in the "server" database: stars and ratings of tracks, albums and
 * artists, play counts, and playlists with their ordered tracks. A second store lives in memory
 * only: a now-playing list, guarded by a mutex. Reads and single writes go through execute and
 * query. These open a connection for one call, log any failure and swallow it. Playlist changes
 * run as a single transaction that first checks ownership. The object registers with UserManager,
 * so userRemoved clears the data of a user who is deleted.
 */
#include "library/UserData.h"

#include "config/DatabaseNames.h"
#include "core/Clock.h"
#include "core/LogManager.h"
#include "db/DatabaseManager.h"
#include "security/User.h"
#include "security/UserManager.h"

namespace {
constexpr const char* kCategory = "UserData";
// A now-playing entry expires once its `since` time is more than this many seconds in the past.
constexpr int64_t kNowPlayingSeconds = 3600;

// The text stored in the kind column; any kind other than album and artist is stored as "track".
const char* kindText(UserData::Kind kind) {
    switch (kind) {
        case UserData::Kind::kAlbum: return "album";
        case UserData::Kind::kArtist: return "artist";
        default: return "track";
    }
}

using Bind = std::function<void(sqlite3x::command&)>;

// Runs `sql` on "server"; false (logged) when it fails.
bool execute(const std::string& sql, const Bind& bind) {
    // Writes take the connection exclusively; if no connection is given, false is returned without
    // a log.
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return false;
    try {
        sqlite3x::command statement(*connection, sql);
        bind(statement);
        statement.executeNonQuery();
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not store a user's data [%s]", e.what());
        return false;
    }
}

// Reads rows of `sql` on "server" into `row`.
void query(const std::string& sql, const Bind& bind, const std::function<void(sqlite3x::reader&)>& row) {
    // A failure after some rows leaves those rows in the caller's result, because `row` has
    // already run for each of them.
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kShared);
    if (!connection) return;
    try {
        sqlite3x::command statement(*connection, sql, sqlite3x::command::Reuse::kYes);
        bind(statement);
        sqlite3x::reader reader = statement.executeReader();
        while (reader.read()) row(reader);
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not read a user's data [%s]", e.what());
    }
}

using I = long long;
}  // namespace

// Registration makes userRemoved run on user deletion; without a UserManager at construction, it
// never runs.
UserData::UserData() {
    if (UserManager* users = UserManager::instance()) users->addListener(this);
}

UserData::~UserData() {
    if (UserManager* users = UserManager::instance()) users->removeListener(this);
}

UserData::Mark UserData::mark(int64_t userId, Kind kind, int64_t id) {
    // Left as default-constructed when the user has no row for this entry.
    Mark mark;
    query("SELECT starred, rating FROM [marks] WHERE userId=?1 AND kind=?2 AND itemId=?3",
          [&](sqlite3x::command& q) { q.bind(1, I(userId)).bind(2, kindText(kind)).bind(3, I(id)); },
          [&](sqlite3x::reader& r) {
              mark.starred = r.getInt64(0);
              mark.rating = r.getInt64(1);
          });
    return mark;
}

bool UserData::star(int64_t userId, Kind kind, int64_t id, bool starred) {
    // The starred column holds the time of starring; 0 unstars. Starring again keeps the earliest
    // time (starred at 100 and again at 200 stays 100), and a new row starts with rating 0.
    const int64_t when = starred ? now() : 0;
    return execute("INSERT INTO [marks] (userId, kind, itemId, starred, rating) VALUES (?1, ?2, ?3, ?4, 0) "
                   "ON CONFLICT (userId, kind, itemId) DO UPDATE SET starred=CASE WHEN ?4=0 THEN 0 WHEN starred>0 "
                   "THEN starred ELSE ?4 END",
                   [&](sqlite3x::command& q) { q.bind(1, I(userId)).bind(2, kindText(kind)).bind(3, I(id)).bind(4, I(when)); });
}

// Only the rating changes on an existing row; a new row is unstarred. The value is stored as
// given, with no range check.
bool UserData::rate(int64_t userId, Kind kind, int64_t id, int64_t rating) {
    return execute("INSERT INTO [marks] (userId, kind, itemId, starred, rating) VALUES (?1, ?2, ?3, 0, ?4) "
                   "ON CONFLICT (userId, kind, itemId) DO UPDATE SET rating=?4",
                   [&](sqlite3x::command& q) { q.bind(1, I(userId)).bind(2, kindText(kind)).bind(3, I(id)).bind(4, I(rating)); });
}

// Pairs of (itemId, time starred), newest star first, ties by id.
std::vector<std::pair<int64_t, int64_t>> UserData::starred(int64_t userId, Kind kind) {
    std::vector<std::pair<int64_t, int64_t>> result;
    query("SELECT itemId, starred FROM [marks] WHERE userId=?1 AND kind=?2 AND starred>0 ORDER BY starred DESC, itemId",
          [&](sqlite3x::command& q) { q.bind(1, I(userId)).bind(2, kindText(kind)); },
          [&](sqlite3x::reader& r) { result.emplace_back(r.getInt64(0), r.getInt64(1)); });
    return result;
}

UserData::Plays UserData::plays(int64_t userId, int64_t trackId) {
    Plays plays;
    query("SELECT count, lastPlayed FROM [plays] WHERE userId=?1 AND trackId=?2",
          [&](sqlite3x::command& q) { q.bind(1, I(userId)).bind(2, I(trackId)); },
          [&](sqlite3x::reader& r) {
              plays.count = r.getInt64(0);
              plays.last = r.getInt64(1);
          });
    return plays;
}

// Each call adds one play. lastPlayed keeps the later of the stored and given times, so a late
// report does not move it back. albumId takes the latest value.
bool UserData::played(int64_t userId, int64_t trackId, int64_t albumId, int64_t when) {
    return execute("INSERT INTO [plays] (userId, trackId, albumId, count, lastPlayed) VALUES (?1, ?2, ?3, 1, ?4) "
                   "ON CONFLICT (userId, trackId) DO UPDATE SET count=count+1, albumId=?3, lastPlayed=max(lastPlayed, ?4)",
                   [&](sqlite3x::command& q) { q.bind(1, I(userId)).bind(2, I(trackId)).bind(3, I(albumId)).bind(4, I(when)); });
}

std::vector<UserData::PlayedTrack> UserData::playedTracks(int64_t userId, bool mostPlayed, int64_t limit, int64_t offset) {
    std::vector<PlayedTrack> result;
    // The ORDER BY text is built only from the two fixed choices; limit and offset are bound.
    query(std::string("SELECT trackId, count, lastPlayed FROM [plays] WHERE userId=?1 ORDER BY ") +
              (mostPlayed ? "count DESC, lastPlayed DESC" : "lastPlayed DESC") + " LIMIT ?2 OFFSET ?3",
          [&](sqlite3x::command& q) { q.bind(1, I(userId)).bind(2, I(limit)).bind(3, I(offset)); },
          [&](sqlite3x::reader& r) { result.push_back({r.getInt64(0), r.getInt64(1), r.getInt64(2)}); });
    return result;
}

void UserData::setNowPlaying(const NowPlaying& playing) {
    std::lock_guard<std::mutex> lock(nowMutex_);
    // Keyed by user and player, so each user has one entry per player and a new report replaces
    // the old one.
    now_[std::to_string(playing.userId) + "\n" + playing.player] = playing;
}

std::vector<UserData::NowPlaying> UserData::nowPlaying() {
    std::lock_guard<std::mutex> lock(nowMutex_);
    std::vector<NowPlaying> result;
    // Expired entries are dropped while listing. Started at 1000, an entry is kept at 4600 and
    // dropped at 4601, because 3601 > 3600.
    const int64_t time = now();
    for (auto entry = now_.begin(); entry != now_.end();) {
        if (time - entry->second.since > kNowPlayingSeconds) {
            entry = now_.erase(entry);
        } else {
            result.push_back(entry->second);
            ++entry;
        }
    }
    return result;
}

std::vector<int64_t> UserData::albumList(const User& user, const std::string& type, int64_t size, int64_t offset,
                                         const std::function<bool(int64_t)>& visible) {
    std::string sql;
    // "recent" and "frequent" group plays by album and skip plays stored with albumId 0. Any type
    // other than these and "highest" lists starred albums.
    if (type == "recent")
        sql = "SELECT albumId FROM [plays] WHERE userId=?1 AND albumId>0 GROUP BY albumId ORDER BY max(lastPlayed) DESC";
    else if (type == "frequent")
        sql = "SELECT albumId FROM [plays] WHERE userId=?1 AND albumId>0 GROUP BY albumId ORDER BY sum(count) DESC, max(lastPlayed) DESC";
    else if (type == "highest")
        sql = "SELECT itemId FROM [marks] WHERE userId=?1 AND kind='album' AND rating>0 ORDER BY rating DESC, itemId";
    else
        sql = "SELECT itemId FROM [marks] WHERE userId=?1 AND kind='album' AND starred>0 ORDER BY starred DESC, itemId";
    std::vector<int64_t> all, page;
    query(sql, [&](sqlite3x::command& q) { q.bind(1, I(user.dbId())); }, [&](sqlite3x::reader& r) { all.push_back(r.getInt64(0)); });
    // Paging runs after the visibility filter, so `offset` counts only visible albums. With all =
    // {5, 6, 7, 8}, 6 hidden, size 2 and offset 1: 5 is skipped, 6 is hidden, and the page is {7,
    // 8}. A size of 0 or less gives an empty page.
    int64_t skipped = 0;
    for (int64_t album : all) {
        if (static_cast<int64_t>(page.size()) >= size) break;
        if (!visible(album)) continue;
        if (skipped++ < offset) continue;
        page.push_back(album);
    }
    return page;
}

std::vector<UserData::Playlist> UserData::playlists(int64_t userId) {
    std::vector<Playlist> result;
    // Lists the user's own playlists and every public one, sorted by name regardless of case; the
    // track count comes from a subquery.
    query("SELECT p.playlistId, p.userId, p.name, p.comment, p.public, p.created, p.changed, "
          "(SELECT count(*) FROM [playlistTracks] t WHERE t.playlistId=p.playlistId) FROM [playlists] p "
          "WHERE p.userId=?1 OR p.public<>0 ORDER BY p.name COLLATE NOCASE, p.playlistId",
          [&](sqlite3x::command& q) { q.bind(1, I(userId)); },
          [&](sqlite3x::reader& r) {
              Playlist p;
              p.id = r.getInt64(0);
              p.owner = r.getInt64(1);
              p.name = r.getString(2);
              p.comment = r.getString(3);
              p.shared = r.getInt64(4) != 0;
              p.created = r.getInt64(5);
              p.changed = r.getInt64(6);
              p.trackCount = r.getInt64(7);
              result.push_back(std::move(p));
          });
    return result;
}

bool UserData::playlist(int64_t userId, int64_t playlistId, Playlist& playlist) {
    bool found = false;
    query("SELECT playlistId, userId, name, comment, public, created, changed FROM [playlists] "
          "WHERE playlistId=?1 AND (userId=?2 OR public<>0)",
          [&](sqlite3x::command& q) { q.bind(1, I(playlistId)).bind(2, I(userId)); },
          [&](sqlite3x::reader& r) {
              // Resets `playlist` first, so nothing from an earlier use stays behind; the tracks
              // are only read when the playlist is visible to this user.
              found = true;
              playlist = Playlist();
              playlist.id = r.getInt64(0);
              playlist.owner = r.getInt64(1);
              playlist.name = r.getString(2);
              playlist.comment = r.getString(3);
              playlist.shared = r.getInt64(4) != 0;
              playlist.created = r.getInt64(5);
              playlist.changed = r.getInt64(6);
          });
    if (!found) return false;
    query("SELECT trackId FROM [playlistTracks] WHERE playlistId=?1 ORDER BY position",
          [&](sqlite3x::command& q) { q.bind(1, I(playlistId)); },
          [&](sqlite3x::reader& r) { playlist.tracks.push_back(r.getInt64(0)); });
    playlist.trackCount = static_cast<int64_t>(playlist.tracks.size());
    return true;
}

namespace {
// Replaces every track row of a playlist with `tracks`, at positions 0 to n-1 in vector order;
// duplicates are kept. It runs on the caller's connection and so inside its transaction.
void writeTracks(sqlite3x::connection& c, int64_t playlistId, const std::vector<int64_t>& tracks) {
    sqlite3x::command remove(c, "DELETE FROM [playlistTracks] WHERE playlistId=?1");
    remove.bind(1, I(playlistId)).executeNonQuery();
    sqlite3x::command insert(c, "INSERT INTO [playlistTracks] (playlistId, position, trackId) VALUES (?1, ?2, ?3)");
    int64_t position = 0;
    for (int64_t track : tracks) {
        insert.bind(1, I(playlistId)).bind(2, I(position++)).bind(3, I(track));
        insert.executeNonQuery();
        // Reset after each row so the same statement can be bound again for the next track.
        insert.reset();
    }
}
}  // namespace

int64_t UserData::createPlaylist(int64_t userId, const std::string& name, const std::vector<int64_t>& tracks) {
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return 0;
    try {
        // The commit comes only after both the playlist row and its tracks are written; on failure
        // 0 is returned.
        sqlite3x::transaction transaction(*connection);
        sqlite3x::command insert(*connection,
                                 "INSERT INTO [playlists] (userId, name, comment, public, created, changed) "
                                 "VALUES (?1, ?2, '', 0, ?3, ?3)");
        insert.bind(1, I(userId)).bind(2, name).bind(3, I(now())).executeNonQuery();
        const int64_t id = connection->getInsertId();
        writeTracks(*connection, id, tracks);
        transaction.commit();
        return id;
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not store a playlist [%s]", e.what());
        return 0;
    }
}

bool UserData::updatePlaylist(int64_t userId, int64_t playlistId, const Change& change) {
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return false;
    try {
        sqlite3x::transaction transaction(*connection);
        sqlite3x::command owned(*connection, "SELECT count(*) FROM [playlists] WHERE playlistId=?1 AND userId=?2");
        // Only the owner may change a playlist; others get false even for a public one.
        if (owned.bind(1, I(playlistId)).bind(2, I(userId)).executeInt64() == 0) return false;
        // Each field takes its new value only when its set flag is bound as 1; `changed` is always
        // stamped. With only setName, the comment and public flag stay as they are.
        sqlite3x::command update(*connection,
                                 "UPDATE [playlists] SET name=CASE WHEN ?2 THEN ?3 ELSE name END, "
                                 "comment=CASE WHEN ?4 THEN ?5 ELSE comment END, public=CASE WHEN ?6 THEN ?7 ELSE public END, "
                                 "changed=?8 WHERE playlistId=?1");
        update.bind(1, I(playlistId)).bind(2, change.setName ? 1 : 0).bind(3, change.name);
        update.bind(4, change.setComment ? 1 : 0).bind(5, change.comment).bind(6, change.setShared ? 1 : 0);
        update.bind(7, change.shared ? 1 : 0).bind(8, I(now())).executeNonQuery();
        if (change.setTracks) writeTracks(*connection, playlistId, change.tracks);
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not change a playlist [%s]", e.what());
        return false;
    }
}

bool UserData::editTracks(int64_t userId, int64_t playlistId, const std::function<bool(std::vector<int64_t>&)>& edit) {
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return false;
    try {
        sqlite3x::transaction transaction(*connection);
        sqlite3x::command owned(*connection, "SELECT count(*) FROM [playlists] WHERE playlistId=?1 AND userId=?2");
        if (owned.bind(1, I(playlistId)).bind(2, I(userId)).executeInt64() == 0) return false;
        std::vector<int64_t> tracks;
        sqlite3x::command read(*connection, "SELECT trackId FROM [playlistTracks] WHERE playlistId=?1 ORDER BY position");
        read.bind(1, I(playlistId));
        sqlite3x::reader rows = read.executeReader();
        while (rows.read()) tracks.push_back(rows.getInt64(0));
        // The read statement is finished before the same connection deletes and inserts these
        // rows.
        rows.close();
        // When `edit` reports no change, true is returned and nothing is written or committed.
        if (!edit(tracks)) return true;
        writeTracks(*connection, playlistId, tracks);
        sqlite3x::command touch(*connection, "UPDATE [playlists] SET changed=?2 WHERE playlistId=?1");
        touch.bind(1, I(playlistId)).bind(2, I(now())).executeNonQuery();
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not change a playlist [%s]", e.what());
        return false;
    }
}

bool UserData::deletePlaylist(int64_t userId, int64_t playlistId) {
    ScopedConnection connection(DatabaseNames::kServer, ConnectionMode::kExclusive);
    if (!connection) return false;
    try {
        sqlite3x::transaction transaction(*connection);
        sqlite3x::command remove(*connection, "DELETE FROM [playlists] WHERE playlistId=?1 AND userId=?2");
        remove.bind(1, I(playlistId)).bind(2, I(userId)).executeNonQuery();
        // No deleted row means the playlist is missing or belongs to someone else.
        if (connection->getChanges() == 0) return false;
        // Passing an empty list only deletes the playlist's track rows.
        writeTracks(*connection, playlistId, {});
        transaction.commit();
        return true;
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not delete a playlist [%s]", e.what());
        return false;
    }
}

void UserData::userRemoved(const Event&, const User& user) {
    const int64_t id = user.dbId();
    auto bind = [id](sqlite3x::command& q) { q.bind(1, I(id)); };
    // Tracks go before playlists, because the subquery finds them through the user's [playlists]
    // rows. Each delete stands alone; a failed one is logged and the rest still run.
    execute("DELETE FROM [playlistTracks] WHERE playlistId IN (SELECT playlistId FROM [playlists] WHERE userId=?1)", bind);
    execute("DELETE FROM [playlists] WHERE userId=?1", bind);
    execute("DELETE FROM [marks] WHERE userId=?1", bind);
    execute("DELETE FROM [plays] WHERE userId=?1", bind);
    std::lock_guard<std::mutex> lock(nowMutex_);
    // The user's now-playing entries are dropped under the same mutex that setNowPlaying and
    // nowPlaying use.
    for (auto entry = now_.begin(); entry != now_.end();) entry = entry->second.userId == id ? now_.erase(entry) : std::next(entry);
}
