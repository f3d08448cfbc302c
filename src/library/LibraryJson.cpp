/*
 * Turns the library's lists and a viewer's playlists, stars and plays into JSON replies, each an
 * Answer of a status and a body. There are three entry points, and each dispatches on a question
 * name: answer reads library lists, userData reads a viewer's stored data, and change alters it.
 * Most Library calls take the Viewer, so only items of shares the viewer may use appear; the
 * played question asks for an administrator instead. Replies are appended to one small Json writer
 * that tracks where commas belong, and a refusal returns a fresh object from failure, dropping the
 * partly built text. Playlist places count the stored list, hidden tracks included, so the places
 * a page sends back for remove or move name stored entries.
 */
#include "library/LibraryJson.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "core/Clock.h"
#include "library/UserData.h"
#include "security/User.h"
#include "security/UserManager.h"

namespace libraryjson {
namespace {

// Builds one JSON object or array; keys are ours, values are escaped.
class Json {
public:
    // Writes a comma if a sibling came before, then the bracket; first_ is set so the first entry
    // inside the new container gets no comma.
    Json& open(char bracket) {
        comma();
        text_ += bracket;
        first_ = true;
        return *this;
    }
    // Sets first_ false, so whatever follows the closed container at the same level is preceded by
    // a comma.
    Json& close(char bracket) {
        text_ += bracket;
        first_ = false;
        return *this;
    }
    // The name is written as given, without escaping. For example, open('{'), key("id") and
    // value(1) give {"id":1, and the next key then gets a comma.
    Json& key(const char* name) {
        comma();
        text_ += '"';
        text_ += name;
        text_ += "\":";
        first_ = true;  // the value follows without a comma
        return *this;
    }
    // Escapes through quoted, so quotes, backslashes and control characters in a tag or path
    // cannot end the string early.
    Json& value(const std::string& text) {
        comma();
        text_ += quoted(text);
        return *this;
    }
    Json& value(int64_t number) {
        comma();
        text_ += std::to_string(number);
        return *this;
    }
    Json& value(bool flag) {
        comma();
        text_ += flag ? "true" : "false";
        return *this;
    }
    // Picks one of the value overloads by the value's type; bool, int64_t and std::string values
    // take this path.
    template <typename Value>
    Json& field(const char* name, const Value& v) {
        return key(name).value(v);
    }
    // Without this overload, a string literal or a const char* would convert to bool ahead of
    // std::string and print true.
    Json& field(const char* name, const char* v) { return key(name).value(std::string(v)); }
    // A plain int would be ambiguous between the int64_t and bool overloads of value, so it is
    // widened first.
    Json& field(const char* name, int v) { return key(name).value(static_cast<int64_t>(v)); }
    // Moves the text out and leaves the builder empty; call it once, after the outermost close.
    std::string take() { return std::move(text_); }

private:
    // Every writer calls this first: after an entry it puts a comma, while the first entry after
    // open or key goes without one.
    void comma() {
        if (!first_) text_ += ',';
        first_ = false;
    }
    std::string text_;
    bool first_ = true;
};

// Reads a whole decimal number. Empty, partly numeric or out-of-range text gives the fallback
// instead of throwing: "-3" gives -3, but "7 " and "12x" give the fallback because not every
// character was used.
int64_t integer(const Parameter& parameter, const char* name, int64_t fallback) {
    const std::string text = parameter(name);
    if (text.empty()) return fallback;
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used);
        return used == text.size() ? value : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

// No clamping happens here: page echoes the offset and limit clamped, while the Library receives
// them as given.
Library::Paging paging(const Parameter& parameter) {
    Library::Paging paging;
    paging.offset = integer(parameter, "offset", 0);
    paging.limit = integer(parameter, "limit", 100);
    return paging;
}

// Cuts at the last dot, so "a.b.flac" gives "a.b". A name with no dot, or whose only dot comes
// first (".hidden"), stays whole.
std::string withoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

using Extra = std::function<void(Json&)>;

// `extra` adds fields of the asking list (a place in a playlist, a play count).
void trackWith(Json& json, const Library::Track& t, const Extra& extra) {
    // An empty title tag falls back to the file name without its extension, so no track shows a
    // blank title. Extra fields go after the fixed ones and before the closing brace.
    json.open('{')
        .field("id", t.id)
        .field("share", t.shareId)
        .field("folder", t.folderId)
        .field("hash", t.hash)
        .field("name", t.name)
        .field("title", t.title.empty() ? withoutExtension(t.name) : t.title)
        .field("artist", t.artist)
        .field("album", t.album)
        .field("albumId", t.albumId)
        .field("artistId", t.artistId)
        .field("albumArtist", t.albumArtist)
        .field("composer", t.composer)
        .field("genre", t.genre)
        .field("year", t.year)
        .field("track", t.track)
        .field("disc", t.disc)
        .field("length", t.length)
        .field("lengthMs", t.lengthMs)
        .field("size", t.size)
        .field("codec", t.codec)
        .field("bitRate", t.bitRate)
        .field("sampleRate", t.sampleRate)
        .field("bitDepth", t.bitDepth)
        .field("channels", t.channels)
        .field("added", t.added);
    if (extra) extra(json);
    json.close('}');
}

// Writes only the counts of sub-folders and files; the path stays out of the reply.
void folder(Json& json, const Library::Folder& f) {
    json.open('{')
        .field("id", f.id)
        .field("share", f.shareId)
        .field("name", f.name)
        .field("folders", f.folders)
        .field("files", f.files)
        .close('}');
}

void artistWith(Json& json, const Library::Artist& a, const Extra& extra) {
    json.open('{').field("id", a.id).field("name", a.name).field("albums", a.albums).field("tracks", a.tracks);
    if (extra) extra(json);
    json.close('}');
}

void albumWith(Json& json, const Library::Album& a, const Extra& extra) {
    json.open('{')
        .field("id", a.id)
        .field("album", a.name)
        .field("artist", a.artist)
        .field("artistId", a.artistId)
        .field("compilation", a.compilation)
        .field("year", a.year)
        .field("genre", a.genre)
        .field("tracks", a.tracks);
    // discs and appearsOn are written only when non-zero or true, so an album without them carries
    // neither key.
    if (a.discs) json.field("discs", a.discs);
    if (a.appearsOn) json.field("appearsOn", true);
    if (extra) extra(json);
    json.close('}');
}

// These writers add no extra fields and have the shape that list and page expect for their
// entries.
void track(Json& json, const Library::Track& t) { trackWith(json, t, nullptr); }
void artist(Json& json, const Library::Artist& a) { artistWith(json, a, nullptr); }
void album(Json& json, const Library::Album& a) { albumWith(json, a, nullptr); }

// Writes "name":[...] with each entry passed through `write`; an empty vector gives [].
template <typename Entry, typename Write>
void list(Json& json, const char* name, const std::vector<Entry>& entries, Write write) {
    json.key(name).open('[');
    for (const Entry& entry : entries) write(json, entry);
    json.close(']');
}

template <typename Entry, typename Write>
void page(Json& json, int64_t total, const Library::Paging& asked, const std::vector<Entry>& entries, Write write) {
    // The echoed offset is at least 0 and the limit lies between 1 and 500: limit=0 reports 1,
    // limit=2000 reports 500 and offset=-5 reports 0. total comes from the Library, not from
    // entries.size().
    json.field("total", total).field("offset", std::max<int64_t>(0, asked.offset));
    json.field("limit", std::min<int64_t>(500, std::max<int64_t>(1, asked.limit)));
    list(json, "items", entries, write);
}

Answer failure(int status, const char* code, const char* message) {
    // Starts a new writer, so anything already put into the caller's Json is not part of the
    // reply.
    Json json;
    json.open('{').field("error", code).field("message", message).field("status", status).close('}');
    return {status, json.take()};
}

// Ids joined by ","; false when one is not a positive whole number.
bool idList(const std::string& text, std::vector<int64_t>& ids) {
    // Each part must be 1 to 15 digits, which keeps stoll within int64_t, and above zero. "3,8"
    // gives 3 and 8, while "3,,8", ",3" and "3,0" fail. A trailing comma yields no empty part, so
    // "3," gives 3. Ids are appended to `ids`, so callers pass an empty vector.
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part.empty() || part.size() > 15 || part.find_first_not_of("0123456789") != std::string::npos) return false;
        const int64_t id = std::stoll(part);
        if (id <= 0) return false;
        ids.push_back(id);
    }
    return !ids.empty();
}

