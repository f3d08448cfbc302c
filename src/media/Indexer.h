#pragma once

#include <sys/stat.h>

#include <boost/regex.hpp>
#include <deque>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ConfigListener.h"
#include "core/ListenerList.h"
#include "core/Runnable.h"
#include "core/Singleton.h"
#include "core/WorkerThread.h"
#include "media/IndexJob.h"
#include "media/ItemTable.h"
#include "media/IndexerListener.h"
#include "media/MetadataMappings.h"
#include "media/ShareManagerListener.h"
#include "media/ShareWatcher.h"

namespace sqlite3x {
class connection;
}
class Share;

// Keeps the table items of the database "index" in step with the folders of the shares. Jobs (one
// per share) are served by one worker thread; each run validates the share's records, walks its
// folders and writes the entries in one transaction, so an interrupted run leaves nothing behind.
// Observes the configuration (metadata mappings) and the share manager (new and removed shares),
// when they exist at construction.
class Indexer : public Singleton<Indexer>, public ConfigListener, public ShareManagerListener, private Runnable {
public:
    static constexpr int kIdleSleepMilliseconds = 1000;

    Indexer();
    ~Indexer() override;

    // Adds the metadata columns to items and loads the share totals; queues the deletion of rows of
    // shares that no longer exist. False when the table or the totals could not be prepared.
    bool initialize();
    // False when already running or when the thread could not be created.
    bool start();
    // Ends a run in progress (rolled back) and waits for the thread.
    void stop();

    // Queues work for job.shareId, replacing a queued job of the same share; a run of that share in
    // progress is interrupted and runs again from the start.
    void queueJob(const IndexJob& job);
    // Queues a quick rescan or a batch of changes of a watched share: never interrupts a run, and
    // joins a job of the same share already queued (a walk of the share covers any changes).
    void queueWatchJob(const IndexJob& job);
    // Ends the run in progress; without one it has no effect.
    void interrupt();
    IndexJob getCurrentJob();
    std::vector<IndexJob> getQueuedJobs();

    // Applies the metadata mappings to one file.
    void readMetadata(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images);
    // Replaces the mappings read from the configuration (tools and tests).
    void setMappings(const MetadataMappings& mappings);

    // Runs one job on the calling thread; the worker does this for queued jobs, tools call it while
    // the worker is stopped. True when the run completed.
    bool runJob(IndexJob job);

    // The figures of the share's last finished run (startTime 0: none since the start).
    IndexReport lastRun(int64_t shareId);
    // Follows the shares' folders while the indexer runs.
    ShareWatcher& watcher() { return *watcher_; }

    void addListener(IndexerListener* listener) { listeners_.addListener(listener); }
    void removeListener(IndexerListener* listener) { listeners_.removeListener(listener); }

    void configLoaded(const Event&) override;
    void shareAdded(const Event&, const Share& share) override;
    void shareRemoved(const Event&, const Share& share) override;
    void shareUpdated(const Event&, const Share& share) override;

private:
    struct Node;
    struct Run;

    void run() override;
    bool takeJob(IndexJob& job);
    void publish(const IndexJob& job);
    bool interrupted();
    std::shared_ptr<const MetadataMappings> mappings();

    bool validate(Run& run);
    bool analyze(Run& run, Node& folder);
    bool index(Run& run, Node& node);
    void indexEntry(Run& run, Node& node);
    bool applyChanges(Run& run);
    bool quickRescan(Run& run);
    bool quickWalk(Run& run, const std::string& folder, int64_t folderItemId);
    // Brings the records of `path` (and, for a folder, of everything below it) in step with the
    // disk. `written`: the file is known to have been written, whatever its size and time say.
    bool refresh(Run& run, const std::string& path, int depth = 0, bool written = false);
    int64_t ensureFolder(Run& run, const std::string& path);
    void writeFile(Run& run, const std::string& path, const struct stat& info, const ItemTable::Stored* stored,
                   int64_t parentItemId);
    void readTags(Run& run, const std::string& path, MetadataMap& metadata);
    void watchSettings();

    ListenerList<IndexerListener> listeners_;
    WorkerThread thread_{this};

    std::recursive_mutex mutex_;
    // Guarded by mutex_:
    std::deque<IndexJob> queue_;
    IndexJob currentJob_;
    int64_t runningShareId_ = 0;  // share of the job between takeJob and the end of its run; 0 = none
    std::shared_ptr<const MetadataMappings> mappings_;
    std::map<int64_t, IndexReport> lastRuns_;
    // The records a quick rescan compares, while it walks (indexer thread only).
    std::unordered_map<std::string, ItemTable::Stored>* quickRecords_ = nullptr;

    std::unique_ptr<ShareWatcher> watcher_;
};
