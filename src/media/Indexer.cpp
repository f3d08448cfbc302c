/*
 * Keeps the index table of each share in step with its folder on disk, one job at a time on the
 * indexer's own thread. Full runs come through queueJob, when a share is added or when the share
 * manager reports it due while the queue is empty. Watcher change lists and quick rescans come
 * through queueWatchJob, which merges them per share. runJob runs each job in one transaction of
 * an exclusive index connection, as a change list, a quick rescan, or validate, analyze and index,
 * and commits only when the pass finished and wrote. mutex_ guards the queue, the running share,
 * the published job, the mappings and the last reports.
 */
#include "media/Indexer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "config/ConfigManager.h"
#include "config/DatabaseNames.h"
#include "config/Settings.h"
#include "core/Clock.h"
#include "core/LogManager.h"
#include "core/TaskRunner.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "db/DatabaseTask.h"
#include "media/ItemHash.h"
#include "media/ItemTable.h"
#include "media/ShareManager.h"

namespace {
constexpr const char* kCategory = "Indexer";

// Hands the deletion of all the share's records to the task runner, which runs the table's
// share-deletion statement on an exclusive index connection; nothing is queued when there is no
// runner.
void queueDeletion(int64_t shareId) {
    if (TaskRunner* runner = TaskRunner::instance())
        runner->add(std::make_unique<DatabaseTask>(DatabaseNames::kIndex, ItemTable::kDeleteShareSql,
                                                   ConnectionMode::kExclusive, std::vector<int64_t>{shareId}));
}

// A folder's identity, to notice a link that leads back to a folder being walked.
struct FolderId {
    dev_t device;
    ino_t inode;
    // Device and inode together, since inode numbers repeat across file systems.
    bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
};
}  // namespace

// One entry of the tree built by the analysis pass. The root is the share's folder itself and has
// no record.
struct Indexer::Node {
    // The node that owns this one; indexEntry reads its itemId as the parent record, so a parent
    // must be indexed before its children.
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    std::string path;
    std::string name;
    // 0 until indexEntry finds or inserts the record.
    int64_t itemId = 0;
    // Direct subfolders and matching files, counted by analyze and written into the folder's
    // record.
    int64_t directories = 0;
    int64_t files = 0;
    bool folder = false;
};

// What one run works with, set up by runJob.
struct Indexer::Run {
    // The caller's job: the counters and state written here are what publish shows and what runJob
    // turns into the share's totals.
    IndexJob& job;
    ItemTable& items;
    boost::regex filePattern;
    // Starts true; runJob sets it false when the configured pattern will not compile, and matches
    // then accepts no file.
    bool validPattern;
    bool includeHidden;
    std::shared_ptr<const MetadataMappings> mappings;
    std::vector<FolderId> foldersOnPath;  // the folders being analysed, root first
    // Quick rescans and changes of watched shares:
    std::string root;                  // the share's folder, without a trailing "/"
    IndexReport report;
    std::vector<int64_t> moved;        // records that kept their ids under new paths
    std::set<int64_t> touchedFolders;  // folders whose counts may have changed
    // Set by any write of a quick rescan or change pass; runJob commits those passes only when it
    // is set.
    bool wrote = false;
    // Counts entries handled, so progress is published only every 64th entry in refresh and every
    // 1024th in quickWalk.
    int64_t published = 0;

    // Only components after the share's folder count, so a share that lives under a hidden folder
    // still works: with root /home/u/.music, /home/u/.music/a.mp3 passes and
    // /home/u/.music/.cache/a.mp3 does not.
    bool hiddenBelowRoot(const std::string& path) const {
        if (includeHidden) return false;
        for (size_t i = root.size(); i + 1 < path.size(); ++i)
            if (path[i] == '/' && path[i + 1] == '.') return true;
        return false;
    }

    // Searches for the pattern anywhere in the name; with no valid pattern no file matches, while
    // folders are accepted by the callers without it.
    bool matches(const std::string& name) const {
        if (!validPattern) return false;
        try {
            return boost::regex_search(name, filePattern);
        } catch (const std::runtime_error&) {
            return false;  // too complex for this name
        }
    }
};

// The watcher's two callbacks become jobs: reported changes carry their list, and a rescan request
// becomes a quick rescan. Both go through queueWatchJob so they merge with what is already queued.
Indexer::Indexer() : mappings_(std::make_shared<MetadataMappings>()) {
    ShareWatcher::Callbacks callbacks;
    callbacks.changed = [this](int64_t shareId, IndexChanges changes) {
        IndexJob job;
        job.shareId = shareId;
        job.changes = std::make_shared<IndexChanges>(std::move(changes));
        queueWatchJob(job);
    };
    callbacks.rescan = [this](int64_t shareId) {
        IndexJob job;
        job.shareId = shareId;
        job.quick = true;
        queueWatchJob(job);
    };
    watcher_ = std::make_unique<ShareWatcher>(std::move(callbacks));
    // Listening starts here, so configuration loads and share events reach the indexer before
    // start is called.
    if (ConfigManager* config = ConfigManager::instance()) config->addListener(this);
    if (ShareManager* shares = ShareManager::instance()) shares->addListener(this);
}

// Stops the watcher and the thread first, then leaves both managers' listener lists; either
// manager may already be gone, so each is checked.
Indexer::~Indexer() {
    stop();
    if (ShareManager* shares = ShareManager::instance()) shares->removeListener(this);
    if (ConfigManager* config = ConfigManager::instance()) config->removeListener(this);
}

