// The methods that list the library: folders as on disk, artists, albums and songs by their tags,
// lists, genres and search. Everything goes through the library's viewer, so a share the user may
// not use from the client's address shows nowhere.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "config/DatabaseNames.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "library/SortKeys.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "http/HttpServerRequest.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "subsonic/Call.h"
#include "library/UserData.h"

namespace subsonic {
namespace {

// Each library read below asks for at most this many rows, and the loops fetch page after page
// until the total is reached.
constexpr int64_t kPage = 500;  // the library's largest page

Library& library() { return *Library::instance(); }

// Gives " IN (3,7)" for shares 3 and 7. The ids are numbers, so they go into the SQL text
// directly. Every caller below returns early when the viewer sees no share, before this text is
// used.
std::string within(const Library::Viewer& viewer) {
    std::string list;
    for (int64_t id : viewer.shareIds) list += (list.empty() ? "" : ",") + std::to_string(id);
    return " IN (" + list + ")";
}

// Ids from the index database; `bind` binds the statement's parameters.
std::vector<int64_t> indexIds(const std::string& sql, const std::function<void(sqlite3x::command&)>& bind,
                              size_t stopAfter = SIZE_MAX) {
    std::vector<int64_t> ids;
    // When no connection to the index can be had, the result is empty, the same as when there are
    // no rows.
    ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kShared);
    if (!connection) return ids;
    sqlite3x::command query(*connection, sql);
    if (bind) bind(query);
    sqlite3x::reader reader = query.executeReader();
    while (ids.size() < stopAfter && reader.read()) ids.push_back(reader.getInt64(0));
    return ids;
}

// The index letter of a name: its first letter past an article, "#" for anything but A to Z.
std::string letterOf(const std::string& name, const std::vector<std::string>& articles) {
    const std::string key = sortkeys::sortKey(name, articles);
    // Only a key starting with a to z gets a letter, and that letter is upper-cased: the key
    // "beatles" gives "B". An empty key or any other first character gives "#".
    if (!key.empty() && key[0] >= 'a' && key[0] <= 'z') return std::string(1, static_cast<char>(key[0] - 'a' + 'A'));
    return "#";
}

std::string ignoredArticles() {
    std::string text;
    for (const std::string& article : library().articles()) {
        if (!text.empty()) text += ' ';
        // Stored folded; shown as people write them.
        std::string shown = article;
        // Only the first byte is raised, so "the" shows as "The"; the articles are joined with
        // single spaces.
        if (!shown.empty() && shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
        text += shown;
    }
    return text;
}

// Every entry of a folder, page after page.
bool wholeFolder(const Library::Viewer& viewer, int64_t share, int64_t folder, Library::FolderPage& whole) {
    // The first page also gives the total; only a failure of this first read makes the function
    // return false.
    Library::Paging paging{0, kPage};
    if (!library().folder(viewer, share, folder, paging, whole)) return false;
    // Each further request starts where the entries gathered so far end.
    while (static_cast<int64_t>(whole.folders.size() + whole.files.size()) < whole.total) {
        Library::FolderPage more;
        paging.offset = static_cast<int64_t>(whole.folders.size() + whole.files.size());
        // A failed page or an empty one ends the loop and keeps what was read, so a folder that
        // shrinks while it is read cannot make the loop spin.
        if (!library().folder(viewer, share, folder, paging, more) || (more.folders.empty() && more.files.empty())) break;
        whole.folders.insert(whole.folders.end(), more.folders.begin(), more.folders.end());
        whole.files.insert(whole.files.end(), more.files.begin(), more.files.end());
    }
    return true;
}

void folderChild(Element& e, const Library::Folder& folder, const std::string& parent) {
    e.text("id", Id::folder(folder.shareId, folder.id));
    if (!parent.empty()) e.text("parent", parent);
    // A folder's id is also its cover art id.
    e.boolean("isDir", true).text("title", folder.name).text("coverArt", Id::folder(folder.shareId, folder.id));
}

std::vector<Library::Artist> allArtists(const Library::Viewer& viewer) {
    std::vector<Library::Artist> all;
    Library::Paging paging{0, kPage};
    // The guard bounds the loop at 100000 pages even when the totals and the items disagree; an
    // empty page or reaching the total ends it sooner.
    for (int guard = 0; guard < 100000; ++guard) {
        Library::Page<Library::Artist> page = library().artists(viewer, "", paging);
        all.insert(all.end(), page.items.begin(), page.items.end());
        paging.offset += kPage;
        if (page.items.empty() || paging.offset >= page.total) break;
    }
    return all;
}

// Albums read through call.viewer; an id that viewer cannot see is skipped, so the list may come
// out shorter than ids.
void albumsOfIds(Call& call, Element& list, const std::vector<int64_t>& ids, bool id3) {
    for (int64_t id : ids) {
        Library::Album album;
        if (!library().album(call.viewer, id, album)) continue;
        if (id3) albumElement(call, list.item("album"), album);
        else albumDirectoryElement(call, list.item("album"), album);
    }
}

void songsOfIds(Call& call, Element& list, const char* name, const std::vector<int64_t>& ids,
                const Library::Viewer& viewer) {
    for (int64_t id : ids) {
        Library::Track track;
        // Tracks the given viewer cannot read are left out without an error.
        if (library().track(viewer, id, track)) songElement(call, list.item(name), track);
    }
}

// Keeps value within [low, high]; a size of 1000 with bounds 1 and 500 becomes 500.
int64_t bounded(int64_t value, int64_t low, int64_t high) { return std::clamp(value, low, high); }

}  // namespace

void ping(Call&) {}

void getLicense(Call& call) {
    // The license is always answered as valid, with an empty email and no expiry.
    call.answer.root().child("license").boolean("valid", true).text("email", "").text("licenseExpires", "");
}

void getOpenSubsonicExtensions(Call& call) {
    Element& root = call.answer.root();
    root.list("openSubsonicExtensions");
    // Each extension is answered with version 1, giving in JSON
    // {"name":"formPost","versions":[1]}.
    for (const char* name : {"apiKeyAuthentication", "formPost", "songLyrics", "transcodeOffset"})
        root.item("openSubsonicExtensions").text("name", name).numberItem("versions", 1);
}

void getUser(Call& call) {
    std::string name = call.text("username");
    if (name.empty()) name = call.user->name();
    // An empty username means the caller. Names are compared ignoring ASCII case, and only an
    // administrator may ask about another user.
    if (toLowerAscii(name) != toLowerAscii(call.user->name()) && !call.user->isRoleAdmin()) {
        call.notAuthorised("other users");
        return;
    }
    User user;
    UserManager* users = UserManager::instance();
    if (!users || !users->findUserByName(name, &user)) {
        call.notFound("User");
        return;
    }
    // The browser role takes away both download and streaming; the other roles are fixed answers.
    const bool mayStream = !user.isRoleBrowser();
    Element& e = call.answer.root().child("user");
    e.text("username", user.name()).boolean("scrobblingEnabled", true).boolean("adminRole", user.isRoleAdmin());
    e.boolean("settingsRole", false).boolean("downloadRole", mayStream).boolean("uploadRole", false);
    e.boolean("playlistRole", true).boolean("coverArtRole", true).boolean("commentRole", false);
    e.boolean("podcastRole", false).boolean("streamRole", mayStream).boolean("jukeboxRole", false);
    e.boolean("shareRole", false).boolean("videoConversionRole", false);
    e.list("folder");
    // The folders use the asked user's rights but the calling client's address.
    const Library::Viewer viewer = library().viewer(user, call.request.getRemoteAddress());
    for (int64_t share : viewer.shareIds) e.numberItem("folder", share);
}

void getMusicFolders(Call& call) {
    Element& folders = call.answer.root().child("musicFolders");
    folders.list("musicFolder");
    ShareManager* shares = ShareManager::instance();
    if (!shares) return;
    for (const Share& share : shares->getShares()) {
        // Only shares the call's viewer sees are listed, each with its database id as the folder
        // id.
        if (call.viewer.sees(share.dbId())) folders.item("musicFolder").number("id", share.dbId()).text("name", share.name());
    }
}

void getIndexes(Call& call) {
    Library::Viewer viewer;
    if (!call.narrowToMusicFolder(viewer)) return;
    const std::vector<std::string> articles = library().articles();
    Element& indexes = call.answer.root().child("indexes");
    int64_t lastModified = 0;
    if (ShareManager* shares = ShareManager::instance()) {
        for (const Share& share : shares->getShares())
            if (viewer.sees(share.dbId())) lastModified = std::max(lastModified, share.lastIndexedTime());
    }
    // lastModified is the newest index time among the visible shares, multiplied by 1000:
    // 1700000000 becomes 1700000000000. It stays 0 when no share is visible.
    indexes.number("lastModified", lastModified * 1000).text("ignoredArticles", ignoredArticles());
    // The folders at the top of each share, by letter; files lying there as children.
    std::map<std::string, std::vector<std::pair<std::string, Library::Folder>>> byLetter;
    std::vector<Library::Track> files;
    for (int64_t share : viewer.shareIds) {
        // The folders in one read, sorted here: paging through tens of thousands of them sorted
        // by the database cost seconds.
        const std::vector<Library::Folder> folders = library().topFolders(viewer, share);
        for (const Library::Folder& folder : folders) {
            std::string key = sortkeys::sortKey(folder.name, articles);
            // The same letter rule as letterOf, reusing the key that the sort below needs.
            const std::string letter = !key.empty() && key[0] >= 'a' && key[0] <= 'z' ? std::string(1, static_cast<char>(key[0] - 'a' + 'A')) : "#";
            byLetter[letter].emplace_back(std::move(key), folder);
        }
        // The files after them, in pages.
        Library::Paging paging{static_cast<int64_t>(folders.size()), kPage};
        for (int guard = 0; guard < 10000; ++guard) {
            Library::FolderPage page;
            // A failed read or a page with no files ends the walk of this share.
            if (!library().folder(viewer, share, 0, paging, page) || page.files.empty()) break;
            files.insert(files.end(), page.files.begin(), page.files.end());
            paging.offset += static_cast<int64_t>(page.files.size());
            if (paging.offset >= page.total) break;
        }
    }
    indexes.list("index");
    // The map orders the letters by byte, so "#" (0x23) comes before "A" (0x41).
    for (auto& [letter, folders] : byLetter) {
        // A stable sort on the sort key keeps folders with equal keys in the order they were read.
        std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        Element& index = indexes.item("index").text("name", letter);
        for (const auto& entry : folders)
            index.item("artist").text("id", Id::folder(entry.second.shareId, entry.second.id)).text("name", entry.second.name);
    }
    // Files lying at the tops of the shares come after all the indexes, as "child" entries.
    for (const Library::Track& track : files) songElement(call, indexes.item("child"), track);
}

void getMusicDirectory(Call& call) {
    std::string text;
    if (!call.require("id", text)) return;
    const Id id = Id::parse(text);
    // The directory is built apart from the answer, so a not-found return leaves no half-built
    // directory behind.
    Element directory("directory");
    if (id.kind == Id::Kind::kFolder) {
        Library::FolderPage page;
        if (!wholeFolder(call.viewer, id.share, id.number, page)) return call.notFound("Directory");
        directory.text("id", text);
        // The crumb before the last becomes the parent; with fewer than two crumbs no parent is
        // written.
        if (page.crumbs.size() >= 2) {
            const Library::Folder& parent = page.crumbs[page.crumbs.size() - 2];
            directory.text("parent", Id::folder(parent.shareId, parent.id));
        }
        std::string name = page.folder.name;
        // Folder number 0 is the top of a share, and it takes the share's name when the share can
        // be found.
        if (id.number == 0) {
            Share share;
            if (ShareManager* shares = ShareManager::instance(); shares && shares->findShareByDbId(id.share, &share))
                name = share.name();
        }
        directory.text("name", name);
        directory.list("child");
        // Subfolders name the asked id as their parent.
        for (const Library::Folder& folder : page.folders) folderChild(directory.item("child"), folder, text);
        for (const Library::Track& track : page.files) songElement(call, directory.item("child"), track);
    } else if (id.kind == Id::Kind::kAlbum) {
        Library::Album album;
        if (!library().album(call.viewer, id.number, album)) return call.notFound("Directory");
        directory.text("id", text).text("name", album.name);
        // An artistId of 0 means the album has no artist, so no parent is written.
        if (album.artistId) directory.text("parent", Id::artist(album.artistId));
        directory.list("child");
        for (const Library::Track& track : library().albumTracks(call.viewer, id.number))
            songElement(call, directory.item("child"), track);
    } else if (id.kind == Id::Kind::kArtist) {
        Library::Artist artist;
        if (!library().artist(call.viewer, id.number, artist)) return call.notFound("Directory");
        directory.text("id", text).text("name", artist.name);
        directory.list("child");
        Library::Paging paging{0, kPage};
        // The artist's albums are fetched page by page, with the guard bounding the loop at 1000
        // pages.
        for (int guard = 0; guard < 1000; ++guard) {
            auto page = library().albums(call.viewer, id.number, paging);
            for (const auto& album : page.items) albumDirectoryElement(call, directory.item("child"), album);
            paging.offset += kPage;
            if (page.items.empty() || paging.offset >= page.total) break;
        }
    } else {
        return call.notFound("Directory");
    }
    // Assigning over the new child replaces that empty "directory" element with the one built
    // above.
    call.answer.root().child("directory") = std::move(directory);
}

void getArtists(Call& call) {
    Library::Viewer viewer;
    if (!call.narrowToMusicFolder(viewer)) return;
    const std::vector<std::string> articles = library().articles();
    Element& artists = call.answer.root().child("artists");
    artists.text("ignoredArticles", ignoredArticles());
    artists.list("index");
    Element* index = nullptr;
    std::string current;
    // The library lists artists in sort order, so each letter's run is whole.
    for (const Library::Artist& artist : allArtists(viewer)) {
        const std::string letter = letterOf(artist.name, articles);
        if (!index || letter != current) {
            // A new index is opened whenever the letter changes from the last artist's letter.
            index = &artists.item("index").text("name", letter);
            current = letter;
        }
        artistElement(call, index->item("artist"), artist);
    }
}

void getArtist(Call& call) {
    std::string text;
    if (!call.require("id", text)) return;
    const Id id = Id::parse(text);
    Library::Artist artist;
    // An id of another kind and an artist this viewer cannot see both answer "not found".
    if (id.kind != Id::Kind::kArtist || !library().artist(call.viewer, id.number, artist)) return call.notFound("Artist");
    Element& e = call.answer.root().child("artist");
    artistElement(call, e, artist);
    e.list("album");
    Library::Paging paging{0, kPage};
    for (int guard = 0; guard < 1000; ++guard) {
        auto page = library().albums(call.viewer, id.number, paging);
        for (const auto& album : page.items) albumElement(call, e.item("album"), album);
        paging.offset += kPage;
        if (page.items.empty() || paging.offset >= page.total) break;
    }
}

void getAlbum(Call& call) {
    std::string text;
    if (!call.require("id", text)) return;
    const Id id = Id::parse(text);
    Library::Album album;
    if (id.kind != Id::Kind::kAlbum || !library().album(call.viewer, id.number, album)) return call.notFound("Album");
    const std::vector<Library::Track> tracks = library().albumTracks(call.viewer, id.number);
    int64_t duration = 0, created = 0;
    for (const auto& track : tracks) {
        duration += track.length;
        // created is the earliest positive added time among the tracks; it stays 0 when no track
        // has one.
        if (track.added > 0 && (created == 0 || track.added < created)) created = track.added;
    }
    // Totals from the tracks, which the album's own row does not sum up.
    Element e("album");
    e.text("id", Id::album(album.id)).text("name", album.name);
    if (!album.artist.empty()) e.text("artist", album.artist);
    if (album.artistId) e.text("artistId", Id::artist(album.artistId));
    e.text("coverArt", Id::album(album.id)).number("songCount", static_cast<int64_t>(tracks.size()));
    e.number("duration", duration).text("created", isoTime(created));
    if (album.year > 0) e.number("year", album.year);
    if (!album.genre.empty()) e.text("genre", album.genre);
    if (!album.artist.empty()) e.text("displayArtist", album.artist);
    e.boolean("isCompilation", album.compilation);
    e.list("song");
    for (const auto& track : tracks) songElement(call, e.item("song"), track);
    // The built album replaces the empty child added to the root, as in getMusicDirectory.
    call.answer.root().child("album") = std::move(e);
}

void getSong(Call& call) {
    std::string text;
    if (!call.require("id", text)) return;
    const Id id = Id::parse(text);
    Library::Track track;
    // Only a track id that the call's viewer can read is answered.
    if (id.kind != Id::Kind::kTrack || !library().track(call.viewer, id.number, track)) return call.notFound("Song");
    songElement(call, call.answer.root().child("song"), track);
}

namespace {
// The album ids of a list type, in order; false (and the answer failed) for a bad request.
bool albumListIds(Call& call, const Library::Viewer& viewer, std::vector<int64_t>& ids, bool& alphabetical) {
    std::string type;
    if (!call.require("type", type)) return false;
    // size defaults to 10 and is kept within 1..500; a negative offset counts as 0.
    const int64_t size = bounded(call.integer("size", 10), 1, 500);
    const int64_t offset = std::max<int64_t>(0, call.integer("offset", 0));
    const std::string in = within(viewer);
    alphabetical = false;
    // A viewer with no shares gets an empty list, which is not an error.
    if (viewer.shareIds.empty()) return true;
    // Per album, so that the planner walks the albums in the list's order and stops at the page's end.
    const std::string inShares = "EXISTS (SELECT 1 FROM [albumShares] s WHERE s.albumId=al.albumId AND s.shareId" + in + ")";
    // Binds size to ?first and offset to ?first+1; with first 1 these fill "LIMIT ?1 OFFSET ?2".
    auto page = [&](sqlite3x::command& q, int first) { q.bind(first, size).bind(first + 1, offset); };
    if (type == "alphabeticalByName") {
        // No ids are gathered here; albumList pages the library's own sorted albums instead.
        alphabetical = true;
        return true;
    }
    if (type == "random") {
        // Random album ids, each taken as the first album at or after it the viewer may see: no
        // sort of every album.
        const std::vector<int64_t> top = indexIds("SELECT max(albumId) FROM [albumShares]", nullptr);
        // With no albums, highest is 0 and no attempt is made.
        const int64_t highest = top.empty() ? 0 : top.front();
        const std::string sql = "SELECT albumId FROM [albumShares] WHERE albumId>=?1 AND shareId" + in + " ORDER BY albumId LIMIT 1";
        std::mt19937_64 random(std::random_device{}());
        std::set<int64_t> seen;
        // There are at most 8 × size attempts, and repeats are dropped, so fewer than size albums
        // may come back; offset plays no part here.
        for (int attempt = 0; attempt < size * 8 && highest > 0 && static_cast<int64_t>(ids.size()) < size; ++attempt) {
            // from runs from 1 to highest: with highest 10, random() % 10 gives 0..9, so from is
            // 1..10.
            const int64_t from = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(highest));
            for (int64_t id : indexIds(sql, [&](sqlite3x::command& q) { q.bind(1, from); }))
                if (seen.insert(id).second) ids.push_back(id);
        }
    } else if (type == "newest") {
        // Walks the tracks newest first and stops once the page is whole.
        ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kShared);
        if (connection) {
            sqlite3x::command query(*connection,
                                    "SELECT albumId FROM [tracks] WHERE shareId" + in + " AND albumId>0 ORDER BY added DESC");
            sqlite3x::reader reader = query.executeReader();
            std::set<int64_t> seen;
            while (static_cast<int64_t>(ids.size()) < size && reader.read()) {
                const int64_t album = reader.getInt64(0);
                // offset counts distinct albums: with offset 2 the first two albums met are
                // skipped, and reading stops once size ids are kept.
                if (seen.insert(album).second && static_cast<int64_t>(seen.size()) > offset) ids.push_back(album);
            }
        }
    } else if (type == "alphabeticalByArtist") {
        ids = indexIds("SELECT al.albumId FROM [albums] al LEFT JOIN [artists] ar ON ar.artistId=al.artistId WHERE " +
                           inShares + " ORDER BY ar.sortKey, al.year, al.sortKey LIMIT ?1 OFFSET ?2",
                       [&](sqlite3x::command& q) { page(q, 1); });
    } else if (type == "byYear") {
        const int64_t from = call.integer("fromYear", -1), to = call.integer("toYear", -1);
        // Both years are required.
        if (from < 0 || to < 0) {
            call.answer.fail(10, "Required parameter is missing: fromYear, toYear");
            return false;
        }
        // A reversed range still matches: fromYear 2000 and toYear 1990 give BETWEEN 1990 AND 2000
        // ORDER BY year DESC.
        ids = indexIds("SELECT al.albumId FROM [albums] al WHERE " + inShares +
                           " AND al.year BETWEEN ?3 AND ?4 ORDER BY al.year " + (from > to ? "DESC" : "ASC") +
                           ", al.sortKey LIMIT ?1 OFFSET ?2",
                       [&](sqlite3x::command& q) {
                           page(q, 1);
                           q.bind(3, std::min(from, to)).bind(4, std::max(from, to));
                       });
    } else if (type == "byGenre") {
        std::string genre;
        if (!call.require("genre", genre)) return false;
        // The genre matches without regard to case and is bound as a parameter.
        ids = indexIds("SELECT al.albumId FROM [albums] al WHERE " + inShares +
                           " AND al.genre=?3 COLLATE NOCASE ORDER BY al.sortKey LIMIT ?1 OFFSET ?2",
                       [&](sqlite3x::command& q) {
                           page(q, 1);
                           q.bind(3, genre);
                       });
    } else if (type == "recent" || type == "frequent" || type == "highest" || type == "starred") {
        // These lists come from the user's own data. The predicate keeps only albums this viewer
        // can read.
        ids = UserData::instance()->albumList(*call.user, type, size, offset,
                                             [&](int64_t album) { Library::Album a; return library().album(viewer, album, a); });
    } else {
        // An unknown type fails with error code 0.
        call.answer.fail(0, "Unknown list type: " + type);
        return false;
    }
    return true;
}