std::string ownerName(int64_t userId) {
    User user;
    UserManager* users = UserManager::instance();
    // Gives an empty name when there is no user manager or no user with that dbId.
    return users && users->findUserByDbId(userId, &user) ? user.name() : std::string();
}

// The tracks of a playlist the viewer may see, each with its place in the stored list (which
// counts the ones hidden from this viewer too, so removing by place never hits another track).
std::vector<std::pair<int64_t, Library::Track>> playlistTracks(const Library& library, const Library::Viewer& viewer,
                                                                const UserData::Playlist& playlist) {
    std::vector<std::pair<int64_t, Library::Track>> tracks;
    for (size_t i = 0; i < playlist.tracks.size(); ++i) {
        Library::Track t;
        // For example, stored [7, 8, 9] with 8 in a share hidden from the viewer gives positions 0
        // and 2.
        if (library.track(viewer, playlist.tracks[i], t)) tracks.emplace_back(static_cast<int64_t>(i), std::move(t));
    }
    return tracks;
}

void playlistSummary(Json& json, const Library::Viewer& viewer, const UserData::Playlist& p, int64_t tracks, int64_t length) {
    // tracks and length come from the caller and cover only the tracks this viewer sees; "own"
    // compares the owner with the viewer's dbId.
    json.open('{')
        .field("id", p.id)
        .field("name", p.name)
        .field("comment", p.comment)
        .field("owner", ownerName(p.owner))
        .field("own", p.owner == viewer.userId)
        .field("public", p.shared)
        .field("tracks", tracks)
        .field("length", length)
        .field("created", p.created)
        .field("changed", p.changed)
        .close('}');
}

