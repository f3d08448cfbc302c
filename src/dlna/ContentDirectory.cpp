/*
 * Answers content-directory browse and search requests by turning the slash-separated object ids
 * listed below into queries on `library_` and the installed playlist source, then rendering the
 * results as DIDL-Lite XML. `browse` parses the id with `parseId`. For metadata it renders the
 * single object; otherwise it picks a `Lister` closure that fills one page of a `Listing`, and
 * `Writer` turns each library record into a container or item fragment shaped by the device's
 * property `Filter`. `search` parses the criteria into a `Criterion` tree and pulls candidates
 * from the library's word search and genre lookups. It then keeps the candidates the tree accepts
 * and pages them. Both methods report failure through `Result::error` and return with no DIDL set.
 */
#include "dlna/ContentDirectory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <set>
#include <vector>

#include "dlna/MediaFormats.h"
#include "dlna/PlaylistSource.h"
#include "dlna/Soap.h"
#include "library/SortKeys.h"
#include "media/Share.h"
#include "media/ShareManager.h"
#include "transcode/Transcoder.h"

namespace {

using Escape = std::string (*)(const std::string&);
// Every title, id, URL and attribute value goes through this escaper before it is placed into the
// XML text.
constexpr Escape esc = &Soap::escape;

// Opening tag of every reply, declaring the DIDL-Lite, Dublin Core, UPnP and DLNA namespaces used
// by the dc:, upnp: and dlna: prefixes below.
const char* const kDidlStart =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
const char* const kDidlEnd = "</DIDL-Lite>";

// The object ids: "0", "music", "music/folders/<share>[/<folder>]", "music/artists/<artist>[/<album>]",
// "music/albums/<album>", "music/genres/<genre, escaped>", "music/years/<year>", "music/playlists[/<playlist>]";
// an entry of a container is the container's id followed by "/t<track>".
enum class Kind { kRoot, kMusic, kFolders, kFolder, kArtists, kArtist, kArtistAlbum, kAlbums, kAlbum,
                  kGenres, kGenre, kYears, kYear, kPlaylists, kPlaylist };

// A parsed object id. Which numeric fields are set depends on `kind`.
struct ObjectId {
    Kind kind = Kind::kRoot;
    // For folders, `first` is the share and `second` the folder (0 means the share's top). For
    // artist albums they are the artist and the album. Album, year and playlist ids use `first`
    // only.
    int64_t first = 0, second = 0;
    std::string text;   // a genre
    int64_t track = 0;  // non-zero: the entry of this track in the container
};

// Accepts only non-empty runs of decimal digits, so signs, spaces and an empty segment all fail.
bool readNumber(const std::string& text, int64_t& value) {
    // With at most 18 digits the value stays below the int64 maximum, so `stoll` cannot throw for
    // overflow.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoll(text);
    return true;
}

// Genres may hold any character; in ids they keep letters and digits only, the rest as %XX.
std::string escapeSegment(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string result;
    for (unsigned char c : text) {
        // Keeps letters, digits, '-', '_', '.' and space as they are; every other byte, including
        // each byte of a multi-byte character, becomes an escape.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == ' ') {
            result += static_cast<char>(c);
        } else {
            // Each escaped byte is written as '%' plus two uppercase hex digits, high nibble
            // first, so '/' becomes "%2F".
            result += '%';
            result += kHex[c >> 4];
            result += kHex[c & 15];
        }
    }
    return result;
}

// Reverses `escapeSegment`; fails when a '%' is not followed by two hex digits, leaving `result`
// partly filled.
bool unescapeSegment(const std::string& text, std::string& result) {
    result.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            result += text[i];
            continue;
        }
        // For "%41" (size 3, i = 0) the check passes; a trailing "%4" fails because i + 2 reaches
        // the size.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        // Lowercase hex digits are accepted here too, even though `escapeSegment` only writes
        // uppercase.
        result += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    return true;
}

