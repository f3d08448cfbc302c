#include "library/LibraryJson.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace libraryjson {
namespace {

// Builds one JSON object or array; keys are ours, values are escaped.
class Json {
public:
    Json& open(char bracket) {
        comma();
        text_ += bracket;
        first_ = true;
        return *this;
    }
    Json& close(char bracket) {
        text_ += bracket;
        first_ = false;
        return *this;
    }
    Json& key(const char* name) {
        comma();
        text_ += '"';
        text_ += name;
        text_ += "\":";
        first_ = true;  // the value follows without a comma
        return *this;
    }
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
    template <typename Value>
    Json& field(const char* name, const Value& v) {
        return key(name).value(v);
    }
    Json& field(const char* name, const char* v) { return key(name).value(std::string(v)); }
    Json& field(const char* name, int v) { return key(name).value(static_cast<int64_t>(v)); }
    std::string take() { return std::move(text_); }

private:
    void comma() {
        if (!first_) text_ += ',';
        first_ = false;
    }
    std::string text_;
    bool first_ = true;
};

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

Library::Paging paging(const Parameter& parameter) {
    Library::Paging paging;
    paging.offset = integer(parameter, "offset", 0);
    paging.limit = integer(parameter, "limit", 100);
    return paging;
}

std::string withoutExtension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

void track(Json& json, const Library::Track& t) {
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
        .field("added", t.added)
        .close('}');
}

void folder(Json& json, const Library::Folder& f) {
    json.open('{')
        .field("id", f.id)
        .field("share", f.shareId)
        .field("name", f.name)
        .field("folders", f.folders)
        .field("files", f.files)
        .close('}');
}

void artist(Json& json, const Library::Artist& a) {
    json.open('{').field("id", a.id).field("name", a.name).field("albums", a.albums).field("tracks", a.tracks).close('}');
}

void album(Json& json, const Library::Album& a) {
    json.open('{')
        .field("id", a.id)
        .field("album", a.name)
        .field("artist", a.artist)
        .field("artistId", a.artistId)
        .field("compilation", a.compilation)
        .field("year", a.year)
        .field("genre", a.genre)
        .field("tracks", a.tracks);
    if (a.discs) json.field("discs", a.discs);
    if (a.appearsOn) json.field("appearsOn", true);
    json.close('}');
}

template <typename Entry, typename Write>
void list(Json& json, const char* name, const std::vector<Entry>& entries, Write write) {
    json.key(name).open('[');
    for (const Entry& entry : entries) write(json, entry);
    json.close(']');
}

template <typename Entry, typename Write>
void page(Json& json, int64_t total, const Library::Paging& asked, const std::vector<Entry>& entries, Write write) {
    json.field("total", total).field("offset", std::max<int64_t>(0, asked.offset));
    json.field("limit", std::min<int64_t>(500, std::max<int64_t>(1, asked.limit)));
    list(json, "items", entries, write);
}

Answer failure(int status, const char* code, const char* message) {
    Json json;
    json.open('{').field("error", code).field("message", message).field("status", status).close('}');
    return {status, json.take()};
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

Answer answer(const Library& library, const Library::Viewer& viewer, const std::string& what, const Parameter& parameter) {
    Json json;
    json.open('{');
    if (what == "artists") {
        const Library::Paging asked = paging(parameter);
        const std::string letter = parameter("letter");
        if (!letter.empty() && letter != "#" && !(letter.size() == 1 && std::isalpha(static_cast<unsigned char>(letter[0]))))
            return failure(400, "bad-request", "The parameter \"letter\" must be A to Z or #.");
        const auto found = library.artists(viewer, letter, asked);
        json.key("letters").open('[');
        for (const std::string& l : library.artistLetters(viewer)) json.value(l);
        json.close(']');
        page(json, found.total, asked, found.items, artist);
    } else if (what == "albums") {
        const Library::Paging asked = paging(parameter);
        int64_t artistId = integer(parameter, "artistId", 0);
        const std::string name = parameter("artist");
        if (artistId == 0 && !name.empty()) artistId = library.findArtist(name);
        Library::Artist found;
        const bool byArtist = artistId != 0 || !name.empty();
        if (byArtist) {
            if (artistId == 0 || !library.artist(viewer, artistId, found)) {
                json.field("artist", name).field("artistId", 0);
                page(json, 0, asked, std::vector<Library::Album>(), album);
                return {200, json.close('}').take()};
            }
            json.field("artist", found.name).field("artistId", found.id);
        }
        const auto albums = library.albums(viewer, artistId, asked);
        page(json, albums.total, asked, albums.items, album);
    } else if (what == "album") {
        int64_t albumId = integer(parameter, "id", 0);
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
        list(json, "items", library.recent(viewer, integer(parameter, "limit", 20)), track);
    } else if (what == "folder") {
        const Library::Paging asked = paging(parameter);
        Library::FolderPage found;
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
        list(json, "crumbs", found.crumbs, [](Json& j, const Library::Folder& f) {
            j.open('{').field("id", f.id).field("name", f.name).close('}');
        });
        json.field("total", found.total).field("offset", std::max<int64_t>(0, asked.offset));
        json.field("limit", std::min<int64_t>(500, std::max<int64_t>(1, asked.limit)));
        json.key("items").open('[');
        for (const auto& f : found.folders) folder(json, f);
        for (const auto& t : found.files) track(json, t);
        json.close(']');
        json.field("folderCount", static_cast<int64_t>(found.folders.size()));
    } else if (what == "search") {
        const auto found = library.search(viewer, parameter("q"), integer(parameter, "limit", 10), integer(parameter, "offset", 0));
        list(json, "artists", found.artists, artist);
        list(json, "albums", found.albums, album);
        list(json, "tracks", found.tracks, track);
        list(json, "folders", found.folders, folder);
    } else if (what == "played") {
        // What a session last played, by its stream hash: for administrators, in any share.
        Library::Track found;
        if (!viewer.administrator) return failure(403, "forbidden", "Only administrators may see this.");
        if (!library.trackByHash(parameter("hash"), found)) return failure(404, "not-found", "There is no such file.");
        json.key("track");
        track(json, found);
    } else if (what == "pictureSources") {
        const std::string kind = parameter("kind");
        const int64_t id = integer(parameter, "id", 0);
        Library::PictureSources sources;
        bool found = false;
        if (kind == "album") found = library.albumPictureSources(viewer, id, sources);
        else if (kind == "artist") found = library.artistPictureSources(viewer, id, sources);
        else if (kind == "track") found = library.trackPictureSources(viewer, id, sources);
        else if (kind == "folder") found = library.folderPictureSources(viewer, integer(parameter, "share", -1), id, sources);
        else return failure(400, "bad-request", "Name an album, an artist, a track or a folder.");
        if (!found) return failure(404, "not-found", "There is no such item.");
        list(json, "tracks", sources.tracks, [](Json& j, const std::string& path) { j.value(path); });
        list(json, "folders", sources.folders, [](Json& j, const std::string& path) { j.value(path); });
        list(json, "pictureFiles", sources.pictureFiles, [](Json& j, const std::string& path) { j.value(path); });
        json.field("stamp", sources.stamp);
    } else {
        return failure(400, "bad-request", "Unknown question.");
    }
    return {200, json.close('}').take()};
}

}  // namespace libraryjson