// One playlist with its visible tracks, or 404 when the viewer may not see it.
Answer playlistAnswer(const Library& library, const Library::Viewer& viewer, int64_t id) {
    UserData::Playlist p;
    if (!UserData::instance()->playlist(viewer.userId, id, p)) return failure(404, "not-found", "There is no such playlist.");
    const auto tracks = playlistTracks(library, viewer, p);
    // length sums only the visible tracks, so it matches the track count given in the summary.
    int64_t length = 0;
    for (const auto& entry : tracks) length += entry.second.length;
    Json json;
    // The reply has the shape {"playlist":{summary},"items":[tracks, each with its position]}.
    json.open('{').key("playlist");
    playlistSummary(json, viewer, p, static_cast<int64_t>(tracks.size()), length);
    json.key("items").open('[');
    // The init-capture copies the structured binding, which a lambda cannot capture directly
    // before C++20.
    for (const auto& [position, t] : tracks) trackWith(json, t, [position = position](Json& j) { j.field("position", position); });
    json.close(']');
    return {200, json.close('}').take()};
}

}  // namespace

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// Each branch appends to the object opened here, and the shared close at the end answers 200. A
// refusal returns failure's own object instead, and the text gathered so far is dropped.
Answer answer(const Library& library, const Library::Viewer& viewer, const std::string& what, const Parameter& parameter) {
    Json json;
    json.open('{');
    if (what == "artists") {
        const Library::Paging asked = paging(parameter);
        const std::string letter = parameter("letter");
        // Allows no letter, "#", or a single byte that isalpha accepts. Lower case passes the
        // check too, and anything longer than one byte fails.
        if (!letter.empty() && letter != "#" && !(letter.size() == 1 && std::isalpha(static_cast<unsigned char>(letter[0]))))
            return failure(400, "bad-request", "The parameter \"letter\" must be A to Z or #.");
        const auto found = library.artists(viewer, letter, asked);
        // The letter index comes first and covers all of the viewer's artists, whatever letter was
        // asked.
        json.key("letters").open('[');
        for (const std::string& l : library.artistLetters(viewer)) json.value(l);
        json.close(']');
        page(json, found.total, asked, found.items, artist);
    } else if (what == "albums") {
        const Library::Paging asked = paging(parameter);
        int64_t artistId = integer(parameter, "artistId", 0);
        const std::string name = parameter("artist");
        // An artistId takes precedence, and a name is looked up only when no id was given.
        // findArtist takes no viewer, so visibility is checked next through artist.
        if (artistId == 0 && !name.empty()) artistId = library.findArtist(name);
        Library::Artist found;
        // byArtist stays true for a name that matched nothing (artistId 0), so that name answers
        // an empty page instead of listing every album.
        const bool byArtist = artistId != 0 || !name.empty();
        if (byArtist) {
            if (artistId == 0 || !library.artist(viewer, artistId, found)) {
                // The asked name is echoed with artistId 0, and the reply is still 200.
                json.field("artist", name).field("artistId", 0);
                page(json, 0, asked, std::vector<Library::Album>(), album);
                return {200, json.close('}').take()};
            }
            json.field("artist", found.name).field("artistId", found.id);
        }
        // Here artistId 0 means no artist was named, so the Library lists all albums the viewer
        // sees.
        const auto albums = library.albums(viewer, artistId, asked);
        page(json, albums.total, asked, albums.items, album);
    } else if (what == "album") {
        int64_t albumId = integer(parameter, "id", 0);
        // The older artist and album texts are used only when no id was given.
        if (albumId == 0) albumId = library.findAlbum(viewer, parameter("artist"), parameter("album"));
        Library::Album found;
        if (albumId == 0 || !library.album(viewer, albumId, found)) {
            // An album the viewer may not see answers as an empty one, as a list would.
            json.field("total", 0).field("offset", 0).field("limit", 500).key("items").open('[').close(']');
            return {200, json.close('}').take()};
        }
        json.key("album");
        album(json, found);
        const auto tracks = library.albumTracks(viewer, albumId);
        // All tracks come in one page; {0, 500} only sets the echoed offset and limit, whatever
        // the track count.
        page(json, static_cast<int64_t>(tracks.size()), {0, 500}, tracks, track);
    } else if (what == "genre" || what == "year") {
        const Library::Paging asked = paging(parameter);
        const auto found = what == "genre" ? library.genreTracks(viewer, parameter("genre"), asked)
                                           : library.yearTracks(viewer, integer(parameter, "year", 0), asked);
        page(json, found.total, asked, found.items, track);
    } else if (what == "genres" || what == "years") {
        const Library::Paging asked = paging(parameter);
        const bool genres = what == "genres";
        const auto found = genres ? library.genres(viewer, asked) : library.years(viewer, asked);
        // Count keeps a year as text, which atoll turns back into a number; only genres carry an
        // album count.
        page(json, found.total, asked, found.items, [&](Json& j, const Library::Count& count) {
            j.open('{');
            if (genres) j.field("name", count.name);
            else j.field("year", static_cast<int64_t>(std::atoll(count.name.c_str())));
            j.field("tracks", count.tracks);
            if (genres) j.field("albums", count.albums);
            j.close('}');
        });
    } else if (what == "revision") {
        // Changes whenever the library does: the pages ask for it to know when to show lists again.
        json.field("revision", static_cast<int64_t>(library.revision()));
    } else if (what == "recent") {
        // The limit defaults to 20 and is passed unclamped, and this reply carries no total.
        list(json, "items", library.recent(viewer, integer(parameter, "limit", 20)), track);
    } else if (what == "folder") {
        const Library::Paging asked = paging(parameter);
        Library::FolderPage found;
        // A missing share gives -1 and a missing id gives 0, the share's top folder. A folder the
        // viewer may not see answers 404, unlike the album branch, which answers an empty list.
        if (!library.folder(viewer, integer(parameter, "share", -1), integer(parameter, "id", 0), asked, found))
            return failure(404, "not-found", "There is no such folder.");
        json.key("folder")
            .open('{')
            .field("id", found.folder.id)
            .field("name", found.folder.name)
            .field("folders", found.folder.folders)
            .field("files", found.folder.files)
            .field("size", found.size)
            .close('}');
        // Crumbs carry only an id and a name.
        list(json, "crumbs", found.crumbs, [](Json& j, const Library::Folder& f) {
            j.open('{').field("id", f.id).field("name", f.name).close('}');
        });
        json.field("total", found.total).field("offset", std::max<int64_t>(0, asked.offset));
        json.field("limit", std::min<int64_t>(500, std::max<int64_t>(1, asked.limit)));
        // Folders and files share one items array, folders first, and folderCount says where the
        // files begin. For example, folderCount 3 means items 0 to 2 are folders and the rest are
        // tracks.
        json.key("items").open('[');
        for (const auto& f : found.folders) folder(json, f);
        for (const auto& t : found.files) track(json, t);
        json.close(']');
        json.field("folderCount", static_cast<int64_t>(found.folders.size()));
    } else if (what == "search") {
        // The limit defaults to 10, and the limit and offset apply to each of the four groups.
        const auto found = library.search(viewer, parameter("q"), integer(parameter, "limit", 10), integer(parameter, "offset", 0));
        list(json, "artists", found.artists, artist);
        list(json, "albums", found.albums, album);
        list(json, "tracks", found.tracks, track);
        list(json, "folders", found.folders, folder);
    } else if (what == "played") {
        // What a session last played, by its stream hash: for administrators, in any share.
        Library::Track found;
        // The administrator check comes before the lookup, so other viewers get 403 even for an
        // unknown hash; trackByHash looks in every share.
        if (!viewer.administrator) return failure(403, "forbidden", "Only administrators may see this.");
        if (!library.trackByHash(parameter("hash"), found)) return failure(404, "not-found", "There is no such file.");
        json.key("track");
        track(json, found);
    } else if (what == "pictureSources") {
        const std::string kind = parameter("kind");
        const int64_t id = integer(parameter, "id", 0);
        Library::PictureSources sources;
        bool found = false;
        // Only the folder kind reads share; the other kinds go by id alone.
        if (kind == "album") found = library.albumPictureSources(viewer, id, sources);
        else if (kind == "artist") found = library.artistPictureSources(viewer, id, sources);
        else if (kind == "track") found = library.trackPictureSources(viewer, id, sources);
        else if (kind == "folder") found = library.folderPictureSources(viewer, integer(parameter, "share", -1), id, sources);
        else return failure(400, "bad-request", "Name an album, an artist, a track or a folder.");
        if (!found) return failure(404, "not-found", "There is no such item.");
        // Paths are written as plain strings in the order the Library gives them.
        list(json, "tracks", sources.tracks, [](Json& j, const std::string& path) { j.value(path); });
        list(json, "folders", sources.folders, [](Json& j, const std::string& path) { j.value(path); });
        list(json, "pictureFiles", sources.pictureFiles, [](Json& j, const std::string& path) { j.value(path); });
        json.field("stamp", sources.stamp);
    } else {
        return failure(400, "bad-request", "Unknown question.");
    }
    return {200, json.close('}').take()};
}