// Splits the id on '/' and fills `object`. It returns false for any shape not listed in the id
// comment above, so callers can report an unknown object.
bool parseId(const std::string& id, ObjectId& object) {
    // Bounds the work done on oversized input before splitting.
    if (id.size() > 1024) return false;
    std::vector<std::string> parts;
    size_t at = 0;
    // Every slash starts a new part, so "music//x" or a trailing slash yields an empty part, which
    // no branch accepts as a number.
    while (true) {
        const size_t slash = id.find('/', at);
        parts.push_back(id.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    // An entry: the last part names the track.
    if (parts.size() >= 3 && parts.back().size() > 1 && parts.back()[0] == 't') {
        // Only ids with at least three parts can be entries. A last part of "t0" or "tx" is not
        // taken as a track, stays a part, and then usually makes the depth check fail.
        int64_t track = 0;
        if (readNumber(parts.back().substr(1), track) && track > 0) {
            object.track = track;
            parts.pop_back();
        }
    }
    // Root "0" and "music" cannot carry a track, because they have fewer than three parts or the
    // track flag would be set.
    if (parts.size() == 1 && parts[0] == "0") {
        object.kind = Kind::kRoot;
        return object.track == 0;
    }
    // Example: "music/albums/12/t34" reaches here with parts [music, albums, 12], track 34, and
    // ends as kAlbum with first = 12.
    if (parts[0] != "music") return false;
    if (parts.size() == 1) {
        object.kind = Kind::kMusic;
        return object.track == 0;
    }
    const std::string& branch = parts[1];
    const size_t depth = parts.size();
    bool ok = false;
    // "music/folders/<share>" is a share's top folder (second stays 0). A fourth part must be a
    // positive folder id. A track suffix is allowed at depths 3 and 4.
    if (branch == "folders") {
        if (depth == 2) {
            object.kind = Kind::kFolders;
            ok = object.track == 0;
        } else if (depth <= 4) {
            object.kind = Kind::kFolder;
            // Depths above 4 leave `ok` false.
            ok = readNumber(parts[2], object.first) && (depth == 3 || (readNumber(parts[3], object.second) && object.second > 0));
        }
    } else if (branch == "artists") {
        // Depth 2 lists artists, depth 3 is one artist (no entries allowed), and depth 4 is an
        // album under an artist whose entries may carry a track.
        object.kind = depth == 2 ? Kind::kArtists : depth == 3 ? Kind::kArtist : Kind::kArtistAlbum;
        // Depth 5 or more maps to kArtistAlbum but fails here because depth must be exactly 4.
        ok = depth == 2 ? object.track == 0
             : depth == 3 ? readNumber(parts[2], object.first) && object.track == 0
             : depth == 4 && readNumber(parts[2], object.first) && readNumber(parts[3], object.second);
    } else if (branch == "albums") {
        object.kind = depth == 2 ? Kind::kAlbums : Kind::kAlbum;
        ok = depth == 2 ? object.track == 0 : depth == 3 && readNumber(parts[2], object.first);
    } else if (branch == "genres") {
        object.kind = depth == 2 ? Kind::kGenres : Kind::kGenre;
        // The genre segment is unescaped into `text`, so malformed escapes make the id unknown.
        ok = depth == 2 ? object.track == 0 : depth == 3 && unescapeSegment(parts[2], object.text);
    } else if (branch == "years") {
        object.kind = depth == 2 ? Kind::kYears : Kind::kYear;
        ok = depth == 2 ? object.track == 0 : depth == 3 && readNumber(parts[2], object.first);
    } else if (branch == "playlists") {
        object.kind = depth == 2 ? Kind::kPlaylists : Kind::kPlaylist;
        ok = depth == 2 ? object.track == 0 : depth == 3 && readNumber(parts[2], object.first);
    }
    // An unrecognised branch such as "music/t5" leaves `ok` false.
    return ok;
}

// Formats H:MM:SS.mmm; for example, 3723456 ms becomes "1:02:03.456". Hours are not limited to two
// digits.
std::string duration(int64_t milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(milliseconds / 3600000),
                  static_cast<long long>(milliseconds / 60000 % 60), static_cast<long long>(milliseconds / 1000 % 60),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

// Which optional properties a device asked for.
class Filter {
public:
    // Parses a comma-separated property list, trimming spaces and tabs from each name. "*"
    // switches on every property. Empty names, as from ",," or an empty filter, are dropped, so an
    // empty filter asks for no optional properties.
    explicit Filter(const std::string& text) {
        size_t at = 0;
        // `<=` lets the last name after the final comma be read. The loop ends when `at` passes
        // the end (size + 1).
        while (at <= text.size()) {
            size_t comma = text.find(',', at);
            if (comma == std::string::npos) comma = text.size();
            std::string name = text.substr(at, comma - at);
            const size_t first = name.find_first_not_of(" \t");
            // A name made only of blanks becomes empty and is skipped below.
            name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" \t") - first + 1);
            if (name == "*") all_ = true;
            if (!name.empty()) names_.insert(name);
            at = comma + 1;
        }
    }
    // True for an exact property name or for "*".
    bool has(const char* name) const { return all_ || names_.count(name) > 0; }
    // A property of res ("res@size", or "@size").
    bool hasRes(const char* attribute) const {
        // Either spelling selects the attribute; for example, "res@size" and "@size" both turn on
        // the size attribute.
        return all_ || names_.count(std::string("res@") + attribute) > 0 || names_.count(std::string("@") + attribute) > 0;
    }
    // Any "res@..." name implies the res element itself, since its attributes cannot be sent
    // without it.
    bool res() const {
        if (all_ || names_.count("res")) return true;
        for (const std::string& name : names_)
            if (name.compare(0, 4, "res@") == 0) return true;
        return false;
    }
    // Drives the childCount attribute on containers; it is left out when the filter does not name
    // it.
    bool childCount() const {
        return all_ || names_.count("@childCount") > 0 || names_.count("container@childCount") > 0;
    }

private:
    bool all_ = false;
    std::set<std::string> names_;
};

class Writer {
public:
    // Builds DIDL fragments for one request. It holds a reference to `context`, so the writer must
    // not outlive it, and it keeps a parsed copy of the filter.
    Writer(const ContentDirectory::Context& context, const std::string& filter) : context_(context), filter_(filter) {}

    // childCount < 0: not told.
    std::string container(const std::string& id, const std::string& parentId, const std::string& title,
                          const char* upnpClass, int64_t childCount, const std::string& extra = std::string()) const {
        // Containers are always marked restricted and searchable.
        std::string text = "<container id=\"" + esc(id) + "\" parentID=\"" + esc(parentId) + "\" restricted=\"1\" searchable=\"1\"";
        // A negative count means the number is not known cheaply and the attribute is left out
        // even when asked for.
        if (childCount >= 0 && filter_.childCount()) text += " childCount=\"" + std::to_string(childCount) + "\"";
        text += "><dc:title>" + esc(title) + "</dc:title><upnp:class>" + upnpClass + "</upnp:class>" + extra + "</container>";
        return text;
    }

    // Returns two albumArtURI elements for one art path, or nothing when the filter lacks
    // upnp:albumArtURI.
    std::string artURIs(const std::string& path) const {
        if (!filter_.has("upnp:albumArtURI")) return std::string();
        const std::string url = esc(context_.baseUrl + path);
        // The first URI asks for a 160-pixel size and is tagged with the JPEG_TN profile; the
        // second is the full image.
        return "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">" + url + "?size=160</upnp:albumArtURI>"
               "<upnp:albumArtURI>" + url + "</upnp:albumArtURI>";
    }

    // Album properties shared by browse listings and search results. The artist and creator are
    // only sent when the album has an artist, and art always comes from the album's own id.
    std::string albumExtra(const Library::Album& album) const {
        std::string text;
        if (!album.artist.empty()) {
            if (filter_.has("upnp:artist")) text += "<upnp:artist>" + esc(album.artist) + "</upnp:artist>";
            if (filter_.has("dc:creator")) text += "<dc:creator>" + esc(album.artist) + "</dc:creator>";
        }
        if (!album.genre.empty() && filter_.has("upnp:genre")) text += "<upnp:genre>" + esc(album.genre) + "</upnp:genre>";
        // Only a year is known, so it is sent as January 1 of that year, as in "1999-01-01".
        if (album.year > 0 && filter_.has("dc:date")) text += "<dc:date>" + std::to_string(album.year) + "-01-01</dc:date>";
        return text + artURIs("/upnp/art/album/" + std::to_string(album.id));
    }

    // Renders one track as an item whose id is `parentId` + "/t" + track id. This is the entry
    // form `parseId` reads back.
    std::string item(const std::string& parentId, const Library::Track& track) const {
        const MediaFormat* format = MediaFormats::ofName(track.name);
        // With no known format the kind falls back to audio, so the transcoded MP3 resource below
        // can still be offered, while the class stays the generic "object.item".
        const MediaFormat::Kind kind = format ? format->kind : MediaFormat::Kind::kAudio;
        const char* upnpClass = !format ? "object.item"
                                : kind == MediaFormat::Kind::kImage ? "object.item.imageItem.photo"
                                : kind == MediaFormat::Kind::kVideo ? "object.item.videoItem"
                                                                    : "object.item.audioItem.musicTrack";
        std::string title = track.title;
        // Without a tag title, the file name without its last extension is used ("song.flac"
        // becomes "song"). A name with no dot, or whose only dot is first (".hidden"), is kept
        // whole.
        if (title.empty()) title = track.name.substr(0, track.name.rfind('.') == 0 ? std::string::npos : track.name.rfind('.'));
        // The track id is embedded so a later BrowseMetadata on this id finds the same track.
        std::string text = "<item id=\"" + esc(parentId + "/t" + std::to_string(track.id)) + "\" parentID=\"" + esc(parentId) +
                           "\" restricted=\"1\"><dc:title>" + esc(title) + "</dc:title><upnp:class>" + upnpClass + "</upnp:class>";
        if (!track.artist.empty()) {
            if (filter_.has("dc:creator")) text += "<dc:creator>" + esc(track.artist) + "</dc:creator>";
            if (filter_.has("upnp:artist")) text += "<upnp:artist>" + esc(track.artist) + "</upnp:artist>";
        }
        // The album artist is added as a second artist with a role, only when it differs from the
        // track artist.
        if (!track.albumArtist.empty() && track.albumArtist != track.artist && filter_.has("upnp:artist"))
            text += "<upnp:artist role=\"AlbumArtist\">" + esc(track.albumArtist) + "</upnp:artist>";
        if (!track.album.empty() && filter_.has("upnp:album")) text += "<upnp:album>" + esc(track.album) + "</upnp:album>";
        if (!track.genre.empty() && filter_.has("upnp:genre")) text += "<upnp:genre>" + esc(track.genre) + "</upnp:genre>";
        if (track.track > 0 && filter_.has("upnp:originalTrackNumber"))
            text += "<upnp:originalTrackNumber>" + std::to_string(track.track) + "</upnp:originalTrackNumber>";
        if (track.year > 0 && filter_.has("dc:date")) text += "<dc:date>" + std::to_string(track.year) + "-01-01</dc:date>";
        // Images and tracks without an album use per-track art; other tracks share their album's
        // art path.
        if (kind == MediaFormat::Kind::kImage || track.albumId == 0)
            text += artURIs("/upnp/art/track/" + std::to_string(track.id));
        else
            text += artURIs("/upnp/art/album/" + std::to_string(track.albumId));
        // The res element is built only when the filter names res or one of its attributes. For
        // example, a bitrate of 320 kbit is sent as 40000 bytes a second.
        if (filter_.res()) {
            const std::string protocolInfo =
                format ? MediaFormats::protocolInfo(*format) : std::string("http-get:*:application/octet-stream:*");
            text += "<res protocolInfo=\"" + esc(protocolInfo) + "\"";
            if (track.size > 0 && filter_.hasRes("size")) text += " size=\"" + std::to_string(track.size) + "\"";
            // `lengthMs` is preferred; otherwise whole seconds are scaled, so a length of 215
            // gives 215000 ms.
            const int64_t milliseconds = track.lengthMs > 0 ? track.lengthMs : track.length * 1000;
            if (milliseconds > 0 && filter_.hasRes("duration")) text += " duration=\"" + duration(milliseconds) + "\"";
            // Bytes a second, as the attribute counts them; the index holds kilobits.
            if (track.bitRate > 0 && filter_.hasRes("bitrate")) text += " bitrate=\"" + std::to_string(track.bitRate * 1000 / 8) + "\"";
            if (track.sampleRate > 0 && filter_.hasRes("sampleFrequency"))
                text += " sampleFrequency=\"" + std::to_string(track.sampleRate) + "\"";
            if (track.bitDepth > 0 && filter_.hasRes("bitsPerSample"))
                text += " bitsPerSample=\"" + std::to_string(track.bitDepth) + "\"";
            if (track.channels > 0 && filter_.hasRes("nrAudioChannels"))
                text += " nrAudioChannels=\"" + std::to_string(track.channels) + "\"";
            // Takes the extension from the last dot, dot included ("a.b.mp3" gives ".mp3"). With
            // no dot, the substring starts at the end and is empty.
            std::string extension = track.name.substr(track.name.rfind('.') == std::string::npos ? track.name.size() : track.name.rfind('.'));
            // Long extensions, or ones with URL-special characters, are dropped so the media URL
            // stays well formed; the track id alone identifies the file.
            if (extension.size() > 8 || extension.find_first_of("/?#%&") != std::string::npos) extension.clear();
            // The media URL is the base URL plus the track id plus the cleaned extension.
            text += ">" + esc(context_.baseUrl + "/upnp/media/" + std::to_string(track.id) + extension) + "</res>";
            // Music that is not MP3 is offered as MP3 too, made on the fly, for devices that
            // cannot play the original; they pick the first resource they can play.
            if (kind == MediaFormat::Kind::kAudio && (!format || std::string(format->mimeType) != "audio/mpeg") &&
                Transcoder::instance().available()) {
                // The second resource advertises MP3 and points at the same track with format=mp3.
                // Size and bitrate are left out because the transcoded stream's values are not
                // known here.
                text += "<res protocolInfo=\"" + esc(MediaFormats::protocolInfo("audio/mpeg", "MP3", MediaFormat::Kind::kAudio)) + "\"";
                if (milliseconds > 0 && filter_.hasRes("duration")) text += " duration=\"" + duration(milliseconds) + "\"";
                // The transcoded stream is described as having at most two channels, so a
                // 6-channel source is announced as 2.
                if (track.channels > 0 && filter_.hasRes("nrAudioChannels"))
                    text += " nrAudioChannels=\"" + std::to_string(std::min<int64_t>(track.channels, 2)) + "\"";
                text += ">" + esc(context_.baseUrl + "/upnp/media/" + std::to_string(track.id) + ".mp3?format=mp3") + "</res>";
            }
        }
        return text + "</item>";
    }

private:
    // Supplies the base URL for art and media links.
    const ContentDirectory::Context& context_;
    Filter filter_;
};

// One page of a container: its entries as DIDL fragments and how many it holds in all.
struct Listing {
    // `total` counts the whole container, not just `entries`, so the reply can report the full
    // size while sending one page.
    int64_t total = 0;
    std::vector<std::string> entries;
};
using Lister = std::function<bool(int64_t offset, int64_t limit, Listing& listing)>;

// Falls back to "Share <id>" when there is no share manager or the id is unknown, so a container
// title is never empty.
std::string shareName(int64_t shareId) {
    Share share;
    ShareManager* shares = ShareManager::instance();
    if (shares && shares->findShareByDbId(shareId, &share)) return share.name();
    return "Share " + std::to_string(shareId);
}

// Entries of a list without paging of its own (a few fixed containers, an album's tracks).
void slice(std::vector<std::string>&& all, int64_t offset, int64_t limit, Listing& listing) {
    // Sets the total to the full list size and moves out only the window [offset, offset + limit);
    // an offset past the end gives no entries.
    listing.total = static_cast<int64_t>(all.size());
    for (int64_t i = offset; i < listing.total && i < offset + limit; ++i) listing.entries.push_back(std::move(all[i]));
}

}  // namespace

