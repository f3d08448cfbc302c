/*
 * Checks the music library built from indexer output: how tagged files are grouped into albums,
 * artists and genres, how names are sorted and searched, that ids stay stable across rescans,
 * renames and moves, that a viewer only sees the shares its rules admit, and that tables missing
 * from an older index are derived at start. The fixture installs a tag reader keyed on file
 * content, initializes the indexer before creating the library and destroys the library
 * afterwards. addFile writes files, index or rescan runs a full indexing job, and queries then go
 * through a viewer listing the share ids they may read. One test uses real media files instead of
 * the table reader.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <map>
#include <mutex>

#include "IndexerFixture.h"
#include "support/TestMedia.h"
#include "config/ConfigManager.h"
#include "db/DatabaseManager.h"
#include "library/Library.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

namespace fs = boost::filesystem;

namespace {

// Tags by file content: each test file holds a key, so a renamed or moved file keeps its tags.
class TableReader : public MetadataReader {
public:
    // The metadata columns this reader reports to the indexer.
    const std::vector<std::string>& columnNames() const override {
        static const std::vector<std::string> kColumns = {
            "mdAlbum",    "mdAlbumArtist", "mdAlbumSort",  "mdArtist", "mdArtistSort", "mdArtists", "mdCompilation",
            "mdComposer", "mdDisc",        "mdGenre",      "mdGenres", "mdLength",     "mdTitle",   "mdTrack",   "mdYear"};
        return kColumns;
    }
    // Reads only the file's first line, which addFile writes as the key; an unknown key leaves
    // values untouched, and images are never filled.
    void read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>*) const override {
        std::ifstream file(path);
        std::string key;
        std::getline(file, key);
        // set and read share tags_ under one mutex, which is mutable because read is const.
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = tags_.find(key);
        if (values && found != tags_.end()) *values = found->second;
    }
    void set(const std::string& key, MetadataMap tags) {
        std::lock_guard<std::mutex> lock(mutex_);
        tags_[key] = std::move(tags);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, MetadataMap> tags_;
};

class LibraryTest : public ::testing::Test {
protected:
    // Mappings are installed before the indexer initializes, and the library is created only once
    // the indexer is ready; only paths ending in .mp3 go to the table reader.
    LibraryTest() {
        reader_ = std::make_shared<TableReader>();
        MetadataMappings mappings;
        mappings.add(".mp3$", reader_);
        Indexer::instance()->setMappings(mappings);
        EXPECT_TRUE(Indexer::instance()->initialize());
        Library::createInstance();
        EXPECT_TRUE(Library::instance()->initialize());
        media_ = home_.file("media");
        fs::create_directories(media_);
    }
    // Destroying the library singleton here makes each test create a fresh one.
    ~LibraryTest() override { Library::destroyInstance(); }

    // A file whose tags are `tags`; its content names them, and its size and time are its own.
    void addFile(const std::string& relative, MetadataMap tags) {
        const std::string path = media_ + "/" + relative;
        fs::create_directories(fs::path(path).parent_path());
        // files_ keeps counting through the test, so every key is unique and every file has a
        // different number of trailing x's, and so a different size; the third file holds file3, a
        // newline and three x's.
        const std::string key = "file" + std::to_string(++files_);
        std::ofstream(path) << key << "\n" << std::string(static_cast<size_t>(files_), 'x');
        reader_->set(key, std::move(tags));
    }

    int64_t index(const std::string& root = "") {
        // The share is created on the first call only, rooted at root or at the media folder;
        // later calls just rescan it and ignore root.
        if (shareId_ == 0) {
            Share share = home_.addShare("Music", root.empty() ? media_ : root);
            shareId_ = share.dbId();
        }
        rescan(shareId_);
        return shareId_;
    }

    static void rescan(int64_t shareId) {
        IndexJob job;
        job.shareId = shareId;
        job.allFiles = true;
        // A failed ASSERT in this void helper returns from the helper only, and the calling test
        // carries on.
        ASSERT_TRUE(Indexer::instance()->runJob(job));
    }

    // A viewer listing every share, so queries made through it are not narrowed by any permission
    // rule.
    static Library::Viewer everything() {
        Library::Viewer viewer;
        for (const Share& share : ShareManager::instance()->getShares()) viewer.shareIds.push_back(share.dbId());
        return viewer;
    }

    // Tracks are named by title; for a vector of tracks this non-template overload is chosen over
    // the template below.
    static std::vector<std::string> names(const std::vector<Library::Track>& tracks) {
        std::vector<std::string> result;
        for (const auto& track : tracks) result.push_back(track.title);
        return result;
    }

    template <typename Entry>
    static std::vector<std::string> names(const std::vector<Entry>& entries) {
        std::vector<std::string> result;
        for (const auto& entry : entries) result.push_back(entry.name);
        return result;
    }

    IndexerHome home_;
    std::shared_ptr<TableReader> reader_;
    std::string media_;
    int files_ = 0;
    int64_t shareId_ = 0;
};

MetadataMap tags(const std::string& title, const std::string& artist, const std::string& album,
                 std::initializer_list<std::pair<const std::string, std::string>> more = {}) {
    // Entries in more go in first, then title, artist and album overwrite any of the same keys.
    MetadataMap map(more);
    map["mdTitle"] = title;
    map["mdArtist"] = artist;
    map["mdAlbum"] = album;
    return map;
}

}  // namespace

TEST_F(LibraryTest, GroupsCompilationsAndDiscsIntoOneAlbumEach) {
    // Two tracks by different artists share an album artist tag, so together they form one
    // compilation.
    addFile("Now/01.mp3", tags("Opening", "Ann", "Now Hits", {{"mdAlbumArtist", "Various Artists"}, {"mdTrack", "1"}}));
    addFile("Now/02.mp3", tags("Second", "Bob", "Now Hits", {{"mdAlbumArtist", "Various Artists"}, {"mdTrack", "2"}}));
    // The files are written out of disc and track order; albumTracks must still return disc 1
    // before disc 2, and each disc by track number.
    addFile("Live/CD2/01.mp3", tags("Encore", "Cat", "Live", {{"mdDisc", "2/2"}, {"mdTrack", "1"}}));
    addFile("Live/CD1/02.mp3", tags("Middle", "Cat", "Live", {{"mdDisc", "1/2"}, {"mdTrack", "2"}}));
    addFile("Live/CD1/01.mp3", tags("Start", "Cat", "Live", {{"mdDisc", "1/2"}, {"mdTrack", "1"}}));
    // A compilation flag without an album artist tag, tracks by different artists.
    addFile("Mix/a.mp3", tags("One", "Dan", "Mixtape", {{"mdCompilation", "1"}}));
    addFile("Mix/b.mp3", tags("Two", "Eve", "Mixtape", {{"mdCompilation", "1"}}));
    index();
    Library& library = *Library::instance();
    const Library::Viewer viewer = everything();

    // Artist 0 returns the albums of every artist here, listed by name.
    const auto albums = library.albums(viewer, 0, {}).items;
    ASSERT_EQ(albums.size(), 3u) << testing::PrintToString(names(albums));
    EXPECT_EQ(names(albums), (std::vector<std::string>{"Live", "Mixtape", "Now Hits"}));
    for (const auto& album : albums) {
        if (album.name == "Live") {
            EXPECT_EQ(album.artist, "Cat");
            EXPECT_FALSE(album.compilation);
            Library::Album detail;
            ASSERT_TRUE(library.album(viewer, album.id, detail));
            // One album with two discs and three tracks: the CD1 and CD2 folders do not split it.
            EXPECT_EQ(detail.discs, 2);
            EXPECT_EQ(detail.tracks, 3);
            EXPECT_EQ(names(library.albumTracks(viewer, album.id)), (std::vector<std::string>{"Start", "Middle", "Encore"}));
        } else {
            // The compilation flagged without an album artist gets the same album artist as the
            // tagged one.
            EXPECT_EQ(album.artist, "Various Artists") << album.name;
            EXPECT_TRUE(album.compilation) << album.name;
            EXPECT_EQ(album.tracks, 2) << album.name;
            const auto tracks = library.albumTracks(viewer, album.id);
            ASSERT_EQ(tracks.size(), 2u);
            EXPECT_NE(tracks[0].artist, tracks[1].artist);  // each keeps its own
        }
    }

    // Various Artists holds both compilations; a track artist lists the compilation it appears on.
    const int64_t various = library.findArtist("various artists");
    ASSERT_NE(various, 0);
    EXPECT_EQ(library.albums(viewer, various, {}).total, 2);
    const auto anns = library.albums(viewer, library.findArtist("Ann"), {}).items;
    ASSERT_EQ(anns.size(), 1u);
    EXPECT_EQ(anns[0].name, "Now Hits");
    // appearsOn marks an album that is listed for one of its track artists rather than for its
    // album artist.
    EXPECT_TRUE(anns[0].appearsOn);
    // An address made from a track's own artist still finds the album.
    EXPECT_EQ(library.findAlbum(viewer, "Bob", "Now Hits"), library.findAlbum(viewer, "Various Artists", "now hits"));
}

TEST_F(LibraryTest, SortsBySortNamesWithoutArticlesCaseOrAccents) {
    // Articles are whole leading words, so a name that only begins with an article's letters is
    // left as it is.
    ConfigManager::instance()->setString("library.ignoredArticles", "The A Die");
    addFile("1.mp3", tags("t", "The Beatles", "x1"));
    addFile("2.mp3", tags("t", "beck", "x2"));
    addFile("3.mp3", tags("t", "David Bowie", "x3", {{"mdArtistSort", "Bowie, David"}}));
    addFile("4.mp3", tags("t", "\xC3\x93lafur Arnalds", "x4"));
    addFile("5.mp3", tags("t", "Die \xC3\x84rzte", "x5"));
    addFile("6.mp3", tags("t", "ABBA", "x6"));
    addFile("7.mp3", tags("t", "808 State", "x7"));
    addFile("8.mp3", tags("t", "Nobody", "The Zebra Album"));
    addFile("9.mp3", tags("t", "Nobody", "Another Album"));
    index();
    Library& library = *Library::instance();
    const Library::Viewer viewer = everything();

    // Sorting goes by sort key, while display names keep their articles: the number first, then
    // the names stripped of articles under A and B, the sort-tagged name under B, and the name
    // with a non-ASCII first letter under O.
    EXPECT_EQ(names(library.artists(viewer, "", {}).items),
              (std::vector<std::string>{"808 State", "ABBA", "Die \xC3\x84rzte", "The Beatles", "beck", "David Bowie",
                                        "Nobody", "\xC3\x93lafur Arnalds"}));
    EXPECT_EQ(names(library.artists(viewer, "b", {}).items),
              (std::vector<std::string>{"The Beatles", "beck", "David Bowie"}));
    EXPECT_EQ(names(library.artists(viewer, "#", {}).items), (std::vector<std::string>{"808 State"}));
    // Only letters that occur are listed, with digits gathered under # at the end, even though the
    // numeric name sorts first.
    EXPECT_EQ(library.artistLetters(viewer), (std::vector<std::string>{"A", "B", "N", "O", "#"}));
    // The album's leading article is dropped too, so The Zebra Album sorts under Z, after Another
    // Album, whose first word is not an article.
    EXPECT_EQ(names(library.albums(viewer, library.findArtist("Nobody"), {}).items),
              (std::vector<std::string>{"Another Album", "The Zebra Album"}));
    // Paged: the total stays, the page moves.
    const auto second = library.artists(viewer, "", {2, 2});
    EXPECT_EQ(second.total, 8);
    EXPECT_EQ(names(second.items), (std::vector<std::string>{"Die \xC3\x84rzte", "The Beatles"}));

    // Without articles, the next start sorts "The Beatles" under T.
    ConfigManager::instance()->setString("library.ignoredArticles", "");
    // Sort keys are worked out again when the library initializes, so the changed setting takes
    // effect only after this call.
    ASSERT_TRUE(library.initialize());
    EXPECT_EQ(names(library.artists(viewer, "t", {}).items), (std::vector<std::string>{"The Beatles"}));
    EXPECT_EQ(names(library.artists(viewer, "d", {}).items), (std::vector<std::string>{"Die \xC3\x84rzte"}));  // Bowie keeps his sort tag
}

TEST_F(LibraryTest, IdsSurviveARescanAndRenamedOrMovedFiles) {
    addFile("Band/Album/01.mp3", tags("First", "Band", "Album", {{"mdTrack", "1"}}));
    addFile("Band/Album/02.mp3", tags("Second", "Band", "Album", {{"mdTrack", "2"}}));
    // This file does not match the .mp3 mapping, so it gets no tags, yet it is still listed in its
    // folder.
    addFile("Band/Album/cover.jpg", {});
    // This track lies in another folder but carries the same album tags, so the album spans two
    // folders until the move below.
    addFile("Other/03.mp3", tags("Third", "Band", "Album", {{"mdTrack", "3"}}));
    const int64_t shareId = index();
    Library& library = *Library::instance();
    const Library::Viewer viewer = everything();

    const int64_t albumId = library.findAlbum(viewer, "Band", "Album");
    ASSERT_NE(albumId, 0);
    const auto before = library.albumTracks(viewer, albumId);
    ASSERT_EQ(before.size(), 3u);
    Library::FolderPage top;
    // Folder id 0 asks for the top level of the share.
    ASSERT_TRUE(library.folder(viewer, shareId, 0, {}, top));
    ASSERT_EQ(names(top.folders), (std::vector<std::string>{"Band", "Other"}));
    const int64_t bandId = top.folders[0].id;
    Library::FolderPage band;
    ASSERT_TRUE(library.folder(viewer, shareId, bandId, {}, band));
    ASSERT_EQ(band.folders.size(), 1u);
    const int64_t albumFolderId = band.folders[0].id;
    Library::FolderPage albumFolder;
    ASSERT_TRUE(library.folder(viewer, shareId, albumFolderId, {}, albumFolder));
    ASSERT_EQ(albumFolder.files.size(), 3u);
    // The test relies on the cover being first in the folder listing, and checks the same position
    // again after the renames.
    const int64_t coverId = albumFolder.files[0].id;

    // A rescan with nothing changed must keep album and track ids; before is in track-number
    // order.
    rescan(shareId);
    EXPECT_EQ(library.findAlbum(viewer, "Band", "Album"), albumId);
    const auto again = library.albumTracks(viewer, albumId);
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].id, before[i].id);

    // The album's folder and the folder above it renamed, one file renamed, one moved elsewhere.
    fs::rename(media_ + "/Band", media_ + "/The Band");
    fs::rename(media_ + "/The Band/Album", media_ + "/The Band/Album (2001)");
    fs::rename(media_ + "/The Band/Album (2001)/02.mp3", media_ + "/The Band/Album (2001)/02 Second.mp3");
    // 03.mp3 changes both folder and name, yet its track id must survive.
    fs::rename(media_ + "/Other/03.mp3", media_ + "/The Band/Album (2001)/03.mp3");
    rescan(shareId);

    EXPECT_EQ(library.findAlbum(viewer, "Band", "Album"), albumId);
    const auto after = library.albumTracks(viewer, albumId);
    ASSERT_EQ(after.size(), 3u);
    for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, before[i].id) << after[i].path;
        EXPECT_NE(after[i].path, before[i].path);
        // All three tracks, including the one moved from Other, now sit in the renamed album
        // folder, which keeps its id.
        EXPECT_EQ(after[i].folderId, albumFolderId);
    }
    ASSERT_TRUE(library.folder(viewer, shareId, bandId, {}, band));
    EXPECT_EQ(band.folder.name, "The Band");
    ASSERT_TRUE(library.folder(viewer, shareId, albumFolderId, {}, albumFolder));
    EXPECT_EQ(albumFolder.folder.name, "Album (2001)");
    // The crumb at index 1 is the renamed band folder, still under its old id.
    ASSERT_EQ(albumFolder.crumbs.size(), 3u);
    EXPECT_EQ(albumFolder.crumbs[1].id, bandId);
    ASSERT_EQ(albumFolder.files.size(), 4u);
    EXPECT_EQ(albumFolder.files[0].id, coverId);  // an untagged file too

    // A file that really is gone takes its id with it; a new one gets a new id.
    fs::remove(media_ + "/The Band/Album (2001)/01.mp3");
    addFile("The Band/Album (2001)/04.mp3", tags("Fourth", "Band", "Album", {{"mdTrack", "4"}}));
    rescan(shareId);
    const auto last = library.albumTracks(viewer, albumId);
    ASSERT_EQ(last.size(), 3u);
    // With First gone, the track-number order is Second, Third, Fourth, and the first two keep the
    // ids they had before any rename.
    EXPECT_EQ(last[0].id, before[1].id);
    EXPECT_EQ(last[1].id, before[2].id);
    // The new file gets a fresh id, larger than Third's.
    EXPECT_GT(last[2].id, before[2].id);
}

TEST_F(LibraryTest, SearchIgnoresCaseAndAccentsAndRanksNamesFirst) {
    // Names and titles with accented letters must be found by unaccented queries in any case.
    addFile("a.mp3", tags("Halo", "Beyonc\xC3\xA9", "I Am", {{"mdComposer", "Ryan Tedder"}}));
    addFile("b.mp3", tags("Hopp\xC3\xADpolla", "Sigur R\xC3\xB3s", "Takk"));
    addFile("c.mp3", tags("Live Forever", "Oasis", "Definitely Maybe"));
    addFile("d.mp3", tags("Song", "Live", "Throwing Copper"));
    addFile("e.mp3", tags("Other", "Liver Band", "Live"));
    addFile("Live Bootlegs/tape07.mp3", tags("Untitled", "Nobody", ""));
    index();
    Library& library = *Library::instance();
    const Library::Viewer viewer = everything();

    EXPECT_EQ(names(library.search(viewer, "beyonce", 10, 0).artists), (std::vector<std::string>{"Beyonc\xC3\xA9"}));
    EXPECT_EQ(names(library.search(viewer, "SIGUR ros", 10, 0).artists), (std::vector<std::string>{"Sigur R\xC3\xB3s"}));
    // A query word also matches as a prefix of a name word.
    EXPECT_EQ(names(library.search(viewer, "sig", 10, 0).artists), (std::vector<std::string>{"Sigur R\xC3\xB3s"}));
    EXPECT_EQ(names(library.search(viewer, "hoppipolla", 10, 0).tracks), (std::vector<std::string>{"Hopp\xC3\xADpolla"}));
    EXPECT_EQ(names(library.search(viewer, "tedder", 10, 0).tracks), (std::vector<std::string>{"Halo"}));  // composer
    EXPECT_EQ(names(library.search(viewer, "tape07", 10, 0).tracks), (std::vector<std::string>{"Untitled"}));  // file name

    // For live, the artist named exactly Live, the one starting Liver, the album Live, the folder
    // Live Bootlegs and several tracks all match.
    const Library::SearchResult live = library.search(viewer, "live", 10, 0);
    ASSERT_EQ(live.artists.size(), 2u);
    EXPECT_EQ(live.artists[0].name, "Live");  // exact before prefix
    EXPECT_EQ(live.artists[1].name, "Liver Band");
    ASSERT_FALSE(live.albums.empty());
    EXPECT_EQ(live.albums[0].name, "Live");
    EXPECT_EQ(names(live.folders), (std::vector<std::string>{"Live Bootlegs"}));
    EXPECT_EQ(live.tracks.front().title, "Live Forever");  // a title above other names
    // Pages of one row walk the same list across the groups, and end.
    std::vector<std::string> artists, tracks;
    // Six one-row pages are joined group by group; they must rebuild the full lists, so each
    // offset yields the next row without gaps or repeats.
    for (int64_t offset = 0; offset < 6; ++offset) {
        const Library::SearchResult page = library.search(viewer, "live", 1, offset);
        for (const auto& artist : page.artists) artists.push_back(artist.name);
        for (const auto& track : page.tracks) tracks.push_back(track.title);
    }
    EXPECT_EQ(artists, names(live.artists));
    EXPECT_EQ(tracks, names(live.tracks));

    EXPECT_TRUE(library.search(viewer, "\"*(", 10, 0).artists.empty());  // no words: nothing, no error
}

TEST_F(LibraryTest, AnswersOnlyWhatTheShareRulesAdmit) {
    addFile("open/a.mp3", tags("Open Song", "Shared Artist", "Both Album"));
    addFile("closed/b.mp3", tags("Closed Song", "Shared Artist", "Both Album"));
    addFile("closed/c.mp3", tags("Secret Song", "Hidden Artist", "Hidden Album"));
    User user;
    user.setName("anna");
    ASSERT_TRUE(UserManager::instance()->addUser(user));

    Share open = home_.addShare("Open", media_ + "/open");
    Share closed = home_.addShare("Closed", media_ + "/closed");
    // The open share's rule leaves every pattern empty, and it admits the outside address used
    // below.
    open.setPermissions({Permission{"", "", "", true}});
    closed.setPermissions({Permission{"", "", "10.0.0.*", true}});  // from the local network only
    ASSERT_TRUE(ShareManager::instance()->updateShare(open));
    ASSERT_TRUE(ShareManager::instance()->updateShare(closed));
    rescan(open.dbId());
    rescan(closed.dbId());
    Library& library = *Library::instance();

    // From outside the network pattern, only the open share is visible.
    const Library::Viewer outside = library.viewer(user, "192.168.1.5");
    EXPECT_EQ(outside.shareIds, (std::vector<int64_t>{open.dbId()}));
    EXPECT_EQ(names(library.artists(outside, "", {}).items), (std::vector<std::string>{"Shared Artist"}));
    const auto albums = library.albums(outside, 0, {}).items;
    ASSERT_EQ(albums.size(), 1u);
    // Both Album exists in both shares, but for an outside viewer its track count covers only the
    // one track that viewer can see.
    EXPECT_EQ(albums[0].tracks, 1);  // the other share's track is not counted
    EXPECT_EQ(names(library.albumTracks(outside, albums[0].id)), (std::vector<std::string>{"Open Song"}));
    EXPECT_TRUE(library.search(outside, "secret", 10, 0).tracks.empty());
    EXPECT_TRUE(library.search(outside, "hidden", 10, 0).artists.empty());
    Library::FolderPage page;
    EXPECT_FALSE(library.folder(outside, closed.dbId(), 0, {}, page));
    Library::Album hidden;
    // The hidden album's id is found through an inside viewer and then tried from outside, where
    // the detail, its tracks and its picture sources are all refused.
    const int64_t hiddenId = library.findAlbum(library.viewer(user, "10.0.0.7"), "Hidden Artist", "Hidden Album");
    ASSERT_NE(hiddenId, 0);
    EXPECT_FALSE(library.album(outside, hiddenId, hidden));
    EXPECT_TRUE(library.albumTracks(outside, hiddenId).empty());
    Library::PictureSources sources;
    EXPECT_FALSE(library.albumPictureSources(outside, hiddenId, sources));

    const Library::Viewer inside = library.viewer(user, "10.0.0.7");
    // Inside, both shares are visible, so both Shared Artist and Hidden Artist are counted.
    EXPECT_EQ(library.artists(inside, "", {}).total, 2);
    EXPECT_EQ(library.search(inside, "secret", 10, 0).tracks.size(), 1u);

    // A user the rules do not name sees nothing at all.
    user.setDisabled(true);
    // Once disabled, the same inside address yields no shares and no artists.
    EXPECT_TRUE(library.viewer(user, "10.0.0.7").shareIds.empty());
    EXPECT_EQ(library.artists(library.viewer(user, "10.0.0.7"), "", {}).total, 0);

    // A removed share's rows go, and its albums with them at the next run.
    ASSERT_TRUE(ShareManager::instance()->removeShare(closed));
}

TEST_F(LibraryTest, AnIndexFromBeforeTheLibraryIsDerivedAtStart) {
    Library::destroyInstance();  // the old server: items only
    addFile("Old/1.mp3", tags("Track One", "Old Band", "Old Album", {{"mdTrack", "1"}}));
    addFile("Old/2.mp3", tags("Track Two", "Old Band", "Old Album", {{"mdTrack", "2"}}));
    index();
    {
        // Every derived table is dropped under an exclusive connection, leaving an index like one
        // written before the library existed.
        ScopedConnection connection("index", ConnectionMode::kExclusive);
        for (const char* table : {"tracks", "folders", "albums", "artists", "albumShares", "artistShares", "trackArtists",
                                  "searchTracks", "searchFolders", "searchAlbums", "searchArtists"})
            connection->executeNonQuery(std::string("DROP TABLE IF EXISTS [") + table + "]");
    }
    // Two file rows remain in items; directory=0 leaves out the folder rows.
    EXPECT_EQ(home_.indexScalar("SELECT count(*) FROM [items] WHERE directory=0"), 2);

    Library::createInstance();
    // Initializing over the bare items must derive albums, tracks and search rows from them.
    ASSERT_TRUE(Library::instance()->initialize());
    const Library::Viewer viewer = everything();
    const int64_t albumId = Library::instance()->findAlbum(viewer, "Old Band", "Old Album");
    ASSERT_NE(albumId, 0);
    EXPECT_EQ(names(Library::instance()->albumTracks(viewer, albumId)), (std::vector<std::string>{"Track One", "Track Two"}));
    EXPECT_EQ(names(Library::instance()->search(viewer, "old", 10, 0).artists), (std::vector<std::string>{"Old Band"}));
    // A second start finds nothing to do and changes no id.
    const int64_t trackId = Library::instance()->albumTracks(viewer, albumId)[0].id;
    ASSERT_TRUE(Library::instance()->initialize());
    EXPECT_EQ(Library::instance()->albumTracks(viewer, albumId)[0].id, trackId);
}

// A track tagged with several genres is listed under each; names differing in case are one genre;
// a genre whose last track went leaves the list; a home from before genres were entries files its
// tracks at the next start.
TEST_F(LibraryTest, GenresAreEntriesAndATrackCountsUnderEachOfItsOwn) {
    // The track carries both a combined genre string and a separated list; it must count under
    // Rock and under Pop, and never as one genre named by the combined string.
    addFile("A/1.mp3", tags("Both", "Ann", "Album A", {{"mdGenre", "Rock; Pop"}, {"mdGenres", "Rock\x1fPop"}}));
    addFile("B/1.mp3", tags("Lower", "Bob", "Album B", {{"mdGenre", "rock"}}));
    addFile("C/1.mp3", tags("Swing", "Cat", "Album C", {{"mdGenre", "Jazz"}}));
    index();
    Library& library = *Library::instance();
    const Library::Viewer viewer = everything();
    // Calls Library::instance() each time rather than using library, because the instance is
    // destroyed and recreated below and the reference would dangle.
    const auto listed = [&] {
        std::vector<std::string> result;
        for (const auto& genre : Library::instance()->genres(viewer, {}).items)
            result.push_back(genre.name + " " + std::to_string(genre.tracks) + "/" + std::to_string(genre.albums));
        return result;
    };
    // Each entry reads name, track count and album count; the lower-case rock merges into Rock,
    // giving 2 tracks on 2 albums.
    EXPECT_EQ(listed(), (std::vector<std::string>{"Jazz 1/1", "Pop 1/1", "Rock 2/2"}));
    EXPECT_EQ(names(library.genreTracks(viewer, "ROCK", {}).items), (std::vector<std::string>{"Both", "Lower"}));
    EXPECT_EQ(library.genreTracks(viewer, "pop", {}).total, 1);
    EXPECT_EQ(library.genreTracks(viewer, "Rock; Pop", {}).total, 0);
    // A viewer with no share ids sees no genres.
    EXPECT_TRUE(library.genres(Library::Viewer(), {}).items.empty());

    fs::remove(media_ + "/C/1.mp3");
    // index() only rescans the existing share, which drops the removed track and with it the Jazz
    // entry.
    index();
    EXPECT_EQ(listed(), (std::vector<std::string>{"Pop 1/1", "Rock 2/2"}));

    Library::destroyInstance();
    {
        ScopedConnection connection("index", ConnectionMode::kExclusive);
        // The state row goes with the tables, so the next start sees a home that never had genre
        // entries and has to file the tracks again.
        for (const char* sql : {"DROP TABLE [trackGenres]", "DROP TABLE [genreShares]", "DROP TABLE [genres]",
                                "DELETE FROM [libraryState] WHERE name='genres'"})
            connection->executeNonQuery(sql);
    }
    Library::createInstance();
    ASSERT_TRUE(Library::instance()->initialize());
    EXPECT_EQ(listed(), (std::vector<std::string>{"Pop 1/1", "Rock 2/2"}));
}

// The same grouping from real files of several formats, read by the shipped reader.
TEST(LibraryRealFiles, GroupsRealFilesOfEveryFormat) {
    // Not a fixture test: it makes its own home and library instance and destroys the instance at
    // the end.
    IndexerHome home;
    Library::createInstance();
    ASSERT_TRUE(Library::instance()->initialize());
    const std::string media = home.file("media");
    MediaTags tags;
    tags.album = "Double";
    tags.artists = {"Beyonc\xC3\xA9"};
    tags.discTotal = 2;
    // Discs are written out of order, and each title is the file's path, so the order check below
    // shows disc-then-track order.
    const std::pair<const char*, std::pair<MediaFormat, std::pair<unsigned, unsigned>>> discs[] = {
        {"Double/CD2/1.flac", {MediaFormat::Flac, {2, 1}}},
        {"Double/CD1/2.m4a", {MediaFormat::M4aAlac, {1, 2}}},
        {"Double/CD1/1.flac", {MediaFormat::Flac, {1, 1}}},
    };
    for (const auto& [path, what] : discs) {
        tags.title = path;
        tags.disc = what.second.first;
        tags.track = what.second.second;
        fs::create_directories(fs::path(media + "/" + path).parent_path());
        // The sound settings come back below as a 96000 sample rate and a 24-bit depth on the FLAC
        // track.
        makeMediaFile(media + "/" + path, what.first, tags, MediaSound{1.0, 96000, 2, 24});
    }
    MediaTags compilation;
    compilation.album = "Sampler";
    // Flagged as a compilation with no album artist, so the album is filed under Various Artists.
    compilation.compilation = true;
    compilation.composers = {"Arvo P\xC3\xA4rt"};
    const std::pair<const char*, std::pair<MediaFormat, std::vector<std::string>>> parts[] = {
        {"Sampler/a.mp3", {MediaFormat::Mp3, {"Ann"}}},
        {"Sampler/b.opus", {MediaFormat::Opus, {"Bob", "Cat"}}},
        {"Sampler/c.ogg", {MediaFormat::OggVorbis, {"Dan"}}},
    };
    fs::create_directories(media + "/Sampler");
    for (const auto& [path, what] : parts) {
        compilation.title = path;
        compilation.artists = what.second;
        makeMediaFile(media + "/" + path, what.first, compilation);
    }
    const Share share = home.addShare("Music", media);
    IndexJob job;
    job.shareId = share.dbId();
    job.allFiles = true;
    ASSERT_TRUE(Indexer::instance()->runJob(job));

    Library& library = *Library::instance();
    Library::Viewer viewer;
    viewer.shareIds = {share.dbId()};
    // Album lookup ignores case and accents, so the lower-case, unaccented names find it.
    const int64_t doubleId = library.findAlbum(viewer, "beyonce", "double");
    ASSERT_NE(doubleId, 0);
    const auto tracks = library.albumTracks(viewer, doubleId);
    std::vector<std::string> order;
    for (const auto& track : tracks) order.push_back(track.title);
    EXPECT_EQ(order, (std::vector<std::string>{"Double/CD1/1.flac", "Double/CD1/2.m4a", "Double/CD2/1.flac"}));
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].codec, "FLAC");
    EXPECT_EQ(tracks[0].bitDepth, 24);
    EXPECT_EQ(tracks[0].sampleRate, 96000);
    EXPECT_EQ(tracks[1].codec, "ALAC");

    const int64_t samplerId = library.findAlbum(viewer, "Various Artists", "Sampler");
    ASSERT_NE(samplerId, 0);
    Library::Album sampler;
    ASSERT_TRUE(library.album(viewer, samplerId, sampler));
    EXPECT_TRUE(sampler.compilation);
    EXPECT_EQ(sampler.tracks, 3);
    // Both artists of the Opus file are artists of their own, and the composer is found.
    for (const char* name : {"Bob", "Cat"}) {
        const auto albums = library.albums(viewer, library.findArtist(name), {}).items;
        ASSERT_EQ(albums.size(), 1u) << name;
        EXPECT_TRUE(albums[0].appearsOn) << name;
    }
    // The composer with an accented name, set on all three files, is found by a plain-letter
    // query.
    EXPECT_EQ(library.search(viewer, "arvo part", 10, 0).tracks.size(), 3u);
    EXPECT_EQ(library.search(viewer, "beyonce", 10, 0).artists.size(), 1u);
    Library::destroyInstance();
}

TEST_F(LibraryTest, CountsTheAlbumsAndArtistsOfEachShareAgainAfterARun) {
    addFile("open/a.mp3", tags("Open Song", "Shared Artist", "Both Album"));
    addFile("closed/b.mp3", tags("Closed Song", "Shared Artist", "Both Album"));
    addFile("closed/c.mp3", tags("Secret Song", "Hidden Artist", "Hidden Album"));
    Share open = home_.addShare("Open", media_ + "/open");
    Share closed = home_.addShare("Closed", media_ + "/closed");
    rescan(open.dbId());
    rescan(closed.dbId());
    Library& library = *Library::instance();

    // shareCounts takes no viewer; operator[] below yields zeros for any share missing from the
    // map.
    auto counts = library.shareCounts();
    // An album or artist in both shares counts in each.
    EXPECT_EQ(counts[open.dbId()].albums, 1);
    EXPECT_EQ(counts[open.dbId()].artists, 1);
    // Closed holds Both Album and Hidden Album, and their two artists.
    EXPECT_EQ(counts[closed.dbId()].albums, 2);
    EXPECT_EQ(counts[closed.dbId()].artists, 2);

    // The new track adds an album artist and its own artist, both counted next to the share's
    // earlier artist, which makes 3.
    addFile("open/d.mp3", tags("New Song", "New Artist", "New Album", {{"mdAlbumArtist", "Band"}}));
    rescan(open.dbId());
    // counts is a copy taken before the rescan, so it has to be fetched again.
    counts = library.shareCounts();
    EXPECT_EQ(counts[open.dbId()].albums, 2);
    EXPECT_EQ(counts[open.dbId()].artists, 3);  // the album artist and the track's own
    EXPECT_EQ(counts[closed.dbId()].albums, 2);
}