// The new mappings are loaded outside the lock and swapped in under it; a run holds its own
// shared_ptr, so a run in progress keeps the set it began with.
void Indexer::configLoaded(const Event&) {
    auto mappings = std::make_shared<MetadataMappings>();
    mappings->load(ConfigManager::instance()->getElement(Settings::kMappings.key));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mappings_ = std::move(mappings);
}

// Copies the caller's mappings for the same swap under the lock.
void Indexer::setMappings(const MetadataMappings& mappings) {
    auto copy = std::make_shared<MetadataMappings>(mappings);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mappings_ = std::move(copy);
}

std::shared_ptr<const MetadataMappings> Indexer::mappings() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mappings_;
}

// Takes the current mappings under the lock; the read itself runs without it.
void Indexer::readMetadata(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) {
    mappings()->read(path, values, images);
}

// Prepares the index table and copies the shares' totals from it; false on a missing connection or
// any database error.
bool Indexer::initialize() {
    LOG_DEBUG(kCategory, "Initializing");
    ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kExclusive);
    if (!connection) return false;

    try {
        std::vector<std::string> columns = ItemTable::columns(*connection);
        // Adds each column a reader declares that the table lacks; pushing it onto `columns` keeps
        // a column shared by two readers from being added twice.
        for (const MetadataMappings::Mapping& mapping : mappings()->mappings()) {
            if (!mapping.reader) continue;
            for (const std::string& column : mapping.reader->columnNames()) {
                if (std::find(columns.begin(), columns.end(), column) != columns.end()) continue;
                ItemTable::addMetadataColumn(*connection, column);
                columns.push_back(column);
            }
        }
        ItemTable::addBrowseIndexes(*connection);
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could prepare index table [%s]", e.what());
        return false;
    }

    ShareManager* shares = ShareManager::instance();
    try {
        // Shares that have records but are no longer configured get their records deleted in the
        // background; the others take their folder, file and size totals from the table.
        for (int64_t shareId : ItemTable::shareIds(*connection)) {
            Share share;
            if (!shares || !shares->findShareByDbId(shareId, &share)) {
                queueDeletion(shareId);
                continue;
            }
            const ItemTable::Totals totals = ItemTable::totals(*connection, shareId);
            share.setDirectories(totals.directories);
            share.setFiles(totals.files);
            share.setSize(totals.size);
            shares->updateShare(share);
        }
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Could not load indexes [%s]", e.what());
        return false;
    }
    return true;
}

// Settings absent from the configuration keep the watcher's defaults. Those present are clamped: a
// negative quiet period to 0 ms, and a rescan interval below 1 to one minute.
void Indexer::watchSettings() {
    ShareWatcher::Settings settings;
    if (ConfigManager* config = ConfigManager::instance()) {
        if (config->has(Settings::kWatchQuietPeriod.key))
            settings.quietPeriod = std::chrono::milliseconds(std::max(0, config->getInt(Settings::kWatchQuietPeriod.key)));
        if (config->has(Settings::kRescanInterval.key))
            settings.rescanInterval = std::chrono::minutes(std::max(1, config->getInt(Settings::kRescanInterval.key)));
        settings.includeHidden = config->getBool(Settings::kIncludeHidden.key);
    }
    watcher_->setSettings(settings);
}

bool Indexer::start() {
    // Read before the thread runs: a first run that ends meanwhile is no run of an earlier start.
    ShareManager* manager = ShareManager::instance();
    const std::vector<Share> shares = manager ? manager->getShares() : std::vector<Share>();
    // A thread that will not start leaves the watcher stopped and no share watched.
    if (!thread_.start()) return false;
    watchSettings();
    watcher_->start();
    // Only shares set to be watched are watched here and get a catch-up quick rescan.
    for (const Share& share : shares) {
        if (!share.watch()) continue;
        watcher_->watchShare(share.dbId(), share.name(), share.path(), true);
        // What changed while the server was down; a share never indexed gets its full run.
        if (share.lastIndexedTime() != 0) {
            IndexJob job;
            job.shareId = share.dbId();
            job.quick = true;
            queueWatchJob(job);
        }
    }
    return true;
}

// The watcher stops first, so no callback queues a job while the thread is asked to stop and is
// joined.
void Indexer::stop() {
    watcher_->stop();
    thread_.requestStop();
    thread_.join();
}

// Keeps at most one queued job per share by merging. A queued walk (full run or quick rescan)
// absorbs the new job, a queued change list gains the new changes at its end, and a new quick
// rescan replaces a queued change list. Only a job actually added wakes the thread and tells the
// listeners.
void Indexer::queueWatchJob(const IndexJob& job) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const IndexJob& other) { return other.shareId == job.shareId; });
        if (queued != queue_.end()) {
            if (!queued->changes) return;  // a walk of the share is queued: it sees these changes too
            if (job.changes) {
                queued->changes->insert(queued->changes->end(), job.changes->begin(), job.changes->end());
                return;
            }
            *queued = job;  // a quick rescan replaces queued changes
            return;
        }
        queue_.push_back(job);
    }
    thread_.notify();
    listeners_.notify(&IndexerListener::jobQueued, job);
}

// A default report, with startTime 0, for a share that has no stored run.
IndexReport Indexer::lastRun(int64_t shareId) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto found = lastRuns_.find(shareId);
    return found == lastRuns_.end() ? IndexReport() : found->second;
}