// Handles both browse flags. It checks, in order, the id, the sort (only dc:title ascending or
// descending is accepted), and the paging arguments. Then it returns either the object itself or
// one page of its children, which is reversed for descending order.
ContentDirectory::Result ContentDirectory::browse(const Context& context, const std::string& objectId, bool metadata,
                                                  const std::string& filter, int64_t start, int64_t count,
                                                  const std::string& sort) const {
    Result result;
    // The account's own playlists and the public ones, with the tracks it may see from there.
    auto playlists = [&] {
        // With no playlist source or a zero account id, there are no playlists, so the playlist
        // container lists nothing.
        PlaylistSource* source = PlaylistSource::installed();
        return source && context.accountId != 0 ? source->playlists(context.accountId)
                                                : std::vector<PlaylistSource::Playlist>();
    };
    // Fails when there is no source, the account is 0, or the playlist is not visible to the
    // account. Tracks the viewer cannot read are skipped silently, so the count may be less than
    // the playlist's length.
    auto readPlaylist = [&](int64_t playlistId, PlaylistSource::Playlist& playlist, std::vector<Library::Track>& tracks) {
        PlaylistSource* source = PlaylistSource::installed();
        if (!source || context.accountId == 0 || !source->playlist(context.accountId, playlistId, playlist)) return false;
        for (int64_t trackId : playlist.tracks) {
            Library::Track track;
            if (library_.track(context.viewer, trackId, track)) tracks.push_back(std::move(track));
        }
        return true;
    };
    ObjectId object;
    // A malformed id is reported as an unknown object (701) before sort or paging are checked.
    if (!parseId(objectId, object)) {
        result.error = 701;
        return result;
    }
    // An empty sort keeps the container's own order. "+dc:title" and "dc:title" are the same as no
    // sort, and any other key is rejected with 709.
    bool descending = false;
    if (!sort.empty()) {
        if (sort == "-dc:title")
            descending = true;
        else if (sort != "+dc:title" && sort != "dc:title") {
            result.error = 709;
            return result;
        }
    }
    // Negative paging is rejected with 402.
    if (start < 0 || count < 0) {
        result.error = 402;
        return result;
    }
    // A count of 0 means "as many as allowed", and larger requests are capped at `kMaxCount`.
    if (count == 0 || count > kMaxCount) count = kMaxCount;
    const Writer writer(context, filter);
    const Library::Viewer& viewer = context.viewer;
    const std::string id = objectId;
    // Wraps offset and limit into the library's paging type for the lambdas below.
    auto paging = [](int64_t offset, int64_t limit) { return Library::Paging{offset, limit}; };

    // BrowseMetadata: the object itself.
    if (metadata) {
        std::string entry;
        // An entry id such as "music/albums/3/t7" is rendered as an item whose parent is
        // everything before the last slash.
        if (object.track != 0) {
            Library::Track track;
            if (!library_.track(viewer, object.track, track)) {
                result.error = 701;
                return result;
            }
            // The track is looked up by id alone, so the container part of the id is not checked
            // against the track.
            entry = writer.item(id.substr(0, id.rfind('/')), track);
        } else {
            switch (object.kind) {
                // The root holds only the Music container, and Music holds its six branch
                // containers, matching the listings built further down.
                case Kind::kRoot: entry = writer.container("0", "-1", "Root", "object.container", 1); break;
                case Kind::kMusic: entry = writer.container("music", "0", "Music", "object.container", 6); break;
                case Kind::kFolders:
                    entry = writer.container(id, "music", "Folders", "object.container.storageFolder",
                                             static_cast<int64_t>(viewer.shareIds.size()));
                    break;
                case Kind::kArtists: entry = writer.container(id, "music", "Artists", "object.container", -1); break;
                case Kind::kAlbums: entry = writer.container(id, "music", "Albums", "object.container", -1); break;
                case Kind::kGenres: entry = writer.container(id, "music", "Genres", "object.container", -1); break;
                case Kind::kYears: entry = writer.container(id, "music", "Years", "object.container", -1); break;
                case Kind::kPlaylists:
                    entry = writer.container(id, "music", "Playlists", "object.container",
                                             static_cast<int64_t>(playlists().size()));
                    break;
                case Kind::kPlaylist: {
                    PlaylistSource::Playlist playlist;
                    std::vector<Library::Track> tracks;
                    // A missing or unreadable playlist leaves `entry` empty, which becomes 701
                    // below.
                    if (!readPlaylist(object.first, playlist, tracks)) break;
                    entry = writer.container(id, "music/playlists", playlist.name, "object.container.playlistContainer",
                                             static_cast<int64_t>(tracks.size()));
                    break;
                }
                case Kind::kFolder: {
                    Library::FolderPage page;
                    // Fetches a one-row page only for its totals and breadcrumbs; a folder the
                    // viewer cannot see leaves `entry` empty.
                    if (!library_.folder(viewer, object.first, object.second, paging(0, 1), page)) break;
                    const std::string share = "music/folders/" + std::to_string(object.first);
                    std::string parent = "music/folders";
                    // The parent is the next-to-last breadcrumb. A crumb id of 0 means the share's
                    // top, whose id has no folder part; a top folder's parent is "music/folders".
                    if (object.second != 0 && page.crumbs.size() >= 2) {
                        const Library::Folder& above = page.crumbs[page.crumbs.size() - 2];
                        parent = above.id == 0 ? share : share + "/" + std::to_string(above.id);
                    }
                    // A share's top folder is titled with the share name; deeper folders use their
                    // own name.
                    const std::string title = object.second == 0 ? shareName(object.first) : page.folder.name;
                    entry = writer.container(id, parent, title, "object.container.storageFolder", page.total,
                                             writer.artURIs("/upnp/art/folder/" + std::to_string(object.first) + "/" +
                                                            std::to_string(object.second)));
                    break;
                }
                case Kind::kArtist: {
                    Library::Artist artist;
                    if (!library_.artist(viewer, object.first, artist)) break;
                    entry = writer.container(id, "music/artists", artist.name, "object.container.person.musicArtist", -1,
                                             writer.artURIs("/upnp/art/artist/" + std::to_string(artist.id)));
                    break;
                }
                case Kind::kArtistAlbum:
                case Kind::kAlbum: {
                    Library::Album album;
                    // An album under an artist takes its album id from `second`, and its parent is
                    // that artist's container.
                    if (!library_.album(viewer, object.kind == Kind::kAlbum ? object.first : object.second, album)) break;
                    const std::string parent =
                        object.kind == Kind::kAlbum ? std::string("music/albums") : "music/artists/" + std::to_string(object.first);
                    entry = writer.container(id, parent, album.name, "object.container.album.musicAlbum", album.tracks,
                                             writer.albumExtra(album));
                    break;
                }
                case Kind::kGenre: {
                    // A genre or year is treated as existing only if the viewer can see at least
                    // one track in it; otherwise the id is unknown.
                    const Library::Page<Library::Track> page = library_.genreTracks(viewer, object.text, paging(0, 1));
                    if (page.total == 0) break;
                    entry = writer.container(id, "music/genres", object.text, "object.container.genre.musicGenre", page.total);
                    break;
                }
                case Kind::kYear: {
                    const Library::Page<Library::Track> page = library_.yearTracks(viewer, object.first, paging(0, 1));
                    if (page.total == 0) break;
                    entry = writer.container(id, "music/years", std::to_string(object.first), "object.container", page.total);
                    break;
                }
            }
        }
        // Any kind whose lookup failed, or that matched no case, ends here as an unknown object.
        if (entry.empty()) {
            result.error = 701;
            return result;
        }
        result.didl = kDidlStart + entry + kDidlEnd;
        // A metadata reply always holds exactly one object.
        result.returned = result.total = 1;
        return result;
    }

    // Entries cannot be browsed for children, so they get 710 instead of a listing.
    if (object.track != 0) {
        result.error = 710;  // an entry holds nothing
        return result;
    }

    Lister list;
    // Turns a track-page fetch into a `Lister`. `fetch` is copied into the closure because the
    // argument dies when `tracks` returns, while `writer`, `id` and `paging` are captured by
    // reference and live until `browse` returns.
    auto tracks = [&](const std::function<Library::Page<Library::Track>(Library::Paging)>& fetch) {
        // Each track becomes an item under this container's id, so the entry ids match the
        // container being browsed.
        return [&, fetch](int64_t offset, int64_t limit, Listing& listing) {
            const Library::Page<Library::Track> page = fetch(paging(offset, limit));
            listing.total = page.total;
            for (const Library::Track& track : page.items) listing.entries.push_back(writer.item(id, track));
            return true;
        };
    };
    // Each case stores a closure that captures `browse`'s locals by reference. That is only sound
    // because `list` is called before `browse` returns.
    switch (object.kind) {
        case Kind::kRoot:
            // The root's single child is built afresh on every call, then windowed by `slice`.
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                slice({writer.container("music", "0", "Music", "object.container", 6)}, offset, limit, listing);
                return true;
            };
            break;
        case Kind::kMusic:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                // Artists, albums, genres and years report no child count because counting them
                // would need a query. Folders report the number of visible shares.
                slice({writer.container("music/folders", "music", "Folders", "object.container.storageFolder",
                                        static_cast<int64_t>(viewer.shareIds.size())),
                       writer.container("music/artists", "music", "Artists", "object.container", -1),
                       writer.container("music/albums", "music", "Albums", "object.container", -1),
                       writer.container("music/genres", "music", "Genres", "object.container", -1),
                       writer.container("music/years", "music", "Years", "object.container", -1),
                       writer.container("music/playlists", "music", "Playlists", "object.container", 0)},
                      offset, limit, listing);
                return true;
            };
            break;
        case Kind::kFolders:
            // Queries the top folder of every visible share on each call, even when the page is
            // small, and then windows the whole list.
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                std::vector<std::string> all;
                for (int64_t shareId : viewer.shareIds) {
                    const std::string shareId_ = std::to_string(shareId);
                    Library::FolderPage page;
                    // A share whose top folder cannot be read still appears, with 0 children.
                    const int64_t children = library_.folder(viewer, shareId, 0, paging(0, 1), page) ? page.total : 0;
                    all.push_back(writer.container("music/folders/" + shareId_, "music/folders", shareName(shareId),
                                                   "object.container.storageFolder", children));
                }
                slice(std::move(all), offset, limit, listing);
                return true;
            };
            break;
        case Kind::kFolder:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                Library::FolderPage page;
                // The library pages the folder; a folder the viewer cannot see makes the listing
                // fail and becomes 701.
                if (!library_.folder(viewer, object.first, object.second, paging(offset, limit), page)) return false;
                listing.total = page.total;
                const std::string share = "music/folders/" + std::to_string(object.first);
                // Subfolders come before files within the page. A subfolder's child count is its
                // direct subfolders plus its files.
                for (const Library::Folder& folder : page.folders) {
                    listing.entries.push_back(writer.container(
                        share + "/" + std::to_string(folder.id), id, folder.name, "object.container.storageFolder",
                        folder.folders + folder.files,
                        writer.artURIs("/upnp/art/folder/" + std::to_string(object.first) + "/" + std::to_string(folder.id))));
                }
                // Files in a folder get entry ids under the folder's id, for example
                // "music/folders/2/9/t40".
                for (const Library::Track& file : page.files) listing.entries.push_back(writer.item(id, file));
                return true;
            };
            break;
        case Kind::kArtists:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                const Library::Page<Library::Artist> page = library_.artists(viewer, std::string(), paging(offset, limit));
                listing.total = page.total;
                for (const Library::Artist& artist : page.items) {
                    listing.entries.push_back(writer.container("music/artists/" + std::to_string(artist.id), id, artist.name,
                                                               "object.container.person.musicArtist", -1,
                                                               writer.artURIs("/upnp/art/artist/" + std::to_string(artist.id))));
                }
                return true;
            };
            break;
        case Kind::kArtist:
        case Kind::kAlbums:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                Library::Artist artist;
                // For one artist, an unknown artist id fails the listing rather than returning an
                // empty one.
                if (object.kind == Kind::kArtist && !library_.artist(viewer, object.first, artist)) return false;
                const Library::Page<Library::Album> page =
                    library_.albums(viewer, object.kind == Kind::kArtist ? object.first : 0, paging(offset, limit));
                listing.total = page.total;
                for (const Library::Album& album : page.items) {
                    // A child's id appends the album id to the current id, giving
                    // "music/artists/<a>/<b>" under an artist and "music/albums/<b>" under Albums.
                    listing.entries.push_back(writer.container(id + "/" + std::to_string(album.id), id, album.name,
                                                               "object.container.album.musicAlbum", album.tracks,
                                                               writer.albumExtra(album)));
                }
                return true;
            };
            break;
        case Kind::kArtistAlbum:
        case Kind::kAlbum:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                Library::Album album;
                // The album is checked first so an unknown album reports 701. Its tracks are then
                // fetched whole and windowed in memory.
                const int64_t albumId = object.kind == Kind::kAlbum ? object.first : object.second;
                if (!library_.album(viewer, albumId, album)) return false;
                std::vector<std::string> all;
                for (const Library::Track& track : library_.albumTracks(viewer, albumId)) all.push_back(writer.item(id, track));
                slice(std::move(all), offset, limit, listing);
                return true;
            };
            break;
        case Kind::kGenres:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                const Library::Page<Library::Count> page = library_.genres(viewer, paging(offset, limit));
                listing.total = page.total;
                for (const Library::Count& genre : page.items) {
                    // The id segment holds the escaped genre, while the title keeps the raw name;
                    // `parseId` unescapes it back to the same text.
                    listing.entries.push_back(writer.container("music/genres/" + escapeSegment(genre.name), id, genre.name,
                                                               "object.container.genre.musicGenre", genre.tracks));
                }
                return true;
            };
            break;
        case Kind::kGenre:
            // `object.text` holds the unescaped genre read from the id.
            list = tracks([&](Library::Paging page) { return library_.genreTracks(viewer, object.text, page); });
            break;
        case Kind::kYears:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                // A year's name is used directly as both its id segment and its title.
                const Library::Page<Library::Count> page = library_.years(viewer, paging(offset, limit));
                listing.total = page.total;
                for (const Library::Count& year : page.items)
                    listing.entries.push_back(writer.container("music/years/" + year.name, id, year.name, "object.container", year.tracks));
                return true;
            };
            break;
        case Kind::kYear:
            list = tracks([&](Library::Paging page) { return library_.yearTracks(viewer, object.first, page); });
            break;
        case Kind::kPlaylists:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                std::vector<std::string> all;
                // Every visible playlist is listed, then windowed; the child count is left out to
                // avoid reading each playlist.
                for (const PlaylistSource::Playlist& playlist : playlists())
                    all.push_back(writer.container("music/playlists/" + std::to_string(playlist.id), id, playlist.name,
                                                   "object.container.playlistContainer", -1));
                slice(std::move(all), offset, limit, listing);
                return true;
            };
            break;
        case Kind::kPlaylist:
            list = [&](int64_t offset, int64_t limit, Listing& listing) {
                PlaylistSource::Playlist playlist;
                std::vector<Library::Track> tracks;
                if (!readPlaylist(object.first, playlist, tracks)) return false;
                listing.total = static_cast<int64_t>(tracks.size());
                // Paging is done over the already filtered track list, so `total` is the number of
                // readable tracks.
                for (int64_t i = offset; i < listing.total && i < offset + limit; ++i)
                    listing.entries.push_back(writer.item(id, tracks[static_cast<size_t>(i)]));
                return true;
            };
            break;
    }

    Listing listing;
    // Ascending order asks the lister for the requested window directly.
    if (!descending) {
        if (!list(start, count, listing)) {
            result.error = 701;
            return result;
        }
    } else {
        // The mirrored window of the container's own (title) order, turned round.
        Listing first;
        // A one-row call is made first just to learn the total. That call also checks that the
        // container exists, so a missing object fails here.
        if (!list(0, 1, first)) {
            result.error = 701;
            return result;
        }
        // Mirrors the window from the end. For example, with 10 children, start 0 and count 3, end
        // is 10 and begin is 7; rows 7 to 9 are fetched and reversed to 9, 8, 7. A start at or
        // past the total gives an empty page.
        const int64_t end = std::max<int64_t>(0, first.total - start);
        const int64_t begin = std::max<int64_t>(0, end - count);
        if (end > begin && !list(begin, end - begin, listing)) {
            result.error = 701;
            return result;
        }
        listing.total = first.total;
        // `total` comes from the first call, because the second call is skipped when the window is
        // empty.
        std::reverse(listing.entries.begin(), listing.entries.end());
    }
    // Reserves room for all fragments plus some slack for the wrapper tags, avoiding repeated
    // growth while concatenating.
    size_t size = 512;
    for (const std::string& entry : listing.entries) size += entry.size();
    result.didl.reserve(size);
    result.didl = kDidlStart;
    for (const std::string& entry : listing.entries) result.didl += entry;
    result.didl += kDidlEnd;
    // `returned` counts the fragments in this page; `total` counts the whole container.
    result.returned = static_cast<int64_t>(listing.entries.size());
    result.total = listing.total;
    return result;
}