namespace {

// The limit is counted in bytes of the trimmed name.
constexpr size_t kMaxPlaylistName = 200;
constexpr size_t kMaxPlaylistTracks = 10000;

// The playlist named by "id" that the viewer owns: 0 with `refused` set when there is none the
// viewer may see (404) or it is another user's public one (403).
int64_t ownPlaylist(const Library::Viewer& viewer, const Parameter& parameter, UserData::Playlist& p, Answer& refused) {
    // A missing, zero or negative id answers 404 without asking the store. A playlist the viewer
    // can read but does not own answers 403.
    const int64_t id = integer(parameter, "id", 0);
    if (id <= 0 || !UserData::instance()->playlist(viewer.userId, id, p)) {
        refused = failure(404, "not-found", "There is no such playlist.");
        return 0;
    }
    if (p.owner != viewer.userId) {
        refused = failure(403, "forbidden", "Only its owner may change a playlist.");
        return 0;
    }
    return id;
}

// All or nothing: one malformed, unknown or hidden id rejects the whole list, and empty text
// already fails in idList.
bool visibleTracks(const Library& library, const Library::Viewer& viewer, const std::string& text, std::vector<int64_t>& ids) {
    if (!idList(text, ids)) return false;
    Library::Track t;
    for (int64_t id : ids)
        if (!library.track(viewer, id, t)) return false;
    return true;
}

// Strips spaces, tabs, returns and newlines at both ends. Text made only of these gives an empty
// string, which callers reject as a name.
std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// For any other text, kind is left unchanged and the function returns false.
bool markKind(const std::string& text, UserData::Kind& kind) {
    if (text == "track") kind = UserData::Kind::kTrack;
    else if (text == "album") kind = UserData::Kind::kAlbum;
    else if (text == "artist") kind = UserData::Kind::kArtist;
    else return false;
    return true;
}

}  // namespace

