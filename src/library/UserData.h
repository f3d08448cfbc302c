#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Singleton.h"
#include "security/UserManagerListener.h"

class User;

// What each user keeps about the music: playlists, stars (favourites), ratings, play counts and
// the time last played, stored in the "server" database by the user's dbId and the library's
// stable ids (tracks, albums, artists), so they survive index runs and moved files. What is
// playing now is kept in memory only.
class UserData : public Singleton<UserData>, public UserManagerListener {
public:
    enum class Kind { kTrack, kAlbum, kArtist };

    struct Mark {
        int64_t starred = 0;  // when, seconds since 1970; 0: not starred
        int64_t rating = 0;   // 1 to 5; 0: none
    };
    struct Plays {
        int64_t count = 0;
        int64_t last = 0;  // seconds since 1970; 0: never
    };
    struct Playlist {
        int64_t id = 0;
        int64_t owner = 0;  // user dbId
        std::string name, comment;
        bool shared = false;  // "public": every user may see and play it
        int64_t created = 0, changed = 0;
        std::vector<int64_t> tracks;  // in order (filled by playlist())
        int64_t trackCount = 0;
    };
    struct NowPlaying {
        int64_t userId = 0;
        std::string userName;
        int64_t trackId = 0;
        int64_t since = 0;
        std::string player;
    };

    UserData();
    ~UserData() override;

    Mark mark(int64_t userId, Kind kind, int64_t id);
    bool star(int64_t userId, Kind kind, int64_t id, bool starred);
    // `rating` 0 removes it.
    bool rate(int64_t userId, Kind kind, int64_t id, int64_t rating);
    // (id, starred time), newest first.
    std::vector<std::pair<int64_t, int64_t>> starred(int64_t userId, Kind kind);

    Plays plays(int64_t userId, int64_t trackId);
    // A finished play: count + 1, last played now (or `when`).
    bool played(int64_t userId, int64_t trackId, int64_t albumId, int64_t when);
    // Tracks by last play (newest first) or by count (most first); (id, count, last).
    struct PlayedTrack {
        int64_t trackId = 0, count = 0, last = 0;
    };
    std::vector<PlayedTrack> playedTracks(int64_t userId, bool mostPlayed, int64_t limit, int64_t offset);

    void setNowPlaying(const NowPlaying& playing);
    // Everyone's, dropping what started more than an hour ago.
    std::vector<NowPlaying> nowPlaying();

    // Album ids for the lists "recent", "frequent", "highest" and "starred" of one user, of which
    // `visible` keeps those the user may see, paged after that filter.
    std::vector<int64_t> albumList(const User& user, const std::string& type, int64_t size, int64_t offset,
                                   const std::function<bool(int64_t)>& visible);

    // Playlists the user owns and the public ones of others.
    std::vector<Playlist> playlists(int64_t userId);
    // False when there is none the user may see (their own or a public one).
    bool playlist(int64_t userId, int64_t playlistId, Playlist& playlist);
    // The new playlist's id; 0 on failure.
    int64_t createPlaylist(int64_t userId, const std::string& name, const std::vector<int64_t>& tracks);
    // Only the owner changes a playlist. Empty optionals leave fields alone.
    struct Change {
        bool setName = false, setComment = false, setShared = false, setTracks = false;
        std::string name, comment;
        bool shared = false;
        std::vector<int64_t> tracks;  // the whole new order when setTracks
    };
    bool updatePlaylist(int64_t userId, int64_t playlistId, const Change& change);
    // Edits the track order of the owner's playlist in one transaction, so two edits at once both
    // count; `edit` returns false to change nothing. False when the user does not own it.
    bool editTracks(int64_t userId, int64_t playlistId, const std::function<bool(std::vector<int64_t>&)>& edit);
    bool deletePlaylist(int64_t userId, int64_t playlistId);

    void userRemoved(const Event&, const User& user) override;

private:
    std::mutex nowMutex_;
    std::map<std::string, NowPlaying> now_;  // by user and player
};