// Replaces any queued job of the share with this one and interrupts a run of that share in
// progress, so the newest request is the one that runs; unlike queueWatchJob it never merges.
void Indexer::queueJob(const IndexJob& job) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                    [&](const IndexJob& queued) { return queued.shareId == job.shareId; }),
                     queue_.end());
        if (runningShareId_ != 0 && runningShareId_ == job.shareId) thread_.interrupt();
        queue_.push_back(job);
    }
    listeners_.notify(&IndexerListener::jobQueued, job);
}

void Indexer::interrupt() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Only a run in progress is ended; a request without one would otherwise end the next run.
    if (runningShareId_ != 0) thread_.interrupt();
}

IndexJob Indexer::getCurrentJob() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return currentJob_;
}

// A copy taken under the lock, in queue order.
std::vector<IndexJob> Indexer::getQueuedJobs() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::vector<IndexJob>(queue_.begin(), queue_.end());
}

// The copy that getCurrentJob hands out; runs call this as they progress, and runJob resets it to
// an idle job at the end.
void Indexer::publish(const IndexJob& job) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    currentJob_ = job;
}

// A stop request counts too: its interrupt may have been dropped as stale just before the run began.
bool Indexer::interrupted() { return thread_.isInterrupted() || thread_.isStopRequested(); }

// A new share gets a full "Index All Files" run, replacing anything queued for it.
void Indexer::shareAdded(const Event&, const Share& share) {
    IndexJob job;
    job.shareId = share.dbId();
    job.allFiles = true;
    queueJob(job);
}

// Only while the thread runs; before that, start sets up watching from the share list.
void Indexer::shareUpdated(const Event&, const Share& share) {
    // The path or the setting may have changed; watching again costs one walk of the folders.
    if (thread_.isRunning()) watcher_->watchShare(share.dbId(), share.name(), share.path(), share.watch());
}

// Stops watching, ends a run of the share in progress and queues the deletion of its records. A
// job still queued for the share later finds no share and only logs.
void Indexer::shareRemoved(const Event&, const Share& share) {
    watcher_->unwatchShare(share.dbId());
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (runningShareId_ != 0 && runningShareId_ == share.dbId()) thread_.interrupt();
    }
    queueDeletion(share.dbId());
}

// runningShareId_ is set under the same lock as the pop, so queueJob and shareRemoved see the
// share as running from here on.
bool Indexer::takeJob(IndexJob& job) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // An interrupt request that no run has consumed belongs to no run: drop it before the next.
    thread_.isInterrupted();
    if (queue_.empty()) return false;
    job = queue_.front();
    queue_.pop_front();
    runningShareId_ = job.shareId;
    return true;
}

// When the queue is empty, each share the share manager reports as due is queued for a full run.
// The loop sleeps between passes and ends on a stop request.
void Indexer::run() {
    while (!thread_.isStopRequested()) {
        IndexJob job;
        if (takeJob(job)) {
            runJob(job);
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            runningShareId_ = 0;
        } else if (ShareManager* shares = ShareManager::instance()) {
            for (const Share& share : shares->getSharesToIndex()) {
                IndexJob due;
                due.shareId = share.dbId();
                due.allFiles = true;
                queueJob(due);
            }
        }
        thread_.sleep(kIdleSleepMilliseconds);
    }
}

