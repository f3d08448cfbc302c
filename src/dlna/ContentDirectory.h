#pragma once

#include <cstdint>
#include <string>

#include "library/Library.h"

// The ContentDirectory of the network media server over the library: the tree of objects
// (Music > Folders, Artists, Albums, Genres, Years, Playlists), Browse and Search answered as
// DIDL-Lite. Every answer is limited to what the viewer may see. Safe from several threads.
class ContentDirectory {
public:
    // The most entries one Browse or Search answers; a device pages on for more.
    static constexpr int64_t kMaxCount = 500;

    struct Context {
        Library::Viewer viewer;
        int64_t accountId = 0;  // whose playlists show
        std::string baseUrl;  // "http://192.168.1.20:8081", where devices fetch media and pictures
    };
    struct Result {
        int error = 0;  // a UPnP error code; 0 when answered
        std::string didl;
        int64_t returned = 0;
        int64_t total = 0;
    };

    explicit ContentDirectory(const Library& library) : library_(library) {}

    // `sort` may be empty, "+dc:title" or "-dc:title".
    Result browse(const Context& context, const std::string& objectId, bool metadata, const std::string& filter,
                  int64_t start, int64_t count, const std::string& sort) const;
    // Criteria over dc:title, dc:creator, upnp:artist, upnp:album, upnp:genre, upnp:class (and @id,
    // @parentID, @refID), joined by "and" and "or": the names looked for are found by the library's
    // word search (words that start so), then every relation is checked on what it found. Criteria
    // that name no text (the whole library) are refused with 708, as is anything unreadable.
    Result search(const Context& context, const std::string& containerId, const std::string& criteria,
                  const std::string& filter, int64_t start, int64_t count) const;

    static constexpr const char* kSortCapabilities = "dc:title";
    static constexpr const char* kSearchCapabilities = "dc:title,dc:creator,upnp:artist,upnp:album,upnp:genre,upnp:class";

private:
    const Library& library_;
};