void albumList(Call& call, const char* element, bool id3) {
    Library::Viewer viewer;
    if (!call.narrowToMusicFolder(viewer)) return;
    std::vector<int64_t> ids;
    bool alphabetical = false;
    if (!albumListIds(call, viewer, ids, alphabetical)) return;
    Element& list = call.answer.root().child(element);
    list.list("album");
    if (alphabetical) {
        const int64_t size = bounded(call.integer("size", 10), 1, 500);
        const int64_t offset = std::max<int64_t>(0, call.integer("offset", 0));
        // The alphabetical list uses the same size and offset bounds as albumListIds, read
        // straight from the library.
        for (const auto& album : library().albums(viewer, 0, {offset, size}, false).items) {
            if (id3) albumElement(call, list.item("album"), album);
            else albumDirectoryElement(call, list.item("album"), album);
        }
        return;
    }
    // The narrowed viewer stands in for call.viewer while the albums are read, then the call's own
    // viewer is put back.
    const Library::Viewer saved = call.viewer;
    call.viewer = viewer;
    albumsOfIds(call, list, ids, id3);
    call.viewer = saved;
}
}  // namespace

void getAlbumList(Call& call) { albumList(call, "albumList", false); }
void getAlbumList2(Call& call) { albumList(call, "albumList2", true); }