// Runs one job and returns whether it completed. The transaction is committed only when the pass
// finished and wrote something, so an interrupted or failed pass leaves the table as it was.
// Afterwards the share's totals and last-indexed time are saved and the run's report is kept.
bool Indexer::runJob(IndexJob job) {
    bool completed = false;
    Share share;
    ShareManager* shares = ShareManager::instance();
    // Changes of a watched share come often and are small: their lines are for debugging.
    const bool watchJob = job.changes != nullptr;
    if (!shares || !shares->findShareByDbId(job.shareId, &share)) {
        if (!watchJob) LOG_INFO(kCategory, "Indexing failed. Share could not be found");
    } else {
        if (watchJob) LOG_DEBUG(kCategory, "Applying %d changes of '%s'", static_cast<int>(job.changes->size()), share.name().c_str());
        else if (job.quick) LOG_DEBUG(kCategory, "Quick rescan of '%s' started", share.name().c_str());
        else LOG_INFO(kCategory, "Indexing of '%s' started", share.name().c_str());
        job.startTime = now();
        // Quick rescans and change lists have no validation or analysis stage, so they show as
        // indexing from the start.
        job.state = job.quick || watchJob ? IndexJob::kIndexing : IndexJob::kValidating;
        publish(job);
        listeners_.notify(&IndexerListener::runStarted);

        ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kExclusive);
        if (!connection) {
            LOG_INFO(kCategory, "Indexing failed. Could not retrieve database connection");
        } else {
            ConfigManager* config = ConfigManager::instance();
            const std::string pattern = config ? config->getString(Settings::kFilePattern.key) : std::string();
            ItemTable items(*connection, share.dbId());
            // Members in declaration order: the pattern is compiled just below, validPattern
            // starts true, and hidden entries are skipped unless the setting includes them.
            Run run{job, items, boost::regex(), true,
                    config && config->getBool(Settings::kIncludeHidden.key), mappings(), {}, {}, {}, {}, {}};
            run.report.kind = job.kindName();
            run.report.startTime = job.startTime;
            run.root = share.path();
            // Entries are joined with "/", so a trailing one would double it.
            while (run.root.size() > 1 && run.root.back() == '/') run.root.pop_back();
            try {
                // Perl syntax, case-insensitive. A pattern that will not compile leaves
                // validPattern false, so the run adds no file and validate drops every file
                // record.
                run.filePattern.assign(pattern, boost::regex::perl | boost::regex::icase);
            } catch (const boost::regex_error& e) {
                run.validPattern = false;
                LOG_WARNING(kCategory, "Invalid file pattern '%s' [%s]", pattern.c_str(), e.what());
            }

            try {
                sqlite3x::transaction transaction(*connection);
                bool written = false;
                if (watchJob || job.quick) {
                    written = watchJob ? applyChanges(run) : quickRescan(run);
                    if (written && !run.wrote) {
                        completed = true;  // nothing changed: nothing to write
                        written = false;
                    }
                } else if (validate(run)) {
                    job.state = IndexJob::kAnalyzing;
                    publish(job);
                    // The root node stands for the share's folder and gets no record, so its
                    // itemId stays 0 and top-level entries get parent 0.
                    Node root;
                    root.folder = true;
                    root.path = run.root;
                    if (analyze(run, root)) {
                        job.state = IndexJob::kIndexing;
                        publish(job);
                        written = index(run, root);
                    }
                }
                // Listener failures are logged and do not stop the commit: the index is committed
                // even when the library could not follow it.
                if (written) {
                    try {
                        // Listeners hear of moved records before runWritten, both on this
                        // connection and inside the still uncommitted transaction.
                        if (!run.moved.empty())
                            listeners_.notify(&IndexerListener::itemsMoved, std::ref(*connection), share.dbId(), std::cref(run.moved));
                    } catch (const std::exception& e) {
                        LOG_WARNING(kCategory, "Could not bring the library of '%s' in step [%s]", share.name().c_str(), e.what());
                    }
                    try {
                        listeners_.notify(&IndexerListener::runWritten, std::ref(*connection), share.dbId());
                    } catch (const std::exception& e) {
                        LOG_WARNING(kCategory, "Could not bring the library of '%s' in step [%s]", share.name().c_str(), e.what());
                    }
                    transaction.commit();
                    completed = true;
                    // Quick and change passes count only what they touched, so the totals are read
                    // back from the table.
                    if (watchJob || job.quick) {
                        const ItemTable::Totals totals = ItemTable::totals(*connection, share.dbId());
                        share.setDirectories(totals.directories);
                        share.setFiles(totals.files);
                        share.setSize(totals.size);
                    } else {
                        // "New files only" counted just the entries it added.
                        const bool add = !job.allFiles;
                        // With a share of 100 files, a new-files-only run that adds 3 has
                        // job.files at 3 and sets 103. An all-files run counts every entry it
                        // writes or confirms and replaces the total.
                        share.setDirectories((add ? share.directories() : 0) + job.directories);
                        share.setFiles((add ? share.files() : 0) + job.files);
                        share.setSize((add ? share.size() : 0) + job.size);
                    }
                }
            } catch (const std::exception& e) {
                // Beginning or committing failed: the transaction is rolled back.
                LOG_WARNING(kCategory, "Could not write the index of '%s' [%s]", share.name().c_str(), e.what());
            }
            // Also an interrupted run counts as the last run for the automatic schedule; changes
            // of a watched share are no run of the whole share.
            if (!watchJob) share.setLastIndexedTime(now());
            if (share.hasChanges()) shares->updateShare(share);
            // The connection is given back before the report is stored and the log is written.
            connection.release();

            const int seconds = static_cast<int>(now() - job.startTime);
            run.report.seconds = seconds;
            run.report.completed = completed;
            run.report.filesFound = job.filesFound;
            run.report.filesRead = job.filesRead;
            {
                std::lock_guard<std::recursive_mutex> lock(mutex_);
                lastRuns_[share.dbId()] = run.report;
            }
            const char* what = job.quick ? "Quick rescan" : "Indexing";
            const bool changedAny = run.report.added || run.report.changed || run.report.removed;
            if (watchJob) {
                if (!completed) LOG_INFO(kCategory, "Changes of '%s' could not be applied", share.name().c_str());
            } else if (job.quick && completed) {
                // Periodic rescans of a share that cannot be watched say something only when they found something.
                if (changedAny)
                    LOG_INFO(kCategory, "Quick rescan of '%s' completed in %d seconds: %lld added, %lld changed, %lld removed",
                             share.name().c_str(), seconds, static_cast<long long>(run.report.added),
                             static_cast<long long>(run.report.changed), static_cast<long long>(run.report.removed));
            } else if (completed) {
                LOG_INFO(kCategory, "%s of '%s' completed in %d seconds", what, share.name().c_str(), seconds);
            } else {
                LOG_INFO(kCategory, "%s of '%s' was interrupted after %d seconds", what, share.name().c_str(), seconds);
            }
        }
    }
    // Reached in every case, also when the share was not found: the current job goes back to idle
    // and the listeners learn the run ended.
    publish(IndexJob());
    listeners_.notify(&IndexerListener::runFinished);
    return completed;
}

// Every call counts as a file read. An empty result is listed as unreadable only when a mapping
// with a reader matches the file's name, so files no reader claims are not listed. The first such
// mapping decides, and past 100 paths only the count grows.
void Indexer::readTags(Run& run, const std::string& path, MetadataMap& metadata) {
    run.mappings->read(path, &metadata, nullptr);
    ++run.job.filesRead;
    if (!metadata.empty()) return;
    // A file that a reader should understand but gave nothing: listed for the people who keep it.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const MetadataMappings::Mapping& mapping : run.mappings->mappings()) {
        bool matches = false;
        try {
            matches = mapping.reader && boost::regex_search(name, mapping.expression);
        } catch (const std::runtime_error&) {
        }
        if (!matches) continue;
        ++run.report.unreadableCount;
        if (run.report.unreadable.size() < IndexReport::kMaxListed) run.report.unreadable.push_back(path);
        return;
    }
}