namespace {

// A search criteria expression: relations joined by "and" and "or", in parentheses at will.
struct Criterion {
    // A relation uses property, op and value. And and Or nodes use only `parts`, which hold at
    // least two children when built by the parser.
    enum class Kind { kRelation, kAnd, kOr };
    Kind kind = Kind::kRelation;
    std::string property, op, value;
    std::vector<Criterion> parts;
};

class CriteriaParser {
public:
    // Splits the criteria into tokens: parentheses, quoted strings (a backslash takes the next
    // character literally), and bare words ending at a blank, parenthesis or quote. An operator
    // must therefore be spaced from its property; `dc:title="x"` reads as the word `dc:title=`
    // followed by a quoted string.
    explicit CriteriaParser(const std::string& text) {
        size_t at = 0;
        // Stops as soon as one token more than the limit is read, so oversized input costs no more
        // than 97 tokens before failing.
        while (at < text.size() && tokens_.size() <= kMaxTokens) {
            const char c = text[at];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++at;
            } else if (c == '(' || c == ')') {
                tokens_.push_back({std::string(1, c), false});
                ++at;
            } else if (c == '"') {
                std::string value;
                ++at;
                bool closed = false;
                while (at < text.size()) {
                    // A lone backslash at the very end is kept as an ordinary character by the
                    // branch below.
                    if (text[at] == '\\' && at + 1 < text.size()) {
                        value += text[at + 1];
                        at += 2;
                    } else if (text[at] == '"') {
                        closed = true;
                        ++at;
                        break;
                    } else {
                        value += text[at++];
                    }
                }
                // An unterminated quote still adds its token but marks the whole parse as failed.
                if (!closed) failed_ = true;
                tokens_.push_back({value, true});
            } else {
                // A bare word runs to the next delimiter; the delimiter itself is handled on the
                // next pass.
                const size_t end = text.find_first_of(" \t\r\n()\"", at);
                tokens_.push_back({text.substr(at, end == std::string::npos ? std::string::npos : end - at), false});
                at = end == std::string::npos ? text.size() : end;
            }
        }
        // Too many tokens make `parse` fail.
        if (tokens_.size() > kMaxTokens) failed_ = true;
    }