void getRandomSongs(Call& call) {
    Library::Viewer viewer;
    if (!call.narrowToMusicFolder(viewer)) return;
    const int64_t size = bounded(call.integer("size", 10), 1, 500);
    const std::string genre = call.text("genre");
    const int64_t fromYear = call.integer("fromYear", 0), toYear = call.integer("toYear", 0);
    Element& list = call.answer.root().child("randomSongs");
    list.list("song");
    // With no visible share the answer holds an empty song list.
    if (viewer.shareIds.empty()) return;
    std::mt19937_64 random(std::random_device{}());
    std::vector<Library::Track> chosen;
    std::set<int64_t> seen;
    auto fits = [&](const Library::Track& t) {
        // A year of 0 or less means no bound on that side; the genre is compared ignoring ASCII
        // case.
        return (fromYear <= 0 || t.year >= fromYear) && (toYear <= 0 || t.year <= toYear) &&
               (genre.empty() || toLowerAscii(t.genre) == toLowerAscii(genre));
    };
    if (!genre.empty()) {
        // Random places in the genre's list.
        const int64_t total = library().genreTracks(viewer, genre, {0, 1}).total;
        for (int attempt = 0; attempt < size * 4 && total > 0 && static_cast<int64_t>(chosen.size()) < size; ++attempt) {
            // at runs from 0 to total − 1, a valid offset into the genre's tracks.
            const int64_t at = static_cast<int64_t>(random() % static_cast<uint64_t>(total));
            for (const auto& t : library().genreTracks(viewer, genre, {at, 1}).items)
                if (fits(t) && seen.insert(t.id).second) chosen.push_back(t);
        }
    } else {
        // Random track ids, each taken as the first track at or after it: no sort of the whole index.
        const std::vector<int64_t> top = indexIds("SELECT max(trackId) FROM [tracks]", nullptr);
        const int64_t highest = top.empty() ? 0 : top.front();
        const std::string sql = "SELECT trackId FROM [tracks] WHERE trackId>=?1 AND shareId" + within(viewer) +
                                " ORDER BY trackId LIMIT 1";
        for (int attempt = 0; attempt < size * 8 && highest > 0 && static_cast<int64_t>(chosen.size()) < size; ++attempt) {
            const int64_t from = 1 + static_cast<int64_t>(random() % static_cast<uint64_t>(highest));
            for (int64_t id : indexIds(sql, [&](sqlite3x::command& q) { q.bind(1, from); })) {
                Library::Track t;
                // An id is kept only when this viewer can read the track and it fits the filters;
                // rejected ids are not recorded as seen.
                if (seen.count(id) == 0 && library().track(viewer, id, t) && fits(t)) {
                    seen.insert(id);
                    chosen.push_back(t);
                }
            }
        }
    }
    for (const auto& t : chosen) songElement(call, list.item("song"), t);
}

