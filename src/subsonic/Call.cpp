/*
 * Serves as the shared helper layer for Subsonic API handlers. It parses prefixed text ids, reads
 * and validates query parameters from the HTTP request, narrows the caller's library viewer to one
 * music folder, and fills response elements for songs, albums and artists, including the current
 * user's stars, ratings and plays. A Call caches share root paths in sharePaths_ so repeated song
 * elements look each share up only once. findMethod, isPublicMethod and versionAccepted let the
 * dispatcher pick a handler and screen the client's protocol version before a handler runs.
 */
#include "subsonic/Call.h"

#include <cstdio>
#include <ctime>
#include <map>

#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "media/ShareManager.h"
#include "security/User.h"
#include "site/Site.h"
#include "library/UserData.h"

namespace subsonic {

// Accepts a two-letter prefix, a dash and decimal digits, e.g. "tr-7" gives track 7 and "fo-3-42"
// gives folder 42 in share 3. A known-format id with an unrecognized prefix keeps its parsed
// number but leaves kind at its default.
Id Id::parse(const std::string& text) {
    Id id;
    // Four characters is the shortest possible form: prefix, dash and one digit.
    if (text.size() < 4 || text[2] != '-') return id;
    const std::string prefix = text.substr(0, 2);
    const std::string rest = text.substr(3);
    auto number = [](const std::string& digits, int64_t& out) {
        // Capping at 18 digits keeps stoll inside int64 range, and the digit-only check rejects
        // signs and spaces that stoll would otherwise accept.
        if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoll(digits);
        return true;
    };
    if (prefix == "fo") {
        const size_t dash = rest.find('-');
        // Any bad half returns a fresh Id, so a partly filled share value never leaks out.
        if (dash == std::string::npos || !number(rest.substr(0, dash), id.share) ||
            !number(rest.substr(dash + 1), id.number))
            return Id();
        id.kind = Kind::kFolder;
        return id;
    }
    if (!number(rest, id.number)) return Id();
    if (prefix == "tr") id.kind = Kind::kTrack;
    else if (prefix == "al") id.kind = Kind::kAlbum;
    else if (prefix == "ar") id.kind = Kind::kArtist;
    else if (prefix == "pl") id.kind = Kind::kPlaylist;
    return id;
}

// True for a present but empty parameter, unlike require.
bool Call::has(const char* name) const {
    std::string value;
    return request.getParameter(name, value);
}

// Missing and empty parameters both yield an empty string here.
std::string Call::text(const char* name) const {
    std::string value;
    request.getParameter(name, value);
    return value;
}

std::vector<std::string> Call::texts(const char* name) const { return request.getParameterValues(name); }

// Returns fallback when the value is absent, empty, longer than 18 characters, a lone "-", or has
// non-digits. "-12" gives -12, while "+5" and "12a" give fallback.
int64_t Call::integer(const char* name, int64_t fallback) const {
    std::string value;
    if (!request.getParameter(name, value) || value.empty() || value.size() > 18) return fallback;
    size_t start = value[0] == '-' ? 1 : 0;
    if (start == value.size() || value.find_first_not_of("0123456789", start) != std::string::npos) return fallback;
    return std::stoll(value);
}

// An empty value counts as missing. On false the answer already holds error 10, so the caller
// should stop.
bool Call::require(const char* name, std::string& value) {
    if (request.getParameter(name, value) && !value.empty()) return true;
    answer.fail(10, std::string("Required parameter is missing: ") + name);
    return false;
}

// An unparsable musicFolderId becomes -1 and is rejected by sees. On success the copy is limited
// to that single share.
bool Call::narrowToMusicFolder(Library::Viewer& narrowed) {
    narrowed = viewer;
    if (!has("musicFolderId")) return true;
    const int64_t share = integer("musicFolderId", -1);
    if (!viewer.sees(share)) {
        notFound("Music folder");
        return false;
    }
    narrowed.shareIds = {share};
    return true;
}

// Share roots are looked up once per share id and cached, including an empty path when the share
// is unknown, so later tracks skip the ShareManager. For example, root "/music/" is trimmed to
// "/music" and "/music/a/b.mp3" yields "a/b.mp3".
std::string Call::relativePath(const Library::Track& track) {
    const std::string* root = nullptr;
    for (const auto& entry : sharePaths_)
        if (entry.first == track.shareId) root = &entry.second;
    if (!root) {
        Share share;
        ShareManager* shares = ShareManager::instance();
        std::string path;
        if (shares && shares->findShareByDbId(track.shareId, &share)) path = share.path();
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        sharePaths_.emplace_back(track.shareId, path);
        root = &sharePaths_.back().second;
    }
    // Requiring a '/' right after the root stops "/music" from matching "/musicx/...". An empty
    // root or a path outside the share falls back to the bare file name.
    if (!root->empty() && track.path.compare(0, root->size(), *root) == 0 && track.path.size() > root->size() &&
        track.path[root->size()] == '/')
        return track.path.substr(root->size() + 1);
    return track.name;
}

// The built-in table is matched case-insensitively, e.g. "FLAC" gives audio/flac, and the site may
// override it using the original extension with that table value as default.
std::string Call::contentType(const std::string& extension) const {
    static const std::map<std::string, std::string> kKnown = {
        {"mp3", "audio/mpeg"}, {"flac", "audio/flac"}, {"ogg", "audio/ogg"},  {"oga", "audio/ogg"},
        {"opus", "audio/ogg"}, {"m4a", "audio/mp4"},   {"mp4", "audio/mp4"},  {"aac", "audio/aac"},
        {"wma", "audio/x-ms-wma"}, {"wav", "audio/wav"}, {"aif", "audio/aiff"}, {"aiff", "audio/aiff"},
        {"ape", "audio/x-ape"}, {"wv", "audio/x-wavpack"}, {"mpc", "audio/x-musepack"}};
    const std::string lower = toLowerAscii(extension);
    const auto known = kKnown.find(lower);
    const std::string fallback = known != kKnown.end() ? known->second : "application/octet-stream";
    const auto& site = request.getSite();
    return site ? site->getMimeType(extension, fallback) : fallback;
}

// Formats in UTC, so 0 becomes "1970-01-01T00:00:00Z".
std::string isoTime(int64_t seconds) {
    const time_t time = static_cast<time_t>(seconds);
    struct tm parts;
    gmtime_r(&time, &parts);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return buffer;
}

namespace {
// The user's own marks on an item: starred and rating.
void marks(Call& call, Element& e, UserData::Kind kind, int64_t id) {
    // Anonymous calls get no marks. A positive starred value is the time the star was set.
    if (!call.user) return;
    const UserData::Mark mark = UserData::instance()->mark(call.user->dbId(), kind, id);
    if (mark.starred > 0) e.text("starred", isoTime(mark.starred));
    if (mark.rating > 0) e.number("userRating", mark.rating);
}

// Uses the last dot, so "a.b.mp3" gives "mp3". No dot or a trailing dot gives an empty string.
std::string extensionOf(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// Without a tag title, the file name minus its last extension is used.
std::string titleOf(const Library::Track& track) {
    if (!track.title.empty()) return track.title;
    const size_t dot = track.name.rfind('.');
    return dot == std::string::npos ? track.name : track.name.substr(0, dot);
}
}  // namespace

void songElement(Call& call, Element& e, const Library::Track& t) {
    const std::string suffix = toLowerAscii(extensionOf(t.name));
    e.text("id", Id::track(t.id)).text("parent", Id::folder(t.shareId, t.folderId)).boolean("isDir", false);
    e.text("title", titleOf(t));
    if (!t.album.empty()) e.text("album", t.album);
    if (!t.artist.empty()) e.text("artist", t.artist);
    if (t.track > 0) e.number("track", t.track);
    if (t.year > 0) e.number("year", t.year);
    if (!t.genre.empty()) e.text("genre", t.genre);
    // Tracks without an album use their own track id for cover art.
    e.text("coverArt", t.albumId ? Id::album(t.albumId) : Id::track(t.id));
    e.number("size", t.size).text("contentType", call.contentType(suffix)).text("suffix", suffix);
    if (t.length > 0) e.number("duration", t.length);
    if (t.bitRate > 0) e.number("bitRate", t.bitRate);
    e.text("path", call.relativePath(t));
    if (t.disc > 0) e.number("discNumber", t.disc);
    if (t.added > 0) e.text("created", isoTime(t.added));
    if (t.albumId) e.text("albumId", Id::album(t.albumId));
    if (t.artistId) e.text("artistId", Id::artist(t.artistId));
    e.text("type", "music").text("mediaType", "song");
    if (t.bitDepth > 0) e.number("bitDepth", t.bitDepth);
    if (t.sampleRate > 0) e.number("samplingRate", t.sampleRate);
    if (t.channels > 0) e.number("channelCount", t.channels);
    // The single genre string is repeated as a one-entry genres list.
    if (!t.genre.empty()) {
        e.list("genres");
        e.item("genres").text("name", t.genre);
    }
    if (!t.artist.empty()) e.text("displayArtist", t.artist);
    if (!t.albumArtist.empty()) e.text("displayAlbumArtist", t.albumArtist);
    if (!t.composer.empty()) e.text("displayComposer", t.composer);
    marks(call, e, UserData::Kind::kTrack, t.id);
    // For a signed-in user, playCount is always written, even when it is zero.
    if (call.user) {
        const UserData::Plays plays = UserData::instance()->plays(call.user->dbId(), t.id);
        e.number("playCount", plays.count);
        if (plays.last > 0) e.text("played", isoTime(plays.last));
    }
}

void albumElement(Call& call, Element& e, const Library::Album& a) {
    e.text("id", Id::album(a.id)).text("name", a.name);
    if (!a.artist.empty()) e.text("artist", a.artist);
    if (a.artistId) e.text("artistId", Id::artist(a.artistId));
    // Album duration and creation time are fixed at 0 and the epoch rather than computed.
    e.text("coverArt", Id::album(a.id)).number("songCount", a.tracks).number("duration", 0);
    e.text("created", isoTime(0));
    if (a.year > 0) e.number("year", a.year);
    if (!a.genre.empty()) e.text("genre", a.genre);
    if (!a.artist.empty()) e.text("displayArtist", a.artist);
    e.boolean("isCompilation", a.compilation);
    marks(call, e, UserData::Kind::kAlbum, a.id);
}

// Presents an album as a directory entry whose parent is its artist, when that artist is known.
void albumDirectoryElement(Call& call, Element& e, const Library::Album& a) {
    e.text("id", Id::album(a.id));
    if (a.artistId) e.text("parent", Id::artist(a.artistId));
    e.boolean("isDir", true).text("title", a.name).text("album", a.name);
    if (!a.artist.empty()) e.text("artist", a.artist);
    if (a.year > 0) e.number("year", a.year);
    if (!a.genre.empty()) e.text("genre", a.genre);
    e.text("coverArt", Id::album(a.id));
    if (a.artistId) e.text("artistId", Id::artist(a.artistId));
    e.text("albumId", Id::album(a.id)).text("mediaType", "album");
    marks(call, e, UserData::Kind::kAlbum, a.id);
}

void artistElement(Call& call, Element& e, const Library::Artist& a) {
    e.text("id", Id::artist(a.id)).text("name", a.name).text("coverArt", Id::artist(a.id)).number("albumCount", a.albums);
    marks(call, e, UserData::Kind::kArtist, a.id);
}

// Lookup is case-sensitive, and unknown names return nullptr.
Method findMethod(const std::string& name) {
    static const std::map<std::string, Method> kMethods = {
        {"ping", ping},
        {"getLicense", getLicense},
        {"getOpenSubsonicExtensions", getOpenSubsonicExtensions},
        {"getUser", getUser},
        {"getMusicFolders", getMusicFolders},
        {"getIndexes", getIndexes},
        {"getMusicDirectory", getMusicDirectory},
        {"getArtists", getArtists},
        {"getArtist", getArtist},
        {"getAlbum", getAlbum},
        {"getSong", getSong},
        {"getAlbumList", getAlbumList},
        {"getAlbumList2", getAlbumList2},
        {"getRandomSongs", getRandomSongs},
        {"getSongsByGenre", getSongsByGenre},
        {"getGenres", getGenres},
        {"search2", search2},
        {"search3", search3},
        {"getScanStatus", getScanStatus},
        {"startScan", startScan},
        {"stream", stream},
        {"download", download},
        {"getCoverArt", getCoverArt},
        {"getLyricsBySongId", getLyricsBySongId},
        {"getPlaylists", getPlaylists},
        {"getPlaylist", getPlaylist},
        {"createPlaylist", createPlaylist},
        {"updatePlaylist", updatePlaylist},
        {"deletePlaylist", deletePlaylist},
        {"star", star},
        {"unstar", unstar},
        {"getStarred", getStarred},
        {"getStarred2", getStarred2},
        {"setRating", setRating},
        {"scrobble", scrobble},
        {"getNowPlaying", getNowPlaying},
    };
    const auto found = kMethods.find(name);
    return found == kMethods.end() ? nullptr : found->second;
}

bool isPublicMethod(const std::string& name) { return name == "getOpenSubsonicExtensions"; }

// An empty version is accepted. "1.16.1" parses as 1.16 and passes, "1" leaves minor at 0 and
// fails, "2" passes, and text with no leading number fails.
bool versionAccepted(const std::string& version) {
    if (version.empty()) return true;
    int major = 0, minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) < 1) return false;
    return major > 1 || (major == 1 && minor >= 2);
}

}  // namespace subsonic