    // Succeeds only when the whole token list forms one expression. Trailing tokens, such as an
    // extra ")", make it fail.
    bool parse(Criterion& criterion) {
        if (failed_ || tokens_.empty()) return false;
        return expression(criterion, 0) && next_ == tokens_.size() && !failed_;
    }

private:
    // The token limit and the nesting limit bound the work and the recursion depth for any
    // criteria string.
    static constexpr size_t kMaxTokens = 96;
    static constexpr int kMaxDepth = 8;
    struct Token {
        std::string text;
        bool quoted;
    };

    // Matches the bare keyword case-insensitively ("AND", "And" and "and" all match); a quoted
    // "and" is a value, not a keyword.
    bool peekWord(const char* word) const {
        if (next_ >= tokens_.size() || tokens_[next_].quoted) return false;
        std::string text = tokens_[next_].text;
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text == word;
    }

    // Or joins and-groups, so "a and b or c" groups as (a and b) or c. Each parenthesis level adds
    // one to the depth, and more than 8 levels fails.
    bool expression(Criterion& out, int depth) {
        if (depth > kMaxDepth) return false;
        return joined(out, depth, "or", Criterion::Kind::kOr, [this](Criterion& part, int d) {
            return joined(part, d, "and", Criterion::Kind::kAnd, [this](Criterion& leaf, int e) { return factor(leaf, e); });
        });
    }