void getSongsByGenre(Call& call) {
    std::string genre;
    if (!call.require("genre", genre)) return;
    Library::Viewer viewer;
    if (!call.narrowToMusicFolder(viewer)) return;
    // count defaults to 10 and is kept within 1..500; a negative offset counts as 0.
    const int64_t count = bounded(call.integer("count", 10), 1, 500);
    const int64_t offset = std::max<int64_t>(0, call.integer("offset", 0));
    Element& list = call.answer.root().child("songsByGenre");
    list.list("song");
    for (const auto& t : library().genreTracks(viewer, genre, {offset, count}).items) songElement(call, list.item("song"), t);
}

void getGenres(Call& call) {
    Element& genres = call.answer.root().child("genres");
    genres.list("genre");
    // A viewer with no shares gets an empty genre list, and no query runs.
    if (call.viewer.shareIds.empty()) return;
    std::map<std::string, int64_t> albums;
    {
        ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kShared);
        if (connection) {
            // Album counts per genre, counting only albums in a visible share; albums with an
            // empty genre are left out.
            sqlite3x::command query(*connection,
                                    "SELECT genre, count(*) FROM [albums] WHERE genre<>'' AND albumId IN "
                                    "(SELECT albumId FROM [albumShares] WHERE shareId" + within(call.viewer) + ") GROUP BY genre");
            sqlite3x::reader reader = query.executeReader();
            while (reader.read()) albums[reader.getString(0)] = reader.getInt64(1);
        }
    }
    Library::Paging paging{0, kPage};
    for (int guard = 0; guard < 1000; ++guard) {
        auto page = library().genres(call.viewer, paging);
        for (const auto& genre : page.items) {
            const auto found = albums.find(genre.name);
            // A genre with no matching album row gets albumCount 0. The name is the element's
            // text, in XML <genre ...>Rock</genre> and in JSON "value":"Rock".
            genres.item("genre").number("songCount", genre.tracks).number("albumCount", found == albums.end() ? 0 : found->second)
                .content(genre.name);
        }
        paging.offset += kPage;
        if (page.items.empty() || paging.offset >= page.total) break;
    }
}

