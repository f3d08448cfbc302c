#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "library/Library.h"
#include "subsonic/Answer.h"

class HttpServerRequest;
class HttpServerResponse;
class User;

namespace subsonic {

// Ids as the API hands them out: a kind and the library's stable numbers, so an id stays valid
// across index runs and names its kind for methods that take several ("tr-12", "al-3", "ar-7",
// "fo-2-15" for folder 15 of share 2, "fo-2-0" for its top; "pl-4" a playlist).
struct Id {
    enum class Kind { kNone, kTrack, kAlbum, kArtist, kFolder, kPlaylist };
    Kind kind = Kind::kNone;
    int64_t number = 0;  // the track, album, artist, folder or playlist
    int64_t share = 0;   // folders only

    static Id parse(const std::string& text);
    static std::string track(int64_t id) { return "tr-" + std::to_string(id); }
    static std::string album(int64_t id) { return "al-" + std::to_string(id); }
    static std::string artist(int64_t id) { return "ar-" + std::to_string(id); }
    static std::string folder(int64_t share, int64_t id) {
        return "fo-" + std::to_string(share) + "-" + std::to_string(id);
    }
    static std::string playlist(int64_t id) { return "pl-" + std::to_string(id); }
};

// One request to a method: who asks (the user and what the user may see from the client's
// address), its parameters and the answer being built. A method either fills `answer` (or fails it)
// or sends the response itself (a file, a picture) and sets `sent`.
struct Call {
    HttpServerRequest& request;
    HttpServerResponse& response;
    std::shared_ptr<User> user;
    Library::Viewer viewer;
    Answer answer;
    bool sent = false;

    Call(HttpServerRequest& request, HttpServerResponse& response) : request(request), response(response) {}

    bool has(const char* name) const;
    std::string text(const char* name) const;
    std::vector<std::string> texts(const char* name) const;
    int64_t integer(const char* name, int64_t fallback) const;
    // A required parameter: false with error 10 answered when it is missing.
    bool require(const char* name, std::string& value);
    void notFound(const std::string& what) { answer.fail(70, what + " not found"); }
    void notAuthorised(const std::string& what) { answer.fail(50, "User is not authorized for " + what); }

    // The viewer narrowed to one share when "musicFolderId" names one; false (and the answer failed)
    // when it names a share the user may not see.
    bool narrowToMusicFolder(Library::Viewer& narrowed);

    // The track's path below its share's folder (shown to clients in place of the server's path).
    std::string relativePath(const Library::Track& track);
    // The content type the site maps the file's extension to.
    std::string contentType(const std::string& extension) const;

private:
    std::vector<std::pair<int64_t, std::string>> sharePaths_;
};

// Elements shared by several methods.
void songElement(Call& call, Element& element, const Library::Track& track);
void albumElement(Call& call, Element& element, const Library::Album& album);  // ID3 album
void albumDirectoryElement(Call& call, Element& element, const Library::Album& album);  // album as a folder
void artistElement(Call& call, Element& element, const Library::Artist& artist);
std::string isoTime(int64_t seconds);

// Whether the client's version is at least 1.2.0 ("1.16.1", "1.2"); an absent one passes.
bool versionAccepted(const std::string& version);

using Method = void (*)(Call&);
// The method of that name (without ".view"), or null when the API has none here.
Method findMethod(const std::string& name);
// Whether the method answers without a log-on.
bool isPublicMethod(const std::string& name);

// Method groups, registered by name in Methods.cpp.
void ping(Call&);
void getLicense(Call&);
void getOpenSubsonicExtensions(Call&);
void getUser(Call&);
void getMusicFolders(Call&);
void getIndexes(Call&);
void getMusicDirectory(Call&);
void getArtists(Call&);
void getArtist(Call&);
void getAlbum(Call&);
void getSong(Call&);
void getAlbumList(Call&);
void getAlbumList2(Call&);
void getRandomSongs(Call&);
void getSongsByGenre(Call&);
void getGenres(Call&);
void search2(Call&);
void search3(Call&);
void getScanStatus(Call&);
void startScan(Call&);
void stream(Call&);
void download(Call&);
void getCoverArt(Call&);
void getLyricsBySongId(Call&);
void getPlaylists(Call&);
void getPlaylist(Call&);
void createPlaylist(Call&);
void updatePlaylist(Call&);
void deletePlaylist(Call&);
void star(Call&);
void unstar(Call&);
void getStarred(Call&);
void getStarred2(Call&);
void setRating(Call&);
void scrobble(Call&);
void getNowPlaying(Call&);

}  // namespace subsonic