    // Reads one or more `next` items separated by `word`. A single item is returned as is, without
    // a one-child node around it.
    template <typename Next>
    bool joined(Criterion& out, int depth, const char* word, Criterion::Kind kind, Next next) {
        Criterion first;
        if (!next(first, depth)) return false;
        // With no separator following, the lone item is the whole result.
        if (!peekWord(word)) {
            out = std::move(first);
            return true;
        }
        out.kind = kind;
        out.parts.push_back(std::move(first));
        // Each separator must be followed by another item; "a and" fails.
        while (peekWord(word)) {
            ++next_;
            Criterion part;
            if (!next(part, depth)) return false;
            out.parts.push_back(std::move(part));
        }
        return true;
    }

    // Reads either a parenthesised expression or a relation of exactly three tokens: an unquoted
    // property, an unquoted operator, and a value.
    bool factor(Criterion& out, int depth) {
        if (next_ < tokens_.size() && !tokens_[next_].quoted && tokens_[next_].text == "(") {
            ++next_;
            if (!expression(out, depth + 1)) return false;
            if (next_ >= tokens_.size() || tokens_[next_].text != ")") return false;
            ++next_;
            return true;
        }
        // Fewer than three tokens left, or a quoted property or operator, fails.
        if (next_ + 3 > tokens_.size() || tokens_[next_].quoted || tokens_[next_ + 1].quoted) return false;
        out.kind = Criterion::Kind::kRelation;
        out.property = tokens_[next_].text;
        out.op = tokens_[next_ + 1].text;
        // Operators are matched case-insensitively, so "Contains" equals "contains"; the property
        // name keeps its case.
        for (char& c : out.op) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.value = tokens_[next_ + 2].text;
        static const char* const kOperators[] = {"=", "!=", "contains", "doesnotcontain", "derivedfrom", "exists"};
        bool known = false;
        for (const char* op : kOperators) known = known || out.op == op;
        // "exists" takes a bare value such as true, while every other operator needs a quoted
        // value; `upnp:class derivedfrom "object.item"` passes and `dc:title = x` fails.
        if (!known || (out.op == "exists") == tokens_[next_ + 2].quoted) return false;
        next_ += 3;
        return true;
    }