// Updates `stored` when given, otherwise inserts under parentItemId. A database error is logged
// and leaves run.wrote unchanged.
void Indexer::writeFile(Run& run, const std::string& path, const struct stat& info, const ItemTable::Stored* stored,
                        int64_t parentItemId) {
    const size_t slash = path.rfind('/');
    ItemTable::Entry entry;
    entry.parentItemId = parentItemId;
    const std::string name = path.substr(slash + 1);
    entry.name = name;
    entry.path = path;
    entry.size = static_cast<int64_t>(info.st_size);
    entry.lastWriteTime = info.st_mtime;
    MetadataMap metadata;
    readTags(run, path, metadata);
    try {
        if (stored) {
            // emplace keeps the values the tags gave and adds empty ones for the rest, so a tag
            // removed from the file clears its column.
            for (const MetadataMappings::Mapping& mapping : run.mappings->mappings()) {
                if (!mapping.reader) continue;
                for (const std::string& column : mapping.reader->columnNames()) metadata.emplace(column, std::string());
            }
            run.items.update(stored->itemId, entry, metadata);
            ++run.report.changed;
        } else {
            run.items.insert(entry, itemHash(path), metadata);
            ++run.report.added;
            // A new file changes its folder's counts, so that folder is recounted at the end of
            // the pass.
            run.touchedFolders.insert(parentItemId);
        }
        run.wrote = true;
    } catch (const sqlite3x::database_error& e) {
        LOG_WARNING(kCategory, stored ? "Failed to update index item [%s]" : "Failed to insert index item [%s]", e.what());
    }
}

// Returns the record id of a folder inside the share, creating records for it and any missing
// folders above it, top first. With root /m and only /m/a recorded, /m/a/b/c makes /m/a/b under
// /m/a's id, then /m/a/b/c under the new one; the root itself yields 0.
int64_t Indexer::ensureFolder(Run& run, const std::string& path) {
    if (path.size() <= run.root.size()) return 0;  // the share's folder has no record
    ItemTable::Stored stored;
    if (run.items.lookup(path, stored)) return stored.itemId;
    const int64_t parent = ensureFolder(run, path.substr(0, path.rfind('/')));
    struct stat info;
    // A folder that cannot be stat'ed is still recorded, with time 0.
    if (::stat(path.c_str(), &info) != 0) info.st_mtime = 0;
    const std::string name = path.substr(path.rfind('/') + 1);
    ItemTable::Entry entry;
    entry.parentItemId = parent;
    entry.name = name;
    entry.path = path;
    entry.directory = true;
    entry.lastWriteTime = info.st_mtime;
    const int64_t id = run.items.insert(entry, itemHash(path), MetadataMap());
    ++run.report.added;
    // Both the parent, which gained a child, and the new folder, whose counts recount sets, are
    // marked.
    run.touchedFolders.insert(parent);
    run.touchedFolders.insert(id);
    run.wrote = true;
    return id;
}

// Brings one path, and a folder's whole subtree, in step with the disk. Records of entries that
// are gone, no longer match or are now hidden are removed, new or changed files are written, and
// missing folder records are made. `written` forces a reread of a file whose size and time look
// unchanged. Returns false only when interrupted.
bool Indexer::refresh(Run& run, const std::string& path, int depth, bool written) {
    if (interrupted()) return false;
    // The character after the root must be '/': with root /m, the path /music/x shares the prefix
    // but lies outside.
    if (path.size() <= run.root.size() || path.compare(0, run.root.size(), run.root) != 0 || path[run.root.size()] != '/')
        return true;  // not inside the share
    // stat follows links, so a link to a folder above could recurse without end; the depth caps
    // it.
    if (depth > 256) return true;  // links leading round in circles
    ItemTable::Stored stored;
    const bool known = run.items.lookup(path, stored);
    struct stat info;
    const bool exists = ::stat(path.c_str(), &info) == 0;
    const size_t slash = path.rfind('/');
    const bool accepted = exists && !run.hiddenBelowRoot(path) &&
                          (S_ISDIR(info.st_mode) || (S_ISREG(info.st_mode) && run.matches(path.substr(slash + 1))));
    // A known entry whose kind changed, from file to folder or back, loses its record tree and is
    // written afresh below.
    if (!accepted || (known && stored.directory != S_ISDIR(info.st_mode))) {
        if (known) {
            run.report.removed += run.items.removeTree(path);
            run.touchedFolders.insert(stored.parentItemId);
            run.wrote = true;
        }
        if (!accepted) return true;
    }
    run.job.currentItem = path;
    // published & 63 is 0 on the 64th, 128th and so on.
    if ((++run.published & 63) == 0) publish(run.job);
    if (S_ISREG(info.st_mode)) {
        ++run.job.filesFound;
        // A file the kernel reports written is read again even when its size and time (in whole
        // seconds) look the same: a tag edited within the second of the last write often is.
        const bool same = !written && known && !stored.directory && stored.size == static_cast<int64_t>(info.st_size) &&
                          stored.lastWriteTime == static_cast<int64_t>(info.st_mtime);
        if (!same) {
            const bool update = known && !stored.directory;
            writeFile(run, path, info, update ? &stored : nullptr, update ? stored.parentItemId : ensureFolder(run, path.substr(0, slash)));
        }
        ++run.job.filesDone;
        return true;
    }
    ++run.job.directoriesFound;
    // The folder's own record exists before its entries are handled.
    ensureFolder(run, path);
    DIR* directory = ::opendir(path.c_str());
    if (!directory) return true;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
    ::closedir(directory);
    // Sorted, so the records are written in the same order each time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        if (!refresh(run, path + "/" + name, depth + 1)) return false;
    ++run.job.directoriesDone;
    return true;
}

