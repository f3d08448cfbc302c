#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Singleton.h"
#include "media/IndexerListener.h"
#include "media/ShareManagerListener.h"

class User;

// The one place that answers questions about the media: shares and folders, artists, albums,
// tracks, genres, years, search, picture sources, recently added. Every answer is limited to the
// shares whose rules admit a given user at a given address (a Viewer), and every list is paged.
//
// It keeps its derived tables (library/LibraryTables) in step with the index: as an observer of the
// indexer it derives a share's rows inside the run's own transaction, and at start it derives
// what an index written before it lacks.
class Library : public Singleton<Library>, public IndexerListener, public ShareManagerListener {
public:
    // Who asks: the dbIds of the shares they may use, in the share manager's order.
    struct Viewer {
        std::vector<int64_t> shareIds;
        bool administrator = false;
        int64_t userId = 0;  // the user's dbId: whose playlists, stars and plays (UserData)
        bool sees(int64_t shareId) const;
    };

    struct Paging {
        int64_t offset = 0;
        int64_t limit = 100;
    };

    struct Track {
        int64_t id = 0;        // stable track id
        int64_t itemId = 0;    // the [items] row, which a rename replaces
        int64_t shareId = 0;
        int64_t folderId = 0;  // 0: the share's top folder
        int64_t albumId = 0;   // 0: no album tag
        int64_t artistId = 0;  // the first artist
        std::string hash, name, path, title, artist, album, albumArtist, genre, composer, codec;
        int64_t year = 0, track = 0, disc = 0, length = 0, lengthMs = 0, size = 0;
        int64_t bitRate = 0, sampleRate = 0, bitDepth = 0, channels = 0, lastWriteTime = 0, added = 0;
    };

    struct Folder {
        int64_t id = 0;  // stable folder id; 0 for a share's top folder
        int64_t itemId = 0;
        int64_t shareId = 0;
        std::string name, path;
        int64_t folders = 0, files = 0;
    };

    struct Artist {
        int64_t id = 0;
        std::string name;
        int64_t albums = 0, tracks = 0;
    };

    struct Album {
        int64_t id = 0;
        std::string name;
        int64_t artistId = 0;
        std::string artist;  // the album artist ("Various Artists" for a compilation)
        bool compilation = false;
        int64_t year = 0, tracks = 0, discs = 0;
        std::string genre;
        bool appearsOn = false;  // in an artist's list: the artist has tracks on it but is not its album artist
    };

    template <typename Entry>
    struct Page {
        int64_t total = 0;
        std::vector<Entry> items;
    };

    struct FolderPage {
        Folder folder;                 // the folder asked for, with its counts
        int64_t size = 0;              // bytes of its files
        std::vector<Folder> crumbs;    // from the share's top folder down to it
        int64_t total = 0;             // entries: sub-folders then files
        std::vector<Folder> folders;   // of the page
        std::vector<Track> files;      // of the page
    };

    struct Count {
        std::string name;  // a genre, or a year as text
        int64_t tracks = 0;
        int64_t albums = 0;  // genres only
    };

    struct SearchResult {
        std::vector<Artist> artists;
        std::vector<Album> albums;
        std::vector<Track> tracks;
        std::vector<Folder> folders;
    };

    Library();
    ~Library() override;

    // Creates the derived tables where missing and derives the shares the index holds (an index
    // written before the library existed, or by a run that was interrupted after the last start).
    bool initialize();

    // The articles that sorting passes over ("library.ignoredArticles").
    std::vector<std::string> articles() const;

    Viewer viewer(const User& user, const std::string& address) const;

