/*
 * Drives a started indexer's share watcher with real file-system changes and checks the index
 * database for the results: copies, in-place edits, saves by rename, slow writes, bulk copies,
 * moves, deletions, folders filled before their watch, lost events with an overflow, and shares
 * that cannot be watched. One WatchedHome, built once per suite, registers as an indexer listener,
 * puts a TestSource in front of the kernel's inotify source before the indexer starts, and records
 * each run's share, kind and changes under a mutex. Tests change files and then poll with
 * eventually() until SQL reads through text() show the expected rows. Each test works on its own
 * paths under the shared Music share, so their rows do not collide.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "IndexerFixture.h"
#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "db/DatabaseManager.h"
#include "library/Library.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "support/TestMedia.h"

namespace fs = boost::filesystem;

namespace {

// The kernel's source, with what the kernel rarely does on demand: a folder whose watch hits the
// limit, a folder on NFS, lost events and an overflow.
class TestSource : public InotifySource {
public:
    explicit TestSource(std::unique_ptr<InotifySource> kernel) : kernel_(std::move(kernel)) {}
    int addWatch(const std::string& path, uint32_t mask) override {
        // under() compares string prefixes, so any path whose text starts with limited_ fails here
        // with -ENOSPC and never reaches the kernel.
        if (under(path, limited_)) return -ENOSPC;
        return kernel_->addWatch(path, mask);
    }
    void removeWatch(int watch) override { kernel_->removeWatch(watch); }
    bool read(std::vector<WatchEvent>& events, int milliseconds) override {
        // Events the kernel appends land after index before; when deaf_ is set they are cut off
        // again, so the watcher never sees them, while events already in the vector stay.
        const size_t before = events.size();
        const bool ok = kernel_->read(events, milliseconds);
        if (deaf_) events.resize(before);
        // exchange(false) reads and clears the flag in one step, so one request injects exactly
        // one IN_Q_OVERFLOW event, with only its mask set, even if read() runs again at once.
        if (overflow_.exchange(false)) {
            WatchEvent event;
            event.mask = IN_Q_OVERFLOW;
            events.push_back(event);
        }
        return ok;
    }
    void wake() override { kernel_->wake(); }
    int64_t fileSystemType(const std::string& path) override {
        // Paths under network_ get this fixed type in place of the kernel's answer; all other
        // paths pass through.
        return under(path, network_) ? 0x6969 : kernel_->fileSystemType(path);
    }

    // An empty string matches nothing, because under() rejects an empty folder; WatchedHome
    // assigns both before the source is handed to the watcher.
    std::string limited_, network_;  // set before use
    // Atomics, since the test thread flips these while read() may be running on the watcher's
    // side.
    std::atomic<bool> deaf_{false};
    std::atomic<bool> overflow_{false};

private:
    static bool under(const std::string& path, const std::string& folder) {
        return !folder.empty() && path.compare(0, folder.size(), folder) == 0;
    }
    std::unique_ptr<InotifySource> kernel_;
};

// One home, one started indexer that watches, shared by the tests: each works in a folder of its own.
struct WatchedHome : IndexerListener {
    IndexerHome home;
    // Non-owning: the watcher owns the TestSource after setSource().
    TestSource* source = nullptr;
    std::string media, limited, network, staging;
    // Database id of the Music share over media.
    int64_t music = 0;
    // Guards runs and changes, which runStarted() writes from the indexer and the tests read.
    std::mutex mutex;
    // Keys are "<shareId> <kindName>", for example "3 Quick rescan", with one count per started
    // run.
    std::map<std::string, int> runs;  // by kind
    std::vector<std::string> changes;
    // Makes each staging name unique: the first file is made1.mp3, the next made2.mp3.
    int filesMade = 0;

    // The listener is added before start so the first index run is counted, and the TestSource
    // replaces the kernel source before indexer->start() so every watch goes through it. The Music
    // share is added last; SetUpTestSuite waits for its first full index.
    WatchedHome() {
        ConfigManager::instance()->setInt(Settings::kWatchQuietPeriod.key, 300);
        Indexer* indexer = Indexer::instance();
        indexer->addListener(this);
        Library::createInstance();
        if (!Library::instance()->initialize()) throw std::runtime_error("library could not be initialised");
        media = home.file("media");
        limited = home.file("limited");
        network = home.file("network");
        staging = home.file("staging");
        // staging lies outside every share, so files can be prepared there unseen; limited and
        // network only get shares in the last test.
        for (const std::string& folder : {media, limited, network, staging}) fs::create_directories(folder);
        auto test = std::make_unique<TestSource>(InotifySource::create());
        test->limited_ = limited;
        test->network_ = network;
        source = test.get();
        indexer->watcher().setSource(std::move(test));
        indexer->start();
        ShareWatcher::Settings settings;
        settings.quietPeriod = std::chrono::milliseconds(300);
        settings.rescanInterval = std::chrono::milliseconds(400);
        indexer->watcher().setSettings(settings);
        music = home.addShare("Music", media).dbId();
    }
    // The indexer stops before the listener is removed, so no runStarted() arrives while the
    // object is being torn down; the library goes last.
    ~WatchedHome() override {
        Indexer::instance()->stop();
        Indexer::instance()->removeListener(this);
        Library::destroyInstance();
    }
    // The current job is read before taking the mutex. Each change is kept as "<kind> <path>
    // <to>", used only in failure messages.
    void runStarted(const Event&) override {
        const IndexJob job = Indexer::instance()->getCurrentJob();
        std::lock_guard<std::mutex> lock(mutex);
        ++runs[std::to_string(job.shareId) + " " + job.kindName()];
        if (job.changes)
            for (const IndexChange& change : *job.changes) changes.push_back(std::to_string(change.kind) + " " + change.path + " " + change.to);
    }
    // operator[] inserts a zero for an unseen key, so asking about a kind that never ran returns
    // 0.
    int runCount(int64_t shareId, const std::string& kind) {
        std::lock_guard<std::mutex> lock(mutex);
        return runs[std::to_string(shareId) + " " + kind];
    }

    // A real MP3 with these tags in the staging folder (outside every share).
    std::string makeMp3(const std::string& title, const std::string& album = "Album") {
        const std::string path = staging + "/made" + std::to_string(++filesMade) + ".mp3";
        MediaTags tags;
        tags.title = title;
        tags.artists = {"Artist"};
        tags.album = album;
        makeMediaFile(path, MediaFormat::Mp3, tags);
        return path;
    }
};

// Created in SetUpTestSuite and deleted in TearDownTestSuite; all tests share it.
WatchedHome* world = nullptr;

template <typename Condition>
bool eventually(Condition condition) {
    // 1500 tries of 20 ms each, plus one last check after the final sleep.
    for (int i = 0; i < 1500; ++i) {  // 30 s at most
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

std::string text(const std::string& sql) {
    ScopedConnection connection("index", ConnectionMode::kShared);
    sqlite3x::command select(*connection, sql);
    sqlite3x::reader reader = select.executeReader();
    return reader.read() && !reader.isNull(0) ? reader.getString(0) : std::string("<none>");
}

std::string quoted(const std::string& value) { return "'" + value + "'"; }

std::string title(const std::string& path) { return text("SELECT mdTitle FROM [items] WHERE path=" + quoted(path)); }
// The library's stable id of the track at `path` ("<none>" without one).
std::string trackId(const std::string& path) {
    // Both itemId and hash must match, so a track row that does not carry the item's current hash
    // is not returned.
    return text("SELECT t.trackId FROM [tracks] t JOIN [items] i ON i.itemId=t.itemId AND i.hash=t.hash WHERE i.path=" +
                quoted(path));
}
std::string folderId(const std::string& path) {
    return text("SELECT f.folderId FROM [folders] f JOIN [items] i ON i.itemId=f.itemId AND i.hash=f.hash WHERE i.path=" +
                quoted(path));
}
int64_t rowsUnder(const std::string& folder) {
    // '0' is the character right after '/', so the range holds exactly the paths that start with
    // "folder/": ".../Many/7.mp3" counts, while ".../Many" and ".../Many2" do not.
    return std::stoll(text("SELECT count(*) FROM [items] WHERE path>=" + quoted(folder + "/") + " AND path<" + quoted(folder + "0")));
}

bool idle() {
    // The three values come from separate calls, so they are not one snapshot.
    return Indexer::instance()->watcher().pendingChanges() == 0 && Indexer::instance()->getCurrentJob().state == IndexJob::kIdle &&
           Indexer::instance()->getQueuedJobs().empty();
}

// Writes `from`'s bytes to `to` (replacing what is there, in place).
void writeOver(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    // trunc empties the existing file before the copy, so the same file changes in place rather
    // than a new one appearing.
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

class ShareWatcherTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world = new WatchedHome();
        // On failure, prints the recorded runs and the indexer's log entries.
        ASSERT_TRUE(eventually([] { return world->runCount(world->music, "Index All Files") > 0 && idle(); }))
            << ::testing::PrintToString(world->runs) << ::testing::PrintToString(world->home.entries("Indexer"));
    }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
};

// The track id must survive both an in-place rewrite and a rename over the file.
TEST_F(ShareWatcherTest, CopiedFileAppearsAndEditsKeepItsTrack) {
    const std::string song = world->media + "/song.mp3";
    fs::copy_file(world->makeMp3("First"), song);
    ASSERT_TRUE(eventually([&] { return title(song) == "First" && trackId(song) != "<none>"; }));
    const std::string id = trackId(song);

    // A tag edited in place.
    writeOver(world->makeMp3("Second"), song);
    ASSERT_TRUE(eventually([&] { return title(song) == "Second"; }));
    EXPECT_EQ(trackId(song), id);

    // A save through a temporary file renamed over the old one: one change of the same track.
    const std::string temporary = world->media + "/.song.mp3.part";
    fs::copy_file(world->makeMp3("Third"), temporary);
    fs::rename(temporary, song);
    ASSERT_TRUE(eventually([&] { return title(song) == "Third"; }));
    EXPECT_EQ(trackId(song), id);
    // The pattern also matches ".song.mp3.part", so "1" means no row is left for the temporary
    // file.
    EXPECT_EQ(text("SELECT count(*) FROM [items] WHERE path LIKE '%song.mp3%'"), "1");
}

// Two thirds are written with pauses while the file stays open; only the close should start
// indexing, in exactly one Changes run.
TEST_F(ShareWatcherTest, SlowlyWrittenFileIsReadOnceAfterItsClose) {
    const std::string made = world->makeMp3("Slow");
    std::ifstream in(made, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string slow = world->media + "/slow.mp3";
    // Waiting for idle first keeps runs from earlier tests out of before.
    ASSERT_TRUE(eventually(idle)) << Indexer::instance()->watcher().pendingChanges() << " " << Indexer::instance()->getCurrentJob().state
                                  << " " << Indexer::instance()->getQueuedJobs().size() << ::testing::PrintToString(world->changes);
    const int before = world->runCount(world->music, "Changes");
    {
        std::ofstream out(slow, std::ios::binary);
        // For 3001 bytes, third is 1000 and the final write takes 1001, so the remainder of the
        // division is not lost.
        const size_t third = bytes.size() / 3;
        for (int part = 0; part < 2; ++part) {
            out.write(bytes.data() + part * third, static_cast<std::streamsize>(third));
            out.flush();
            // Longer than the quiet period: a watcher that took writes would index it now.
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        EXPECT_EQ(title(slow), "<none>");
        // The end of this block closes out, and that close is the event the watcher should act on.
        out.write(bytes.data() + 2 * third, static_cast<std::streamsize>(bytes.size() - 2 * third));
    }
    ASSERT_TRUE(eventually([&] { return title(slow) == "Slow" && idle(); }));
    // Exactly one more Changes run for the whole file.
    EXPECT_EQ(world->runCount(world->music, "Changes"), before + 1) << ::testing::PrintToString(world->changes);
}

TEST_F(ShareWatcherTest, FolderOfManyFilesCopiedInIsComplete) {
    const std::string album = world->staging + "/Many";
    fs::create_directories(album);
    const std::string one = world->makeMp3("One of many");
    // All 500 copies are prepared in staging, so the watched activity is only the burst of copies
    // into media.
    for (int i = 0; i < 500; ++i) fs::copy_file(one, album + "/" + std::to_string(i) + ".mp3");
    fs::create_directories(world->media + "/Many");
    // Copied file by file into a new folder, as a file manager does.
    for (int i = 0; i < 500; ++i) fs::copy_file(album + "/" + std::to_string(i) + ".mp3", world->media + "/Many/" + std::to_string(i) + ".mp3");
    ASSERT_TRUE(eventually([&] { return rowsUnder(world->media + "/Many") == 500 && idle(); }));
    // The folder's own files column must also count all 500.
    EXPECT_EQ(text("SELECT files FROM [items] WHERE path=" + quoted(world->media + "/Many")), "500");
    EXPECT_EQ(text("SELECT count(*) FROM [tracks] t JOIN [items] i ON i.itemId=t.itemId WHERE i.parentItemId=(SELECT itemId FROM "
                   "[items] WHERE path=" + quoted(world->media + "/Many") + ")"),
              "500");
}

TEST_F(ShareWatcherTest, MovedFileAndFolderKeepTheirIds) {
    const std::string base = world->media + "/Moves";
    fs::create_directories(base + "/Sub");
    fs::create_directories(base + "/Elsewhere");
    fs::copy_file(world->makeMp3("Mover"), base + "/mover.mp3");
    fs::copy_file(world->makeMp3("Inside"), base + "/Sub/inside.mp3");
    // Both tracks must exist before their ids are taken.
    ASSERT_TRUE(eventually([&] { return trackId(base + "/mover.mp3") != "<none>" && trackId(base + "/Sub/inside.mp3") != "<none>"; }));
    const std::string file = trackId(base + "/mover.mp3");
    const std::string inside = trackId(base + "/Sub/inside.mp3");
    const std::string folder = folderId(base + "/Sub");

    fs::rename(base + "/mover.mp3", base + "/Elsewhere/renamed.mp3");
    fs::rename(base + "/Sub", base + "/Elsewhere/Sub2");
    ASSERT_TRUE(eventually([&] { return trackId(base + "/Elsewhere/renamed.mp3") != "<none>" &&
                                        trackId(base + "/Elsewhere/Sub2/inside.mp3") != "<none>"; }));
    EXPECT_EQ(trackId(base + "/Elsewhere/renamed.mp3"), file);
    EXPECT_EQ(trackId(base + "/Elsewhere/Sub2/inside.mp3"), inside);
    EXPECT_EQ(folderId(base + "/Elsewhere/Sub2"), folder);
    // No rows may remain under the old folder path.
    EXPECT_EQ(rowsUnder(base + "/Sub"), 0);
    // The folder's search row follows its new name.
    EXPECT_EQ(text("SELECT count(*) FROM [searchFolders] WHERE rowid=" + folder + " AND name='sub2'"), "1");
}

TEST_F(ShareWatcherTest, DeletedFolderLeavesNoRowsAndNoEmptyAlbum) {
    const std::string gone = world->media + "/Gone";
    fs::create_directories(gone);
    fs::copy_file(world->makeMp3("G1", "Gone Album"), gone + "/1.mp3");
    fs::copy_file(world->makeMp3("G2", "Gone Album"), gone + "/2.mp3");
    // The album row and both files must be indexed before the deletion.
    ASSERT_TRUE(eventually([&] { return text("SELECT count(*) FROM [albums] WHERE name='Gone Album'") == "1" && rowsUnder(gone) == 2; }));
    fs::remove_all(gone);
    // Checks the rows below the folder and the folder's own row.
    ASSERT_TRUE(eventually([&] { return rowsUnder(gone) == 0 && text("SELECT count(*) FROM [items] WHERE path=" + quoted(gone)) == "0"; }));
    // Polled separately, so the album's removal may come after the items' removal.
    EXPECT_TRUE(eventually([&] { return text("SELECT count(*) FROM [albums] WHERE name='Gone Album'") == "0"; }));
}

// Files inside these folders arrive before any watch on them exists, so no event reports them.
TEST_F(ShareWatcherTest, FoldersFilledBeforeTheirWatchAreFound) {
    // Made and filled outside, then moved in whole; and made and filled at once inside.
    fs::create_directories(world->staging + "/Ready/Deeper");
    fs::copy_file(world->makeMp3("Ready"), world->staging + "/Ready/Deeper/ready.mp3");
    // A single rename brings the whole tree in at once.
    fs::rename(world->staging + "/Ready", world->media + "/Ready");
    fs::create_directories(world->media + "/Quick/a/b");
    fs::copy_file(world->makeMp3("Quick"), world->media + "/Quick/a/b/quick.mp3");
    EXPECT_TRUE(eventually([&] { return title(world->media + "/Ready/Deeper/ready.mp3") == "Ready"; }));
    EXPECT_TRUE(eventually([&] { return title(world->media + "/Quick/a/b/quick.mp3") == "Quick"; }));
    // And watched from now on.
    fs::copy_file(world->makeMp3("Later"), world->media + "/Ready/Deeper/later.mp3");
    EXPECT_TRUE(eventually([&] { return title(world->media + "/Ready/Deeper/later.mp3") == "Later"; }));
}

TEST_F(ShareWatcherTest, OverflowLeadsToOneQuickRescan) {
    ASSERT_TRUE(eventually(idle));
    const int before = world->runCount(world->music, "Quick rescan");
    const std::string lost = world->media + "/lost.mp3";
    // While deaf_ is set, the events of this copy are discarded.
    world->source->deaf_ = true;
    fs::copy_file(world->makeMp3("Lost"), lost);
    world->source->deaf_ = false;
    // The next read() delivers one overflow, which should lead to one quick rescan that finds
    // lost.mp3.
    world->source->overflow_ = true;
    // Forwarded to the kernel source, letting a read that is waiting return and pick up the
    // injected overflow.
    world->source->wake();
    ASSERT_TRUE(eventually([&] { return title(lost) == "Lost" && idle(); }));
    EXPECT_EQ(world->runCount(world->music, "Quick rescan"), before + 1);
    // The quick rescan must also be the share's last run.
    EXPECT_EQ(Indexer::instance()->lastRun(world->music).kind, "Quick rescan");
}

// One share fails to add its watch and one reports the fixed file-system type; each must reach
// kRescanning with a reason naming its case. New files must still be found by periodic rescans,
// the reason must be logged once only, and Music must keep kWatching.
TEST_F(ShareWatcherTest, SharesThatCannotBeWatchedAreRescannedPeriodically) {
    struct Case {
        std::string folder;
        std::string reason;
    };
    for (const Case& c : {Case{world->limited, "fs.inotify.max_user_watches"}, Case{world->network, "NFS"}}) {
        SCOPED_TRACE(c.folder);
        // The share is named after the folder's last part, "limited" or "network".
        Share share = world->home.addShare(fs::path(c.folder).filename().string(), c.folder);
        ASSERT_TRUE(eventually([&] {
            return Indexer::instance()->watcher().status(share.dbId()).state == ShareWatcher::State::kRescanning;
        }));
        EXPECT_NE(Indexer::instance()->watcher().status(share.dbId()).reason.find(c.reason), std::string::npos);
        fs::copy_file(world->makeMp3("Rescanned"), c.folder + "/found.mp3");
        EXPECT_TRUE(eventually([&] { return title(c.folder + "/found.mp3") == "Rescanned"; }));
        // Several rescans later, still the one warning.
        const int rescans = world->runCount(share.dbId(), "Quick rescan");
        // At least two more quick rescans must run, with the 400 ms interval set in WatchedHome.
        EXPECT_TRUE(eventually([&] { return world->runCount(share.dbId(), "Quick rescan") >= rescans + 2; }));
        EXPECT_EQ(world->home.countLogged("ShareWatcher", c.reason), 1) << ::testing::PrintToString(world->home.entries("ShareWatcher"));
        // Removed so the next case starts with only Music and its own new share.
        ShareManager::instance()->removeShare(share);
    }
    EXPECT_EQ(Indexer::instance()->watcher().status(world->music).state, ShareWatcher::State::kWatching);
}

}  // namespace