// Applies the watcher's list in order. Removals drop a record tree, moves inside the share keep
// record ids, and every other change is refreshed with a forced reread. Folders whose contents
// changed are recounted once at the end. Returns false only when interrupted, and runJob then
// commits nothing.
bool Indexer::applyChanges(Run& run) {
    try {
        for (const IndexChange& change : *run.job.changes) {
            if (interrupted()) return false;
            if (change.kind == IndexChange::kRemoved) {
                ItemTable::Stored stored;
                // The parent is looked up before the removal, while the record still exists.
                if (run.items.lookup(change.path, stored)) run.touchedFolders.insert(stored.parentItemId);
                const int64_t removed = run.items.removeTree(change.path);
                run.report.removed += removed;
                run.wrote = run.wrote || removed > 0;
                continue;
            }
            if (change.kind == IndexChange::kMoved) {
                ItemTable::Stored from, to;
                const bool hasFrom = run.items.lookup(change.path, from);
                const bool hasTo = run.items.lookup(change.to, to);
                struct stat info;
                const std::string name = change.to.substr(change.to.rfind('/') + 1);
                // A move is kept as such only when the destination exists, is not hidden, lies
                // inside the share and is the same kind as the source: a folder for a folder, a
                // matching file for a file.
                const bool accepted = ::stat(change.to.c_str(), &info) == 0 && !run.hiddenBelowRoot(change.to) &&
                                      change.to.compare(0, run.root.size() + 1, run.root + "/") == 0 &&
                                      (S_ISDIR(info.st_mode) ? from.directory : !from.directory && run.matches(name));
                if (hasFrom && !hasTo && accepted) {
                    // Moved or renamed inside the share: the records keep their ids, and with them
                    // what the library keeps of them (stars, play counts, playlist places).
                    const int64_t parent = ensureFolder(run, change.to.substr(0, change.to.rfind('/')));
                    const std::vector<int64_t> ids = run.items.moveTree(change.path, change.to, parent);
                    run.moved.insert(run.moved.end(), ids.begin(), ids.end());
                    run.report.changed += static_cast<int64_t>(ids.size());
                    run.touchedFolders.insert(from.parentItemId);
                    run.touchedFolders.insert(parent);
                    run.wrote = true;
                } else if (hasFrom) {
                    // Saved over another file (a temporary renamed onto it): that one keeps its
                    // record and is read again below; the one moved away leaves.
                    run.report.removed += run.items.removeTree(change.path);
                    run.touchedFolders.insert(from.parentItemId);
                    run.wrote = true;
                }
                // The destination is refreshed in every case; when it already had a record, the
                // file is reread even if its size and time match.
                if (!refresh(run, change.to, 0, hasTo)) return false;
                continue;
            }
            if (!refresh(run, change.path, 0, true)) return false;
        }
        // 0 is the share's folder, which has no record to recount.
        for (int64_t folder : run.touchedFolders)
            if (folder != 0) run.items.recount(folder);
    } catch (const sqlite3x::database_error& e) {
        LOG_WARNING(kCategory, "Failed to update index item [%s]", e.what());
    }
    return true;
}

// One walk compares the disk with a snapshot of all records keyed by path. Walked entries mark
// their record seen, and once the walk is complete the unseen records are deleted. An interrupted
// walk returns false before any deletion, and runJob then commits nothing.
bool Indexer::quickRescan(Run& run) {
    std::unordered_map<std::string, ItemTable::Stored> records = run.items.snapshot();
    struct stat rootInfo;
    if (::stat(run.root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode)) {
        // An unplugged disk must not empty the index: the records stay until the folder is back.
        LOG_INFO(kCategory, "Share folder '%s' cannot be read; its records are kept", run.root.c_str());
        return true;
    }
    // The root is on the path from the start, so a link back to it is not entered.
    run.foldersOnPath.push_back({rootInfo.st_dev, rootInfo.st_ino});
    std::unordered_map<std::string, ItemTable::Stored>* saved = &records;
    // quickWalk reads the snapshot through quickRecords_, which points at this local map only
    // while the walk lasts.
    quickRecords_ = saved;
    const bool complete = quickWalk(run, run.root, 0);
    quickRecords_ = nullptr;
    run.foldersOnPath.pop_back();
    if (!complete) return false;
    try {
        for (const auto& [path, stored] : records) {
            if (stored.seen) continue;
            // remove takes single records: a folder that is gone leaves its entries unseen as
            // well, so each is removed in turn.
            run.items.remove(stored.itemId);
            ++run.report.removed;
            run.touchedFolders.insert(stored.parentItemId);
            run.wrote = true;
        }
        for (int64_t folder : run.touchedFolders)
            if (folder != 0) run.items.recount(folder);
    } catch (const sqlite3x::database_error& e) {
        LOG_WARNING(kCategory, "Failed to update index item [%s]", e.what());
    }
    return true;
}