    std::vector<Token> tokens_;
    size_t next_ = 0;
    bool failed_ = false;
};

// Properties the matcher can compare; matching is exact and case-sensitive, so "DC:title" is
// unknown.
bool knownProperty(const std::string& property) {
    static const char* const kProperties[] = {"dc:title", "dc:creator", "upnp:artist", "upnp:album", "upnp:genre",
                                              "upnp:class", "@id", "@parentID", "@refID"};
    for (const char* known : kProperties)
        if (property == known) return true;
    return false;
}

// Fails if any relation anywhere in the tree names an unknown property.
bool checkProperties(const Criterion& criterion) {
    if (criterion.kind == Criterion::Kind::kRelation) return knownProperty(criterion.property);
    for (const Criterion& part : criterion.parts)
        if (!checkProperties(part)) return false;
    return true;
}

// The texts the relations look for in names: what the library's word search is asked.
void searchTexts(const Criterion& criterion, std::vector<std::string>& texts) {
    // And and Or nodes contribute the texts of all their parts, so texts inside a negated or
    // or-branch are searched as well.
    if (criterion.kind != Criterion::Kind::kRelation) {
        for (const Criterion& part : criterion.parts) searchTexts(part, texts);
        return;
    }
    // Only "=" and "contains" on name properties feed the word search; duplicates are dropped, and
    // `!=` or `doesnotcontain` values are never searched for.
    if ((criterion.op == "contains" || criterion.op == "=") && criterion.property != "upnp:class" &&
        criterion.property != "upnp:genre" && criterion.property[0] != '@' && !criterion.value.empty() &&
        std::find(texts.begin(), texts.end(), criterion.value) == texts.end())
        texts.push_back(criterion.value);
}

// The genres named whole ("upnp:genre = ..."): the word search does not look at genres.
void searchGenres(const Criterion& criterion, std::vector<std::string>& genres) {
    if (criterion.kind != Criterion::Kind::kRelation) {
        for (const Criterion& part : criterion.parts) searchGenres(part, genres);
        return;
    }
    // Only exact genre equality is looked up by genre; "upnp:genre contains ..." contributes
    // nothing here.
    if (criterion.op == "=" && criterion.property == "upnp:genre" && !criterion.value.empty() &&
        std::find(genres.begin(), genres.end(), criterion.value) == genres.end())
        genres.push_back(criterion.value);
}

// A search hit flattened to the values the matcher compares, together with its already rendered
// DIDL fragment.
struct Candidate {
    std::string id, upnpClass, title, album, genre;
    std::vector<std::string> artists;
    std::string didl;
};

// Tests one relation against a candidate. Properties a candidate does not carry compare against an
// empty list, so "=" is false and "!=" is true for them.
bool relationHolds(const Criterion& relation, const Candidate& candidate) {
    const std::string& property = relation.property;
    if (relation.op == "exists") {
        // "@refID" never exists. Album, genre and artist exist when non-empty, and every other
        // known property always exists.
        const bool exists = property == "@refID" ? false
                            : property == "upnp:album" ? !candidate.album.empty()
                            : property == "upnp:genre" ? !candidate.genre.empty()
                            : property == "upnp:artist" || property == "dc:creator" ? !candidate.artists.empty()
                                                                                   : true;
        // Only the exact value "true" asks for existence; any other value, including "True", asks
        // for absence.
        return exists == (relation.value == "true");
    }
    // Artist and creator compare against every artist of the candidate, so a track matches if
    // either its artist or its album artist fits.
    std::vector<std::string> values;
    if (property == "dc:title") values = {candidate.title};
    else if (property == "upnp:artist" || property == "dc:creator") values = candidate.artists;
    else if (property == "upnp:album") values = {candidate.album};
    else if (property == "upnp:genre") values = {candidate.genre};
    else if (property == "upnp:class") values = {candidate.upnpClass};
    else if (property == "@id") values = {candidate.id};
    else if (property == "@parentID") values = {candidate.id.substr(0, candidate.id.rfind('/'))};
    // A case-sensitive prefix test on the raw value; for example,
    // "object.item.audioItem.musicTrack" is derived from "object.item".
    if (relation.op == "derivedfrom") {
        for (const std::string& value : values)
            if (value.compare(0, relation.value.size(), relation.value) == 0) return true;
        return false;
    }
    // Both sides pass through `sortkeys::fold` before "=", "!=", "contains" and "doesnotcontain"
    // compare them.
    const std::string wanted = sortkeys::fold(relation.value);
    bool found = false;
    for (const std::string& value : values) {
        const std::string folded = sortkeys::fold(value);
        // "=" and "!=" need a whole match with any one value; the contains operators look for a
        // substring.
        if (relation.op == "=" || relation.op == "!=") found = found || folded == wanted;
        else found = found || folded.find(wanted) != std::string::npos;
    }
    // Negated operators are true only when no value matched; for example, "upnp:artist != x" fails
    // if any artist folds to x.
    return relation.op == "!=" || relation.op == "doesnotcontain" ? !found : found;
}