    // Lists. Each answers nothing of a share the viewer may not use.
    Page<Artist> artists(const Viewer& viewer, const std::string& letter, const Paging& paging) const;
    // The first letters of the viewer's artists' sort names ("A" to "Z", "#" for the rest), in order.
    std::vector<std::string> artistLetters(const Viewer& viewer) const;
    bool artist(const Viewer& viewer, int64_t artistId, Artist& artist) const;
    // All albums by name; or an artist's own albums by year, then those it appears on. Without
    // `counted` the page's total stays 0: counting every album a viewer sees costs more than a page.
    Page<Album> albums(const Viewer& viewer, int64_t artistId, const Paging& paging, bool counted = true) const;
    bool album(const Viewer& viewer, int64_t albumId, Album& album) const;
    // An album's tracks by disc and track number.
    std::vector<Track> albumTracks(const Viewer& viewer, int64_t albumId) const;
    // Finds the album an older address names by its artist and album texts; 0 when none.
    int64_t findAlbum(const Viewer& viewer, const std::string& artist, const std::string& album) const;
    int64_t findArtist(const std::string& name) const;
    Page<Track> genreTracks(const Viewer& viewer, const std::string& genre, const Paging& paging) const;
    Page<Track> yearTracks(const Viewer& viewer, int64_t year, const Paging& paging) const;
    Page<Count> genres(const Viewer& viewer, const Paging& paging) const;
    Page<Count> years(const Viewer& viewer, const Paging& paging) const;
    std::vector<Track> recent(const Viewer& viewer, int64_t limit) const;
    bool track(const Viewer& viewer, int64_t trackId, Track& track) const;
    // Albums and artists of each share by its dbId, whoever may use it (for administrators' share
    // list); a share without any is left out. Counted again only after the library changed.
    struct ShareCounts {
        int64_t albums = 0, artists = 0;
    };
    std::map<int64_t, ShareCounts> shareCounts() const;
    // The file a stream link names, in any share (for administrators' session lists).
    bool trackByHash(const std::string& hash, Track& track) const;
    // A folder by its stable id (0: the share's top); false when the viewer may not see it.
    bool folder(const Viewer& viewer, int64_t shareId, int64_t folderId, const Paging& paging, FolderPage& page) const;
    // Every folder at the top of a share the viewer may see, with its id and name only, in no
    // order: one read for the apps' index of a share that may hold tens of thousands of them.
    std::vector<Folder> topFolders(const Viewer& viewer, int64_t shareId) const;
    // Ranked: exact and prefix matches of names first. `limit` and `offset` apply to each group.
    SearchResult search(const Viewer& viewer, const std::string& text, int64_t limit, int64_t offset) const;

    // Where pictures may come from, best first: for an album its tracks' paths in order and its
    // folders; for a folder its files and itself; for an artist the folders of its albums.
    struct PictureSources {
        std::vector<std::string> tracks;
        std::vector<std::string> folders;
        // Picture files of the index in those folders (cover.jpg, folder.png, ...; artist.jpg for
        // an artist), best first.
        std::vector<std::string> pictureFiles;
        std::string stamp;  // changes when any of the sources changes (for validators)
    };
    bool albumPictureSources(const Viewer& viewer, int64_t albumId, PictureSources& sources) const;
    bool folderPictureSources(const Viewer& viewer, int64_t shareId, int64_t folderId, PictureSources& sources) const;
    bool trackPictureSources(const Viewer& viewer, int64_t trackId, PictureSources& sources) const;
    bool artistPictureSources(const Viewer& viewer, int64_t artistId, PictureSources& sources) const;

    // The indexer's run has written its rows: derive the share's on the same transaction.
    void runWritten(const Event&, sqlite3x::connection& connection, int64_t shareId) override;
    void itemsMoved(const Event&, sqlite3x::connection& connection, int64_t shareId, const std::vector<int64_t>& itemIds) override;
    void runFinished(const Event&) override;

    // Grows whenever the library changed (after the change is committed), so a page can tell
    // cheaply whether what it shows is still current. Starts from the clock.
    uint64_t revision() const { return revision_.load(); }
    void shareRemoved(const Event&, const Share& share) override;

private:
    std::atomic<uint64_t> revision_;
    mutable std::mutex countsMutex_;
    mutable uint64_t countsRevision_ = 0;  // of the counts kept; 0: none yet
    mutable std::map<int64_t, ShareCounts> counts_;
    // Indexer thread only: what the run in progress did.
    bool movedInRun_ = false;
    bool wroteInRun_ = false;
};