namespace {
void search(Call& call, const char* element, bool id3) {
    Library::Viewer viewer;
    if (!call.narrowToMusicFolder(viewer)) return;
    std::string query = call.text("query");
    // Some apps send the empty query quoted.
    if (query == "\"\"" || query == "''") query.clear();
    // Each count is kept within 0..500, so 0 leaves that kind out; negative offsets count as 0.
    const int64_t artistCount = bounded(call.integer("artistCount", 20), 0, 500);
    const int64_t albumCount = bounded(call.integer("albumCount", 20), 0, 500);
    const int64_t songCount = bounded(call.integer("songCount", 20), 0, 500);
    const int64_t artistOffset = std::max<int64_t>(0, call.integer("artistOffset", 0));
    const int64_t albumOffset = std::max<int64_t>(0, call.integer("albumOffset", 0));
    const int64_t songOffset = std::max<int64_t>(0, call.integer("songOffset", 0));
    Element& result = call.answer.root().child(element);
    // All three lists are marked, so JSON shows each one even when empty.
    result.list("artist").list("album").list("song");
    const Library::Viewer saved = call.viewer;
    // The narrowed viewer serves the element builders; both returns below put the call's own
    // viewer back.
    call.viewer = viewer;
    if (query.empty()) {
        // Everything, paged: apps that keep a copy of the library fetch it this way.
        if (artistCount > 0 && !viewer.shareIds.empty()) {
            for (const auto& artist : library().artists(viewer, "", {artistOffset, artistCount}).items) {
                if (id3) artistElement(call, result.item("artist"), artist);
                else result.item("artist").text("id", Id::artist(artist.id)).text("name", artist.name);
            }
        }
        if (albumCount > 0 && !viewer.shareIds.empty()) {
            for (const auto& album : library().albums(viewer, 0, {albumOffset, albumCount}, false).items) {
                if (id3) albumElement(call, result.item("album"), album);
                else albumDirectoryElement(call, result.item("album"), album);
            }
        }
        if (songCount > 0 && !viewer.shareIds.empty()) {
            // Songs are paged by track id, then each is read through the viewer.
            const std::vector<int64_t> ids =
                indexIds("SELECT trackId FROM [tracks] WHERE shareId" + within(viewer) + " ORDER BY trackId LIMIT ?1 OFFSET ?2",
                         [&](sqlite3x::command& q) { q.bind(1, songCount).bind(2, songOffset); });
            songsOfIds(call, result, "song", ids, viewer);
        }
        call.viewer = saved;
        return;
    }
    auto run = [&](int64_t count, int64_t offset) { return library().search(viewer, query, count, offset); };
    // When all counts and all offsets agree, as with the defaults 20, 20, 20 at offset 0, one
    // search serves all three kinds.
    const bool same = artistCount == albumCount && albumCount == songCount && artistOffset == albumOffset &&
                      albumOffset == songOffset;
    Library::SearchResult shared;
    if (same && artistCount > 0) shared = run(artistCount, artistOffset);
    if (artistCount > 0) {
        const auto found = same ? shared.artists : run(artistCount, artistOffset).artists;
        for (const auto& artist : found) {
            if (id3) artistElement(call, result.item("artist"), artist);
            else result.item("artist").text("id", Id::artist(artist.id)).text("name", artist.name);
        }
    }
    if (albumCount > 0) {
        const auto found = same ? shared.albums : run(albumCount, albumOffset).albums;
        for (const auto& album : found) {
            if (id3) albumElement(call, result.item("album"), album);
            else albumDirectoryElement(call, result.item("album"), album);
        }
    }
    if (songCount > 0) {
        const auto found = same ? shared.tracks : run(songCount, songOffset).tracks;
        for (const auto& track : found) songElement(call, result.item("song"), track);
    }
    call.viewer = saved;
}
}  // namespace