// And stops at the first failing part and Or at the first passing one.
bool holds(const Criterion& criterion, const Candidate& candidate) {
    switch (criterion.kind) {
        case Criterion::Kind::kRelation: return relationHolds(criterion, candidate);
        case Criterion::Kind::kAnd:
            for (const Criterion& part : criterion.parts)
                if (!holds(part, candidate)) return false;
            return true;
        case Criterion::Kind::kOr:
            for (const Criterion& part : criterion.parts)
                if (holds(part, candidate)) return true;
            return false;
    }
    return false;
}

}  // namespace

// Runs a search below `containerId`, but the container is only checked for validity, so results
// may come from anywhere in the visible library. The ids of matches are rebuilt from album, folder
// or share paths.
ContentDirectory::Result ContentDirectory::search(const Context& context, const std::string& containerId,
                                                  const std::string& criteria, const std::string& filter, int64_t start,
                                                  int64_t count) const {
    Result result;
    ObjectId container;
    // An unparsable container id, or an entry id, is rejected with 710.
    if (!parseId(containerId, container) || container.track != 0) {
        result.error = 710;
        return result;
    }
    Criterion criterion;
    // Oversized, malformed or unknown-property criteria are all reported as 708.
    if (criteria.size() > 1024 || !CriteriaParser(criteria).parse(criterion) || !checkProperties(criterion)) {
        result.error = 708;
        return result;
    }
    std::vector<std::string> texts, genres;
    searchTexts(criterion, texts);
    searchGenres(criterion, genres);
    // Without a name to look for the whole library would match; devices browse for that.
    if ((texts.empty() && genres.empty()) || texts.size() + genres.size() > 4) {
        result.error = 708;
        return result;
    }
    if (start < 0 || count < 0) {
        result.error = 402;
        return result;
    }
    // Same count rule as browse: 0 or too large becomes `kMaxCount`.
    if (count == 0 || count > kMaxCount) count = kMaxCount;

    const Writer writer(context, filter);
    std::vector<Candidate> candidates;
    std::set<std::string> seen;
    // Dedupes by id before matching, so a hit returned by several searches is tested and stored
    // once, in the order it was first found.
    auto add = [&](Candidate&& candidate) {
        if (seen.insert(candidate.id).second && holds(criterion, candidate)) candidates.push_back(std::move(candidate));
    };
    std::vector<Library::SearchResult> results;
    // One library search per text, each limited to `kMaxCount` results.
    for (const std::string& text : texts) results.push_back(library_.search(context.viewer, text, kMaxCount, 0));
    for (const std::string& genre : genres) {
        Library::SearchResult byGenre;
        // Genre hits are tracks only, taken from the first page of the genre.
        byGenre.tracks = library_.genreTracks(context.viewer, genre, Library::Paging{0, kMaxCount}).items;
        results.push_back(std::move(byGenre));
    }
    // Candidate order is texts first then genres, and within each result artists, then albums,
    // then tracks; this order is what start and count page over.
    for (const Library::SearchResult& found : results) {
        for (const Library::Artist& artist : found.artists) {
            Candidate candidate;
            candidate.id = "music/artists/" + std::to_string(artist.id);
            candidate.upnpClass = "object.container.person.musicArtist";
            candidate.title = artist.name;
            candidate.artists = {artist.name};
            // Artist and album hits carry the same container fragments browse would send, so a
            // device can open them directly.
            candidate.didl = writer.container(candidate.id, "music/artists", artist.name, candidate.upnpClass.c_str(), -1,
                                              writer.artURIs("/upnp/art/artist/" + std::to_string(artist.id)));
            add(std::move(candidate));
        }
        for (const Library::Album& album : found.albums) {
            Candidate candidate;
            candidate.id = "music/albums/" + std::to_string(album.id);
            candidate.upnpClass = "object.container.album.musicAlbum";
            candidate.title = candidate.album = album.name;
            candidate.genre = album.genre;
            if (!album.artist.empty()) candidate.artists = {album.artist};
            candidate.didl = writer.container(candidate.id, "music/albums", album.name, candidate.upnpClass.c_str(),
                                              album.tracks, writer.albumExtra(album));
            add(std::move(candidate));
        }
        for (const Library::Track& track : found.tracks) {
            // A track's id is placed under its album when it has one, otherwise under its folder,
            // and otherwise under its share's top folder. For example, track 7 in album 3 becomes
            // "music/albums/3/t7".
            const std::string parent = track.albumId != 0 ? "music/albums/" + std::to_string(track.albumId)
                                       : track.folderId != 0
                                           ? "music/folders/" + std::to_string(track.shareId) + "/" + std::to_string(track.folderId)
                                           : "music/folders/" + std::to_string(track.shareId);
            Candidate candidate;
            // Tracks found through different texts get the same id here and are deduped by `add`.
            candidate.id = parent + "/t" + std::to_string(track.id);
            const MediaFormat* format = MediaFormats::ofName(track.name);
            candidate.upnpClass = !format ? "object.item"
                                  : format->kind == MediaFormat::Kind::kImage ? "object.item.imageItem.photo"
                                  : format->kind == MediaFormat::Kind::kVideo ? "object.item.videoItem"
                                                                              : "object.item.audioItem.musicTrack";
            // The file name is matched whole, extension included, when there is no tag title,
            // while the rendered item shows it without the extension.
            candidate.title = track.title.empty() ? track.name : track.title;
            candidate.album = track.album;
            candidate.genre = track.genre;
            if (!track.artist.empty()) candidate.artists.push_back(track.artist);
            if (!track.albumArtist.empty() && track.albumArtist != track.artist) candidate.artists.push_back(track.albumArtist);
            candidate.didl = writer.item(parent, track);
            add(std::move(candidate));
        }
    }
    // `total` counts every match; the loop below sends only the window from `start`, and a start
    // past the end gives an empty DIDL list.
    result.total = static_cast<int64_t>(candidates.size());
    result.didl = kDidlStart;
    // `returned` starts at zero in `Result` and is counted up per fragment sent.
    for (int64_t i = start; i < result.total && i < start + count; ++i) {
        result.didl += candidates[static_cast<size_t>(i)].didl;
        ++result.returned;
    }
    result.didl += kDidlEnd;
    return result;
}
