#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the network media server finds the playlists of the account devices browse as. The
// playlists are kept by a library above this one, which installs the source at start-up; without
// one the Playlists container is empty.
class PlaylistSource {
public:
    struct Playlist {
        int64_t id = 0;
        std::string name;
        std::vector<int64_t> tracks;  // in order; filled by playlist() only
        int64_t trackCount = 0;
    };

    virtual ~PlaylistSource() = default;
    // The user's own playlists and the public ones of others.
    virtual std::vector<Playlist> playlists(int64_t userId) = 0;
    // False when the user may not see it.
    virtual bool playlist(int64_t userId, int64_t playlistId, Playlist& playlist) = 0;

    static void install(PlaylistSource* source);
    static PlaylistSource* installed();
};