// Lists one folder, writes new and changed matching files and missing folder records, then walks
// the subfolders after closing the listing, so only one directory stream is open at a time.
// Returns false when interrupted.
bool Indexer::quickWalk(Run& run, const std::string& folder, int64_t folderItemId) {
    auto& records = *quickRecords_;
    DIR* directory = ::opendir(folder.c_str());
    if (!directory) {
        // Unreadable now: its records stay rather than vanish with a passing error.
        const std::string prefix = folder + "/";
        for (auto& [path, stored] : records)
            if (path.compare(0, prefix.size(), prefix) == 0) stored.seen = true;
        return true;
    }
    const int descriptor = ::dirfd(directory);
    std::vector<std::pair<std::string, int64_t>> folders;
    // Joining onto the root folder "/" must not double the slash.
    std::string path = folder == "/" ? std::string("/") : folder + "/";
    const size_t base = path.size();
    while (const dirent* entry = ::readdir(directory)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (!run.includeHidden && name[0] == '.') continue;
        // Every 1024th entry the walk checks for an interrupt and publishes progress, instead of
        // doing both for each entry.
        if ((++run.published & 1023) == 0) {
            if (interrupted()) {
                ::closedir(directory);
                return false;
            }
            run.job.currentItem = folder;
            publish(run.job);
        }
        const bool maybeFile = entry->d_type == DT_REG || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN;
        // A regular file whose name does not match needs no stat. Links and entries of unknown
        // type are stat'ed, since they may lead to a folder or a matching file.
        if (maybeFile && entry->d_type == DT_REG && !run.matches(name)) continue;
        struct stat info;
        // fstatat with flags 0 follows links and resolves the name against the open listing; an
        // entry that vanished is skipped.
        if (::fstatat(descriptor, name, &info, 0) != 0) continue;
        // `path` is reused for every entry: it is cut back to `base` and the name is appended.
        path.resize(base);
        path += name;
        auto found = records.find(path);
        ItemTable::Stored* stored = found == records.end() ? nullptr : &found->second;
        if (S_ISDIR(info.st_mode)) {
            ++run.job.directoriesFound;
            int64_t itemId;
            if (stored && stored->directory) {
                stored->seen = true;
                itemId = stored->itemId;
            } else {
                itemId = ensureFolder(run, path);
            }
            // A link back to a folder being walked is kept as a record, as a full run keeps it, but not entered.
            const FolderId id{info.st_dev, info.st_ino};
            if (std::find(run.foldersOnPath.begin(), run.foldersOnPath.end(), id) == run.foldersOnPath.end())
                folders.emplace_back(path, itemId);
        } else if (S_ISREG(info.st_mode) && run.matches(name)) {
            ++run.job.filesFound;
            if (stored && !stored->directory) {
                stored->seen = true;
                // Same size and same whole-second time: the record stays, already marked seen.
                if (stored->size == static_cast<int64_t>(info.st_size) && stored->lastWriteTime == static_cast<int64_t>(info.st_mtime))
                    continue;
                writeFile(run, path, info, stored, stored->parentItemId);
            } else {
                // New files go under the folder's own id, which is 0 for the share's folder.
                writeFile(run, path, info, nullptr, folderItemId);
            }
        }
    }
    ::closedir(directory);
    for (const auto& [subfolder, itemId] : folders) {
        struct stat info;
        // Stat'ed again for the folder's identity; a folder gone since the listing is skipped.
        if (::stat(subfolder.c_str(), &info) != 0) continue;
        run.foldersOnPath.push_back({info.st_dev, info.st_ino});
        const bool complete = quickWalk(run, subfolder, itemId);
        run.foldersOnPath.pop_back();
        if (!complete) return false;
    }
    return true;
}

// Runs only in "Index All Files" runs. Every record whose entry no longer exists, or that is a
// file whose name no longer matches the pattern, is removed. A database error is logged and the
// run goes on to analysis; returns false only when interrupted.
bool Indexer::validate(Run& run) {
    if (!run.job.allFiles) return true;
    try {
        // Read first: deleting while a cursor walks the same rows is left undefined by SQLite.
        const std::vector<ItemTable::Row> rows = run.items.rows();
        for (const ItemTable::Row& row : rows) {
            if (interrupted()) return false;
            LOG_DEBUG(kCategory, "Validating '%s'", row.path.c_str());
            struct stat info;
            const bool exists = ::stat(row.path.c_str(), &info) == 0;
            // stat follows links, so a record reached through a link stays while the link leads
            // somewhere.
            const bool stale = !exists || (!S_ISDIR(info.st_mode) && !run.matches(row.name));
            if (stale) {
                run.items.remove(row.itemId);
                ++run.report.removed;
            }
            run.job.currentItem = row.path;
            publish(run.job);
        }
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Error validating share [%s]", e.what());
    }
    return true;
}

