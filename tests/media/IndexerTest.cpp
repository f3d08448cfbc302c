/*
 * Exercises the indexer end to end on real files in a temporary home. Each IndexerTest builds the
 * media tree and adds a share. It then either starts the worker and waits for runs counted by the
 * listener, or calls runJob synchronously. Afterwards it compares the items rows and share totals
 * with the files on disk. HookReader stands in for the metadata reader so a test can interrupt,
 * stop or requeue from inside a run. Separate tests cover how initialize adds metadata columns and
 * loads totals, the query plans of the shipped database script, and every supported audio format
 * under the shipped settings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "IndexerFixture.h"
#include "Mp3Fixture.h"
#include "config/ConfigManager.h"
#include "core/Task.h"
#include "core/TaskRunner.h"
#include "core/Utilities.h"
#include "core/WorkerThread.h"
#include "db/DatabaseManager.h"
#include "media/Indexer.h"
#include "media/ItemTable.h"
#include "media/ShareManager.h"
#include "media/TagLibReader.h"
#include "support/TestMedia.h"
#include "support/Signal.h"

namespace {

namespace fs = boost::filesystem;

// Row values are text, so numbers are compared in their decimal string form.
std::string text(int64_t value) { return toString(static_cast<long long>(value)); }

int64_t mtimeOf(const std::string& path) {
    struct stat info;
    // Returns -1 when stat fails, so a missing file never matches a stored write time.
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

void setMtime(const std::string& path, int64_t time) {
    // Access and modification times are set to the same value; tests use this to make a file look
    // changed, or to check that an unchanged run ignores it.
    struct utimbuf times{static_cast<time_t>(time), static_cast<time_t>(time)};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// A reader that calls back on each file it is asked about, to act in the middle of a run.
class HookReader : public MetadataReader {
public:
    explicit HookReader(std::function<void(const std::string&)> hook) : hook_(std::move(hook)) {}
    const std::vector<std::string>& columnNames() const override { return TagLibReader().columnNames(); }
    void read(const std::string& path, MetadataMap* values, std::vector<MetadataImage>*) const override {
        hook_(path);
        // The fixed "hooked" title marks rows whose metadata came through this reader, so they can
        // be counted afterwards.
        if (values) (*values)["mdTitle"] = "hooked";
    }

private:
    std::function<void(const std::string&)> hook_;
};

class IndexerTest : public ::testing::Test {
protected:
    IndexerHome home;
    // Members initialise in declaration order, so home has created the Indexer singleton before
    // this reference is taken.
    Indexer& indexer = *Indexer::instance();
    std::string root = home.file("media");

    // Only the tree is built here; the indexer's worker is not started until a test asks.
    void SetUp() override { makeMediaTree(root); }

    int64_t itemCount(int64_t shareId) {
        return home.indexScalar("SELECT COUNT(*) FROM [items] WHERE shareId=" + text(shareId));
    }

    // allFiles selects a full pass; false indexes only entries without a record.
    IndexJob job(const Share& share, bool allFiles) {
        IndexJob job;
        job.shareId = share.dbId();
        job.allFiles = allFiles;
        return job;
    }
};

TEST_F(IndexerTest, IndexesTheTreeWithHashesParentsCountsAndMetadata) {
    const Share added = home.addShare("Music", root);
    // Adding a share queues a full job even though the worker is not yet running.
    ASSERT_EQ(indexer.getQueuedJobs().size(), 1u) << "a new share is queued";
    EXPECT_TRUE(indexer.getQueuedJobs()[0].allFiles);
    ASSERT_TRUE(indexer.start());
    ASSERT_TRUE(home.waitForRuns(1));
    EXPECT_TRUE(home.logged("Indexer", "Indexing of 'Music' started"));
    EXPECT_TRUE(home.logged("Indexer", "Indexing of 'Music' completed in "));
    EXPECT_EQ(indexer.getCurrentJob().state, IndexJob::kIdle);

    auto rows = home.rows(added.dbId());
    std::vector<std::string> paths;
    for (const auto& row : rows) paths.push_back(row.first.substr(root.size()));
    // Ten rows: the hidden entries, the FIFO and notes.doc are left out, while the link and the
    // empty directory are kept.
    EXPECT_EQ(paths, (std::vector<std::string>{"/Album", "/Album/01 First.mp3", "/Album/02 Second.MP3", "/Album/back",
                                               "/Album/cover.jpg", "/Caf\xC3\xA9.mp3", "/Song.mp3", "/empty",
                                               "/plain.mp3", "/song.mp3"}));

    const std::string album = rows[root + "/Album"]["itemId"];
    int64_t totalSize = 0;
    for (auto& [path, row] : rows) {
        SCOPED_TRACE(path);
        EXPECT_EQ(row["name"], path.substr(path.rfind('/') + 1));
        EXPECT_EQ(row["hash"], expectedHash(path));
        EXPECT_EQ(row["lastWriteTime"], text(mtimeOf(path)));
        const bool inAlbum = path.find("/Album/") != std::string::npos;
        // Entries directly under the share root have parent 0; those inside Album point at Album's
        // item id.
        EXPECT_EQ(row["parentItemId"], inAlbum ? album : "0");
        if (row["directory"] == "0") {
            EXPECT_EQ(row["size"], text(fs::file_size(path)));
            totalSize += fs::file_size(path);
        } else {
            // Directories record size 0, so only files add to totalSize.
            EXPECT_EQ(row["size"], "0");
        }
    }
    EXPECT_EQ(rows[root + "/Song.mp3"]["hash"], rows[root + "/song.mp3"]["hash"]) << "the hash ignores case";
    EXPECT_NE(rows[root + "/Song.mp3"]["itemId"], rows[root + "/song.mp3"]["itemId"]);
    EXPECT_EQ(rows[root + "/Song.mp3"]["mdTitle"], "Upper");
    EXPECT_EQ(rows[root + "/song.mp3"]["mdTitle"], "Lower");

    auto& albumRow = rows[root + "/Album"];
    EXPECT_EQ(albumRow["directory"], "1");
    EXPECT_EQ(albumRow["directories"], "1");
    // Album holds one directory (the back link) and three matching files: the two tracks and
    // cover.jpg.
    EXPECT_EQ(albumRow["files"], "3");
    auto& back = rows[root + "/Album/back"];
    EXPECT_EQ(back["directory"], "1");
    EXPECT_EQ(back["directories"], "0") << "a link to an ancestor is not entered";
    EXPECT_EQ(back["files"], "0");

    auto& first = rows[root + "/Album/01 First.mp3"];
    const std::map<std::string, std::string> expectedFirst = {
        {"mdTitle", "First"}, {"mdArtist", "The Band"}, {"mdAlbum", "Album"},  {"mdGenre", "Rock"},
        {"mdYear", "1999"},   {"mdTrack", "1"},         {"mdBitRate", "128"}, {"mdChannels", "2"},
        {"mdSampleRate", "44100"}, {"mdLength", "5"},   {"directory", "0"},   {"directories", "0"}, {"files", "0"}};
    for (const auto& [column, value] : expectedFirst) EXPECT_EQ(first[column], value) << column;
    auto& second = rows[root + "/Album/02 Second.MP3"];
    EXPECT_EQ(second["mdTitle"], "It's Second");
    EXPECT_EQ(second["mdAlbum"], "<null>");
    // A file with a tag but no track number stores "0" rather than NULL.
    EXPECT_EQ(second["mdTrack"], "0");
    auto& plain = rows[root + "/plain.mp3"];
    EXPECT_EQ(plain["mdTitle"], "<null>");
    EXPECT_EQ(plain["mdYear"], "<null>");
    // An untagged file still gets audio properties while its tag fields stay NULL.
    EXPECT_EQ(plain["mdBitRate"], "128");
    EXPECT_EQ(rows[root + "/Album/cover.jpg"]["mdBitRate"], "<null>") << "no mapping for .jpg";
    EXPECT_EQ(rows[root + "/Caf\xC3\xA9.mp3"]["mdTitle"], "Caf\xC3\xA9");

    const Share indexed = home.share(added.dbId());
    // Three directories (Album, back, empty) and seven files: 01, 02, cover.jpg, the accented
    // file, Song, song and plain.
    EXPECT_EQ(indexed.directories(), 3);
    EXPECT_EQ(indexed.files(), 7);
    EXPECT_EQ(indexed.size(), totalSize);
    EXPECT_GT(indexed.lastIndexedTime(), 0);
    EXPECT_TRUE(ShareManager::instance()->getSharesToIndex().empty());
}

TEST_F(IndexerTest, NewFilesOnlyLeavesExistingRecordsAndTotalsAlone) {
    const Share share = home.addShare("Music", root);
    ASSERT_TRUE(indexer.runJob(job(share, true)));
    {
        ScopedConnection connection("index", ConnectionMode::kExclusive);
        // Editing a stored value directly reveals whether a later pass rewrites the record.
        connection->executeNonQuery("UPDATE [items] SET mdTitle='Changed' WHERE name='plain.mp3'");
    }
    // A new-files-only pass must ignore this changed write time.
    setMtime(root + "/Album/01 First.mp3", 1000000000);
    const auto before = home.rows(share.dbId());
    const Share totalsBefore = home.share(share.dbId());

    ASSERT_TRUE(indexer.runJob(job(share, false)));
    EXPECT_EQ(home.rows(share.dbId()), before);
    const Share unchanged = home.share(share.dbId());
    EXPECT_EQ(unchanged.files(), totalsBefore.files());
    EXPECT_EQ(unchanged.size(), totalsBefore.size());
    EXPECT_EQ(unchanged.directories(), totalsBefore.directories());

    writeMp3(root + "/empty/new.mp3", 20);
    ASSERT_TRUE(indexer.runJob(job(share, false)));
    auto after = home.rows(share.dbId());
    ASSERT_EQ(after.size(), before.size() + 1);
    // The new file is linked to the existing record of its directory.
    EXPECT_EQ(after[root + "/empty/new.mp3"]["parentItemId"], after[root + "/empty"]["itemId"]);
    EXPECT_EQ(after[root + "/plain.mp3"]["mdTitle"], "Changed");
    const Share grown = home.share(share.dbId());
    EXPECT_EQ(grown.files(), totalsBefore.files() + 1);
    // Totals grow by exactly the new file's size, not by a recount.
    EXPECT_EQ(grown.size(), totalsBefore.size() + static_cast<int64_t>(fs::file_size(root + "/empty/new.mp3")));
}

TEST_F(IndexerTest, AllFilesDropsGoneAndUnmatchedFilesAndRefreshesChangedOnes) {
    const Share share = home.addShare("Music", root);
    ASSERT_TRUE(indexer.runJob(job(share, true)));
    const auto before = home.rows(share.dbId());

    fs::remove(root + "/plain.mp3");
    fs::rename(root + "/Caf\xC3\xA9.mp3", root + "/CAF\xC3\xA9.mp3");
    // The narrower pattern drops cover.jpg on the next full pass; 02 Second.MP3 stays, so the
    // match ignores case.
    ConfigManager::instance()->setString("indexer.filePattern", ".mp3$");
    Mp3Tags retag;
    retag.title = "  Renamed  ";
    writeMp3(root + "/Album/01 First.mp3", 200, &retag);
    setMtime(root + "/Album/01 First.mp3", 1000000000);

    ASSERT_TRUE(indexer.runJob(job(share, true)));
    auto after = home.rows(share.dbId());
    EXPECT_EQ(after.count(root + "/plain.mp3"), 0u);
    EXPECT_EQ(after.count(root + "/Album/cover.jpg"), 0u) << "no longer matches the pattern";
    // Ten rows less plain.mp3 and cover.jpg leaves eight; the renamed file takes its old record's
    // place.
    EXPECT_EQ(after.size(), before.size() - 2);
    // Renamed in letter case only: a record of its own under the exact new path, the same link.
    EXPECT_EQ(after.count(root + "/Caf\xC3\xA9.mp3"), 0u);
    ASSERT_EQ(after.count(root + "/CAF\xC3\xA9.mp3"), 1u);
    // The hash lowers ASCII letters, so the case-only rename keeps the same hash.
    EXPECT_EQ(after[root + "/CAF\xC3\xA9.mp3"]["hash"], before.at(root + "/Caf\xC3\xA9.mp3").at("hash"));
    EXPECT_EQ(after[root + "/CAF\xC3\xA9.mp3"]["name"], "CAF\xC3\xA9.mp3");
    auto& first = after[root + "/Album/01 First.mp3"];
    // The reader trims the surrounding spaces from the new title.
    EXPECT_EQ(first["mdTitle"], "Renamed");
    EXPECT_EQ(first["lastWriteTime"], "1000000000");
    // A changed file is refreshed in place, keeping its item id.
    EXPECT_EQ(first["itemId"], before.at(root + "/Album/01 First.mp3").at("itemId"));
    EXPECT_EQ(first["hash"], before.at(root + "/Album/01 First.mp3").at("hash"));
    const Share totals = home.share(share.dbId());
    // Five files remain: the two Album tracks, the renamed file, Song.mp3 and song.mp3.
    EXPECT_EQ(totals.files(), 5);
    EXPECT_EQ(totals.directories(), 3);
}

TEST_F(IndexerTest, AQuickRescanOfAnUnchangedTreeKeepsWhatTheFullRunRecorded) {
    // Every start rescans watched shares quickly; it must agree with a full run, links back up included.
    const Share share = home.addShare("Music", root);
    ASSERT_TRUE(indexer.runJob(job(share, true)));
    const auto before = home.rows(share.dbId());
    ASSERT_EQ(before.count(root + "/Album/back"), 1u);
    IndexJob quick;
    quick.shareId = share.dbId();
    quick.quick = true;
    // quick is set and allFiles is left unset on this job.
    ASSERT_TRUE(indexer.runJob(quick));
    EXPECT_EQ(home.rows(share.dbId()), before);
    EXPECT_EQ(home.share(share.dbId()).directories(), 3);
}

TEST_F(IndexerTest, HiddenEntriesAreIndexedWhenAsked) {
    ConfigManager::instance()->setBool("indexer.includeHidden", true);
    const Share share = home.addShare("Music", root);
    ASSERT_TRUE(indexer.runJob(job(share, true)));
    auto rows = home.rows(share.dbId());
    EXPECT_EQ(rows.count(root + "/.hidden/secret.mp3"), 1u);
    EXPECT_EQ(rows.count(root + "/.dot.mp3"), 1u);
    // Even with hidden entries included, the FIFO stays out.
    EXPECT_EQ(rows.count(root + "/pipe.mp3"), 0u) << "only regular files are indexed";
}

TEST_F(IndexerTest, InterruptRollsBackTheRunButStampsTheShare) {
    const Share share = home.addShare("Music", root);
    std::atomic<int> reads{0};
    MetadataMappings hooked;
    hooked.add(".mp3$", std::make_shared<HookReader>([&](const std::string&) {
        // Interrupting on the second read stops the pass before any further file is read.
        if (++reads == 2) Indexer::instance()->interrupt();  // one item is written by now
    }));
    indexer.setMappings(hooked);
    ASSERT_TRUE(indexer.start());
    ASSERT_TRUE(home.waitForRuns(1));

    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(home.logged("Indexer", "Indexing of 'Music' was interrupted after "));
    // The interrupted run's items are rolled back, yet the share's last indexed time is still set
    // and its file total stays 0.
    EXPECT_EQ(itemCount(share.dbId()), 0) << "rolled back";
    EXPECT_GT(home.share(share.dbId()).lastIndexedTime(), 0);
    EXPECT_EQ(home.share(share.dbId()).files(), 0);
}

TEST_F(IndexerTest, StopEndsARunInProgressAsInterrupted) {
    const Share share = home.addShare("Music", root);
    Signal entered;
    MetadataMappings hooked;
    hooked.add(".mp3$", std::make_shared<HookReader>([&](const std::string&) {
        entered.raise();
        // Hold the run here until the stop request arrives; it ends the thread's sleep at once.
        WorkerThread* self = WorkerThread::current();
        // The hook waits at most 50 × 100 ms = 5 seconds, and stops waiting as soon as stop is
        // requested.
        for (int i = 0; i < 50 && !self->isStopRequested(); ++i) self->sleep(100);
    }));
    indexer.setMappings(hooked);
    ASSERT_TRUE(indexer.start());
    // Waiting until the hook is entered makes sure stop lands during a run rather than before it.
    ASSERT_TRUE(entered.waitFor(std::chrono::seconds(5)));
    indexer.stop();

    EXPECT_TRUE(home.logged("Indexer", "Indexing of 'Music' was interrupted after "));
    EXPECT_EQ(itemCount(share.dbId()), 0);
    EXPECT_EQ(indexer.getCurrentJob().state, IndexJob::kIdle);
}

TEST_F(IndexerTest, QueueingTheRunningShareRestartsIt) {
    const Share share = home.addShare("Music", root);
    std::atomic<bool> requeued{false};
    MetadataMappings hooked;
    hooked.add(".mp3$", std::make_shared<HookReader>([&](const std::string&) {
        // exchange lets only the first read queue the share again, so exactly one restart happens.
        if (!requeued.exchange(true)) {
            IndexJob again;
            again.shareId = share.dbId();
            again.allFiles = true;
            Indexer::instance()->queueJob(again);
        }
    }));
    indexer.setMappings(hooked);
    ASSERT_TRUE(indexer.start());
    // Two runs are expected: the one interrupted by the requeue and the complete rerun.
    ASSERT_TRUE(home.waitForRuns(2));

    EXPECT_EQ(home.runsStarted(), 2);
    EXPECT_EQ(home.countLogged("Indexer", "was interrupted"), 1);
    EXPECT_EQ(home.countLogged("Indexer", "completed in"), 1);
    EXPECT_EQ(itemCount(share.dbId()), 10);
    // Six of the ten rows have an .mp3 name (any case) and were read through the hook.
    EXPECT_EQ(home.indexScalar("SELECT COUNT(*) FROM [items] WHERE mdTitle='hooked'"), 6);
}

TEST_F(IndexerTest, InterruptWhileIdleDoesNotEndTheNextRun) {
    ASSERT_TRUE(indexer.start());
    // The 100 ms pause lets the worker go idle before the interrupts arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker is idle by now
    indexer.interrupt();
    // Two interrupts while idle must not carry over and end the run that the following addShare
    // queues.
    indexer.interrupt();
    const Share share = home.addShare("Music", root);
    ASSERT_TRUE(home.waitForRuns(1));
    EXPECT_TRUE(home.logged("Indexer", "Indexing of 'Music' completed"));
    EXPECT_EQ(itemCount(share.dbId()), 10);
}

TEST_F(IndexerTest, QueueKeepsOneJobPerShareAndTellsListeners) {
    struct Queued : IndexerListener {
        std::vector<IndexJob> jobs;
        void jobQueued(const Event&, const IndexJob& job) override { jobs.push_back(job); }
    } listener;
    indexer.addListener(&listener);
    IndexJob first;
    first.shareId = 7;
    IndexJob second = first;
    second.allFiles = true;
    IndexJob other;
    other.shareId = 8;
    indexer.queueJob(first);
    indexer.queueJob(other);
    // The second job for share 7 replaces the first and moves behind share 8, giving the order 8,
    // 7.
    indexer.queueJob(second);
    indexer.removeListener(&listener);

    const std::vector<IndexJob> queued = indexer.getQueuedJobs();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].shareId, 8);
    EXPECT_EQ(queued[1].shareId, 7);
    EXPECT_TRUE(queued[1].allFiles);
    // Listeners hear of all three queue calls, including the one that replaced a job.
    EXPECT_EQ(listener.jobs.size(), 3u);

    // A job whose share does not exist is dropped with a message.
    IndexJob unknown;
    unknown.shareId = 12345;
    // runJob returns false for a share id that no share has.
    EXPECT_FALSE(indexer.runJob(unknown));
    EXPECT_TRUE(home.logged("Indexer", "Indexing failed. Share could not be found"));
}

// Raises its signal when the task runner gets to it.
class MarkerTask : public Task {
public:
    explicit MarkerTask(std::shared_ptr<Signal> reached) : reached_(std::move(reached)) {}
    void run() override { reached_->raise(); }

private:
    const std::shared_ptr<Signal> reached_;
};

// Whether `sql` counts `expected` once the task runner has run the tasks queued so far (the
// deletions): tasks added at once run in the order they were added, so a marker added last
// tells when they are done.
bool waitForCount(IndexerHome& home, const std::string& sql, int64_t expected) {
    auto reached = std::make_shared<Signal>();
    // The task shares ownership of the signal, so raising it stays valid even if the wait below
    // has already timed out.
    TaskRunner::instance()->add(std::make_unique<MarkerTask>(reached));
    return reached->waitFor(std::chrono::seconds(6)) && home.indexScalar(sql) == expected;
}

TEST_F(IndexerTest, RowsOfRemovedAndUnknownSharesAreDeleted) {
    const Share keep = home.addShare("Keep", root);
    // The second share lies inside the first; their rows are told apart only by shareId.
    const Share drop = home.addShare("Drop", root + "/Album");
    ASSERT_TRUE(indexer.runJob(job(keep, true)));
    ASSERT_TRUE(indexer.runJob(job(drop, true)));
    ASSERT_GT(itemCount(drop.dbId()), 0);

    // Removing a share leaves its rows to be deleted by a task on the task runner, hence the wait
    // below.
    ASSERT_TRUE(ShareManager::instance()->removeShare(drop));
    EXPECT_TRUE(waitForCount(home, "SELECT COUNT(*) FROM [items] WHERE shareId=" + text(drop.dbId()), 0));
    EXPECT_EQ(itemCount(keep.dbId()), 10);

    {
        ScopedConnection connection("index", ConnectionMode::kExclusive);
        // Rows under a share id no share has must be removed the next time initialize runs.
        connection->executeNonQuery("INSERT INTO [items] (shareId,name,path) VALUES (4242,'x','/x')");
    }
    ASSERT_TRUE(indexer.initialize());
    EXPECT_TRUE(waitForCount(home, "SELECT COUNT(*) FROM [items] WHERE shareId=4242", 0));
    EXPECT_EQ(itemCount(keep.dbId()), 10);
}

TEST(IndexerInitializeTest, AddsEachMetadataColumnOnceAndLoadsTotals) {
    TestHome home;
    ConfigManager::createInstance();
    // Both mappings name the same reader, and each metadata column must still be added only once.
    const XmlElement mappings = XmlElement::parse(
        "<mappings>"
        "<mapping><filePattern>.mp3$</filePattern><metadataReader>TagLibReader</metadataReader></mapping>"
        "<mapping><filePattern>song</filePattern><metadataReader>TagLibReader</metadataReader></mapping>"
        "</mappings>");
    Indexer::createInstance();
    ConfigManager::instance()->load();
    ConfigManager::instance()->setElement("indexer.mappings", mappings);
    // The setElement value is lost on this reload, so the mappings are handed to the indexer
    // directly below.
    ConfigManager::instance()->load();  // the file does not exist: defaults again
    MetadataMappings two;
    two.load(mappings);
    Indexer::instance()->setMappings(two);

    Share share;
    share.setName("Music");
    share.setPath("/nowhere");
    ASSERT_TRUE(ShareManager::instance()->addShare(share));
    {
        // An index made by a version that read fewer fields: its rows and values stay.
        ScopedConnection connection("index", ConnectionMode::kExclusive);
        // Four metadata columns already exist beforehand, as in an index made with fewer fields.
        for (const char* column : {"mdAlbum", "mdArtist", "mdTitle", "mdTrack"})
            connection->executeNonQuery(std::string("ALTER TABLE [items] ADD COLUMN [") + column + "] TEXT COLLATE NOCASE");
        connection->executeNonQuery("INSERT INTO [items] (shareId,name,path,directory,size,mdTitle) VALUES (" +
                                    text(share.dbId()) + ",'old','/old',0,0,'Kept')");
        connection->executeNonQuery("INSERT INTO [items] (shareId,name,path,directory,size) VALUES (" +
                                    text(share.dbId()) + ",'a','/a',0,100)");
        connection->executeNonQuery("INSERT INTO [items] (shareId,name,path,directory,size) VALUES (" +
                                    text(share.dbId()) + ",'b','/b',0,23)");
        connection->executeNonQuery("INSERT INTO [items] (shareId,name,path,directory) VALUES (" +
                                    text(share.dbId()) + ",'d','/d',1)");
    }
    ASSERT_TRUE(Indexer::instance()->initialize());
    // Running initialize a second time must not fail on columns that already exist.
    ASSERT_TRUE(Indexer::instance()->initialize()) << "a second start finds the columns in place";
    EXPECT_EQ(home.indexScalar("SELECT COUNT(*) FROM pragma_table_info('items') WHERE name LIKE 'md%'"),
              static_cast<int64_t>(TagLibReader().columnNames().size()));
    // The existing value survives, and a column added afterwards starts out as NULL.
    EXPECT_EQ(home.indexScalar("SELECT COUNT(*) FROM [items] WHERE mdTitle='Kept' AND mdAlbumArtist IS NULL"), 1);
    Share loaded;
    ASSERT_TRUE(ShareManager::instance()->findShareByDbId(share.dbId(), &loaded));
    EXPECT_EQ(loaded.files(), 3);
    EXPECT_EQ(loaded.directories(), 1);
    EXPECT_EQ(loaded.size(), 123);

    // No IndexerHome exists here, so these singletons are destroyed by hand, in reverse order of
    // creation.
    Indexer::destroyInstance();
    ConfigManager::destroyInstance();
}

// The path index compares without case, the indexing pass looks a record up by its exact path: the
// lookup must still be served by that index, or every entry of a run scans the whole table. The
// shipped script runs at every start, so it must also succeed on a database it already prepared.
TEST(IndexScriptTest, LookupsAreServedByIndexesAndTheScriptRunsAgain) {
    IndexerHome home;  // tables prepared, metadata columns added
    DatabaseManager::destroyInstance();
    DatabaseManager* databases = DatabaseManager::createInstance();
    databases->addDatabase("server", "db/server.db", false);
    databases->addDatabase("index", "db/index.db", false);
    // Destroying and recreating the database manager reruns the init scripts on databases they
    // have already prepared.
    ASSERT_TRUE(databases->initialize()) << "second run of the init scripts";

    ScopedConnection connection("index", ConnectionMode::kShared);
    ASSERT_TRUE(connection);
    auto plan = [&](const std::string& sql) {
        sqlite3x::command explain(*connection, "EXPLAIN QUERY PLAN " + sql);
        sqlite3x::reader reader = explain.executeReader();
        std::string details;
        while (reader.read()) details += reader.getString(3) + "\n";
        return details;
    };
    const std::string exact = plan(ItemTable::kFindSql);
    EXPECT_NE(exact.find("USING INDEX"), std::string::npos) << exact;
    EXPECT_NE(exact.find("path=?"), std::string::npos) << exact;
    const std::string byHash = plan("SELECT path FROM [items] WHERE shareId IN (?,?) AND hash=? LIMIT 1");
    EXPECT_NE(byHash.find("USING INDEX"), std::string::npos) << byHash;
}

}  // namespace

// With the shipped settings a share of every audio format is indexed and read, with the pictures
// beside it; a file tagged anew and indexed again loses the fields taken out of its tag.
TEST(IndexerFormatsTest, ShippedSettingsIndexEveryFormatAndRetaggedFilesLoseRemovedFields) {
    IndexerHome home;
    const std::string root = home.file("library");
    fs::create_directories(root);
    // One file per supported format, each tagged with its own name and the same album and
    // compilation flag.
    for (const MediaFormatInfo& format : allMediaFormats()) {
        MediaTags tags;
        tags.title = format.name;
        tags.album = "Everything";
        tags.compilation = true;
        makeMediaFile(root + "/" + format.name + "." + format.extension, format.format, tags);
    }
    writeFile(root + "/cover.png", smallPng().data);
    const Share share = home.addShare("Library", root);
    Indexer& indexer = *Indexer::instance();
    ASSERT_TRUE(indexer.start());
    ASSERT_TRUE(home.waitForRuns(1));

    auto rows = home.rows(share.dbId());
    // One row per format plus the picture; no subdirectories are made.
    EXPECT_EQ(rows.size(), allMediaFormats().size() + 1);
    EXPECT_TRUE(rows.count(root + "/cover.png"));
    for (const MediaFormatInfo& format : allMediaFormats()) {
        auto& row = rows[root + "/" + format.name + "." + format.extension];
        EXPECT_EQ(row["mdTitle"], format.name);
        EXPECT_EQ(row["mdCodec"], format.codec) << format.name;
        EXPECT_EQ(row["mdCompilation"], "1") << format.name;
    }

    const std::string flac = root + "/Flac.flac";
    MediaTags retagged;
    retagged.title = "Retagged";
    makeMediaFile(flac, MediaFormat::Flac, retagged);
    // Moving the write time forward by 10 seconds makes sure the full pass sees a change, even
    // when the rewrite fell within the same second.
    setMtime(flac, mtimeOf(flac) + 10);
    IndexJob job;
    job.shareId = share.dbId();
    job.allFiles = true;
    indexer.queueJob(job);
    // Runs are counted cumulatively, so 2 means the requeued run has finished.
    ASSERT_TRUE(home.waitForRuns(2));
    rows = home.rows(share.dbId());
    EXPECT_EQ(rows[flac]["mdTitle"], "Retagged");
    EXPECT_EQ(rows[flac]["mdAlbum"], "<null>");
    // Fields missing from the new tag become NULL instead of keeping their earlier values.
    EXPECT_EQ(rows[flac]["mdCompilation"], "<null>");
    EXPECT_EQ(rows[flac]["mdCodec"], "FLAC");
    EXPECT_EQ(rows[root + "/Opus.opus"]["mdAlbum"], "Everything") << "unchanged files keep theirs";
}