Answer userData(const Library& library, const Library::Viewer& viewer, const std::string& what, const Parameter& parameter) {
    UserData* data = UserData::instance();
    // userId 0 leaves nowhere to keep playlists or stars; both that case and a missing store
    // answer 503.
    if (!data || viewer.userId == 0) return failure(503, "unavailable", "Playlists and favourites are not available.");
    Json json;
    json.open('{');
    if (what == "playlists") {
        // With an id, the reply is the one playlist with its tracks, as playlistAnswer gives it.
        if (!parameter("id").empty()) return playlistAnswer(library, viewer, integer(parameter, "id", 0));
        json.key("items").open('[');
        for (const UserData::Playlist& listed : data->playlists(viewer.userId)) {
            UserData::Playlist p;
            // Each listed playlist is read again by id, and one that no longer reads is skipped
            // instead of failing the whole list.
            if (!data->playlist(viewer.userId, listed.id, p)) continue;
            int64_t length = 0, count = 0;
            // Counts and lengths cover only the tracks the viewer may see now, so two viewers can
            // get different totals for one playlist.
            for (const auto& entry : playlistTracks(library, viewer, p)) {
                length += entry.second.length;
                ++count;
            }
            playlistSummary(json, viewer, p, count, length);
        }
        json.close(']');
    } else if (what == "favourites") {
        // Only ids=1 selects the short form; any other value gives full objects.
        const bool idsOnly = parameter("ids") == "1";
        const auto starred = [&](UserData::Kind kind) { return data->starred(viewer.userId, kind); };
        if (idsOnly) {
            // Only for marking stars on lists the viewer already sees: nothing here names an item.
            for (const auto& [name, kind] : {std::pair<const char*, UserData::Kind>{"artists", UserData::Kind::kArtist},
                                             {"albums", UserData::Kind::kAlbum}, {"tracks", UserData::Kind::kTrack}}) {
                json.key(name).open('[');
                // entry.first is the item's id, and no visibility filter is applied in this form.
                for (const auto& entry : starred(kind)) json.value(entry.first);
                json.close(']');
            }
        } else {
            json.key("artists").open('[');
            // In the full form, each starred item is looked up through the Library and left out
            // when the viewer may not see it; its star time goes in "starred".
            for (const auto& [id, when] : starred(UserData::Kind::kArtist)) {
                Library::Artist a;
                if (library.artist(viewer, id, a)) artistWith(json, a, [when = when](Json& j) { j.field("starred", when); });
            }
            json.close(']').key("albums").open('[');
            for (const auto& [id, when] : starred(UserData::Kind::kAlbum)) {
                Library::Album a;
                if (library.album(viewer, id, a)) albumWith(json, a, [when = when](Json& j) { j.field("starred", when); });
            }
            json.close(']').key("tracks").open('[');
            for (const auto& [id, when] : starred(UserData::Kind::kTrack)) {
                Library::Track t;
                if (library.track(viewer, id, t)) trackWith(json, t, [when = when](Json& j) { j.field("starred", when); });
            }
            json.close(']');
        }
    } else if (what == "plays") {
        const std::string order = parameter("order");
        if (order != "recent" && order != "most") return failure(400, "bad-request", "The order must be recent or most.");
        // Clamped to 1..100, so limit=0 gives 1 and limit=500 gives 100.
        const int64_t limit = std::min<int64_t>(100, std::max<int64_t>(1, integer(parameter, "limit", 20)));
        json.key("items").open('[');
        // Tracks of shares the viewer may not use now are passed over; a bounded number of pages.
        int64_t shown = 0, offset = 0;
        // Reads at most 10 store pages of `limit` entries each. With limit 20, a first page of 20
        // with 5 hidden shows 15; the second page, at offset 20, fills the last 5, and the loop
        // ends.
        for (int pages = 0; pages < 10 && shown < limit; ++pages) {
            const auto played = data->playedTracks(viewer.userId, order == "most", limit, offset);
            for (const UserData::PlayedTrack& entry : played) {
                Library::Track t;
                // Once the limit is reached, the rest of the page is skipped without being
                // written.
                if (shown >= limit || !library.track(viewer, entry.trackId, t)) continue;
                trackWith(json, t, [&entry](Json& j) { j.field("plays", entry.count).field("lastPlayed", entry.last); });
                ++shown;
            }
            // A page shorter than the limit means the store has no more plays.
            if (static_cast<int64_t>(played.size()) < limit) break;
            offset += limit;
        }
        json.close(']');
    } else {
        return failure(400, "bad-request", "Unknown question.");
    }
    return {200, json.close('}').take()};
}