// Builds the tree of one folder: subfolders and matching files become child nodes with each
// folder's direct counts, and subfolders are analysed in place. A folder that cannot be opened or
// fully listed is left without children and the run goes on; returns false only when interrupted.
bool Indexer::analyze(Run& run, Node& folder) {
    struct stat folderInfo;
    DIR* directory = ::stat(folder.path.c_str(), &folderInfo) == 0 ? ::opendir(folder.path.c_str()) : nullptr;
    if (!directory) {
        LOG_DEBUG(kCategory, "Could not analyze path '%s'", folder.path.c_str());
        return true;
    }
    // With the type the listing gives, where it gives one: a plain file then needs no stat here.
    std::vector<std::pair<std::string, unsigned char>> names;
    // readdir returns null both at the end and on an error; errno, cleared here, tells the two
    // apart.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name, entry->d_type);
    }
    const bool listed = errno == 0;
    ::closedir(directory);
    if (!listed) {
        LOG_DEBUG(kCategory, "Could not analyze path '%s'", folder.path.c_str());
        return true;
    }
    // Sorted, so that a tree indexed twice gets its records in the same order.
    std::sort(names.begin(), names.end());

    run.foldersOnPath.push_back({folderInfo.st_dev, folderInfo.st_ino});
    bool complete = true;
    for (const auto& [name, type] : names) {
        if (interrupted()) {
            complete = false;
            break;
        }
        if (!run.includeHidden && name[0] == '.') continue;
        std::string path = folder.path == "/" ? "/" + name : folder.path + "/" + name;
        // `path` is moved into a file node below, so progress is read through this pointer, which
        // follows it.
        const std::string* current = &path;
        LOG_DEBUG(kCategory, "Analyzing '%s'", path.c_str());

        // Links are followed; a broken one, and anything but folders and regular files (a FIFO
        // would block the reader forever), is passed over.
        struct stat info;
        if (type == DT_REG) {
            info.st_mode = S_IFREG;
        } else if (::stat(path.c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            ++run.job.directoriesFound;
            auto node = std::make_unique<Node>();
            node->parent = &folder;
            node->path = path;
            node->name = name;
            node->folder = true;
            Node& child = *node;
            folder.children.push_back(std::move(node));
            // Counted even when the folder is a link back that is not entered, so the parent's
            // count includes it.
            ++folder.directories;
            // A link back to a folder being walked would recurse forever: record it, do not enter it.
            const FolderId id{info.st_dev, info.st_ino};
            const bool onPath = std::find(run.foldersOnPath.begin(), run.foldersOnPath.end(), id) != run.foldersOnPath.end();
            if (!onPath && !analyze(run, child)) {
                complete = false;
                break;
            }
        } else if (S_ISREG(info.st_mode) && run.matches(name)) {
            ++run.job.filesFound;
            auto node = std::make_unique<Node>();
            node->parent = &folder;
            node->path = std::move(path);
            current = &node->path;
            node->name = name;
            folder.children.push_back(std::move(node));
            ++folder.files;
        }
        run.job.currentItem = *current;
        publish(run.job);
    }
    run.foldersOnPath.pop_back();
    return complete;
}

// Writes the tree depth first, each child's record before its own children, so the parent id is
// known when they are written. An error on one entry is logged and the walk goes on; returns false
// only when interrupted.
bool Indexer::index(Run& run, Node& node) {
    for (const std::unique_ptr<Node>& child : node.children) {
        if (interrupted()) return false;
        LOG_DEBUG(kCategory, "Indexing '%s'", child->path.c_str());
        try {
            indexEntry(run, *child);
        } catch (const std::exception& e) {
            LOG_DEBUG(kCategory, "Error while indexing item [%s]", e.what());
        }
        if (child->folder) {
            ++run.job.directoriesDone;
            if (!index(run, *child)) return false;
        } else {
            ++run.job.filesDone;
        }
        run.job.currentItem = child->path;
        publish(run.job);
    }
    return true;
}

// In "Index New Files Only" an existing record is only read for its id, so its children can still
// name their parent.
void Indexer::indexEntry(Run& run, Node& node) {
    ItemTable::Record stored;
    const bool exists = run.items.find(node.path, stored);
    if (exists) node.itemId = stored.itemId;
    if (exists && !run.job.allFiles) return;

    struct stat info;
    if (::stat(node.path.c_str(), &info) != 0) return;  // gone since the analysis: skipped
    ItemTable::Entry entry;
    entry.parentItemId = node.parent ? node.parent->itemId : 0;
    entry.name = node.name;
    entry.path = node.path;
    entry.directory = node.folder;
    entry.directories = node.directories;
    entry.files = node.files;
    entry.size = node.folder ? 0 : static_cast<int64_t>(info.st_size);
    entry.lastWriteTime = info.st_mtime;

    MetadataMap metadata;
    // Tags are read for new files and for files whose time changed. Folders are written without
    // tags and are not counted as added or changed.
    if (!node.folder && (!exists || stored.lastWriteTime != entry.lastWriteTime)) {
        readTags(run, node.path, metadata);
        if (exists) ++run.report.changed;
        else ++run.report.added;
    }

    if (exists) {
        if (stored.lastWriteTime == entry.lastWriteTime) {
            // Time unchanged but the record found has another path: only its name and path are
            // rewritten, keeping the id.
            if (stored.path != node.path) {
                try {
                    run.items.rename(stored.itemId, entry.name, entry.path);
                } catch (const sqlite3x::database_error& e) {
                    LOG_WARNING(kCategory, "Failed to update index item path [%s]", e.what());
                }
            }
        } else {
            // The columns the readers declare but no longer fill are cleared: a field taken out of
            // a file's tag must not keep its old value.
            for (const MetadataMappings::Mapping& mapping : run.mappings->mappings()) {
                if (!mapping.reader) continue;
                for (const std::string& column : mapping.reader->columnNames()) metadata.emplace(column, std::string());
            }
            try {
                run.items.update(stored.itemId, entry, metadata);
            } catch (const sqlite3x::database_error& e) {
                LOG_WARNING(kCategory, "Failed to update index item [%s]", e.what());
            }
        }
    } else {
        try {
            node.itemId = run.items.insert(entry, itemHash(node.path), metadata);
        } catch (const sqlite3x::database_error& e) {
            LOG_WARNING(kCategory, "Failed to insert index item [%s]", e.what());
            return;
        }
    }

    // Every entry that gets here counts toward the share's totals: all of them in all-files runs,
    // only new ones otherwise.
    if (node.folder) {
        ++run.job.directories;
    } else {
        ++run.job.files;
        run.job.size += entry.size;
    }
}