void search2(Call& call) { search(call, "searchResult2", false); }
void search3(Call& call) { search(call, "searchResult3", true); }

void getScanStatus(Call& call) {
    // Only administrators may ask for the scan status.
    if (!call.user->isRoleAdmin()) return call.notAuthorised("the scan status");
    Indexer* indexer = Indexer::instance();
    // Scanning means any job is queued in the indexer.
    const bool scanning = indexer && !indexer->getQueuedJobs().empty();
    // The count covers every track in the index, not only the shares this viewer sees.
    const std::vector<int64_t> count = indexIds("SELECT count(*) FROM [tracks]", nullptr);
    call.answer.root().child("scanStatus").boolean("scanning", scanning).number("count", count.empty() ? 0 : count.front());
}

void startScan(Call& call) {
    if (!call.user->isRoleAdmin()) return call.notAuthorised("scanning");
    Indexer* indexer = Indexer::instance();
    ShareManager* shares = ShareManager::instance();
    if (indexer && shares) {
        // One index job is queued per share, every share included, and the answer is then the scan
        // status.
        for (const Share& share : shares->getShares()) {
            IndexJob job;
            job.shareId = share.dbId();
            indexer->queueJob(job);
        }
    }
    getScanStatus(call);
}

}  // namespace subsonic