Answer change(const Library& library, const Library::Viewer& viewer, const std::string& what, const Parameter& parameter) {
    UserData* data = UserData::instance();
    if (!data || viewer.userId == 0) return failure(503, "unavailable", "Playlists and favourites are not available.");
    if (what == "createPlaylist") {
        // Accepts 1 to 200 bytes after trimming; a name of only whitespace fails.
        const std::string name = trimmed(parameter("name"));
        if (name.empty() || name.size() > kMaxPlaylistName) return failure(400, "bad-name", "A playlist needs a name of at most 200 characters.");
        std::vector<int64_t> tracks;
        // Tracks are optional, but when given, every id must be visible to the viewer.
        if (!parameter("tracks").empty() && !visibleTracks(library, viewer, parameter("tracks"), tracks))
            return failure(404, "not-found", "There is no such track.");
        const int64_t id = data->createPlaylist(viewer.userId, name, tracks);
        // The store returns 0 when it could not create the playlist.
        if (id == 0) return failure(500, "not-saved", "The playlist could not be stored.");
        return playlistAnswer(library, viewer, id);
    }
    if (what == "changePlaylist") {
        UserData::Playlist p;
        Answer refused;
        const int64_t id = ownPlaylist(viewer, parameter, p, refused);
        if (id == 0) return refused;
        const std::string action = parameter("action");
        // Rename goes through updatePlaylist and skips the track checks below.
        if (action == "rename") {
            UserData::Change rename;
            rename.setName = true;
            rename.name = trimmed(parameter("name"));
            if (rename.name.empty() || rename.name.size() > kMaxPlaylistName)
                return failure(400, "bad-name", "A playlist needs a name of at most 200 characters.");
            if (!data->updatePlaylist(viewer.userId, id, rename)) return failure(500, "not-saved", "The playlist could not be changed.");
            return playlistAnswer(library, viewer, id);
        }
        std::vector<int64_t> added;
        // The tracks to add are checked before the action name, so an add with a bad list answers
        // 404.
        if (action == "add" && !visibleTracks(library, viewer, parameter("tracks"), added))
            return failure(404, "not-found", "There is no such track.");
        // A missing position or to reads as -1, which the range checks below turn into a 409
        // answer.
        const int64_t position = integer(parameter, "position", -1), to = integer(parameter, "to", -1);
        if (action != "add" && action != "remove" && action != "move") return failure(400, "bad-request", "Unknown action.");
        // Places count the stored entries, hidden ones too: the page got them from the list it shows.
        bool fits = true;
        // The callback edits the stored list and returns fits. stored is the store's own result
        // and is checked first, so a failed write answers 500 even when fits is false.
        const bool stored = data->editTracks(viewer.userId, id, [&](std::vector<int64_t>& tracks) {
            const int64_t size = static_cast<int64_t>(tracks.size());
            if (action == "add") {
                // The cap counts the stored list plus the additions: 9990 stored plus 20 added
                // exceeds 10000, so none are added.
                fits = tracks.size() + added.size() <= kMaxPlaylistTracks;
                if (fits) tracks.insert(tracks.end(), added.begin(), added.end());
            } else if (action == "remove") {
                // A place outside the stored list means the page showed a list that has since
                // changed.
                fits = position >= 0 && position < size;
                if (fits) tracks.erase(tracks.begin() + position);
            } else {
                // to indexes the list after removal. For [a,b,c,d], moving position 0 to 2 erases
                // a and inserts it at 2, giving [b,c,a,d]; to = size - 1 puts the track at the
                // end.
                fits = position >= 0 && position < size && to >= 0 && to < size;
                if (fits) {
                    const int64_t moved = tracks[position];
                    tracks.erase(tracks.begin() + position);
                    tracks.insert(tracks.begin() + to, moved);
                }
            }
            return fits;
        });
        if (!stored) return failure(500, "not-saved", "The playlist could not be changed.");
        // An add past the cap answers 400, while a remove or move with a place outside the list
        // answers 409 and asks the page to look at the playlist again.
        if (!fits) {
            return action == "add" ? failure(400, "too-long", "A playlist holds at most 10000 tracks.")
                                   : failure(409, "stale", "The playlist changed meanwhile; look at it again.");
        }
        return playlistAnswer(library, viewer, id);
    }
    Json json;
    json.open('{');
    if (what == "deletePlaylist") {
        UserData::Playlist p;
        Answer refused;
        const int64_t id = ownPlaylist(viewer, parameter, p, refused);
        if (id == 0) return refused;
        // Deleting needs the same ownership as any other change.
        if (!data->deletePlaylist(viewer.userId, id)) return failure(500, "not-saved", "The playlist could not be deleted.");
        json.field("ok", true);
    } else if (what == "star") {
        UserData::Kind kind;
        if (!markKind(parameter("kind"), kind)) return failure(400, "bad-request", "Name a track, an album or an artist.");
        const int64_t id = integer(parameter, "id", 0);
        // Starring needs the item to be visible to the viewer now, checked through the lookup for
        // its kind.
        bool visible = false;
        if (kind == UserData::Kind::kTrack) {
            Library::Track t;
            visible = library.track(viewer, id, t);
        } else if (kind == UserData::Kind::kAlbum) {
            Library::Album a;
            visible = library.album(viewer, id, a);
        } else {
            Library::Artist a;
            visible = library.artist(viewer, id, a);
        }
        if (!visible) return failure(404, "not-found", "There is no such item.");
        // Anything but "false", including a missing parameter, stars the item.
        const bool starred = parameter("starred") != "false";
        if (!data->star(viewer.userId, kind, id, starred)) return failure(500, "not-saved", "The star could not be stored.");
        json.field("ok", true).field("starred", starred);
    } else if (what == "play") {
        Library::Track t;
        if (!library.track(viewer, integer(parameter, "trackId", 0), t)) return failure(404, "not-found", "There is no such track.");
        // Records the stable track id with its album and the current time.
        if (!data->played(viewer.userId, t.id, t.albumId, now())) return failure(500, "not-saved", "The play could not be stored.");
        json.field("ok", true);
    } else {
        return failure(400, "bad-request", "Unknown change.");
    }
    return {200, json.close('}').take()};
}

}  // namespace libraryjson
