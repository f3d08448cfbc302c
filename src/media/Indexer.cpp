#include "media/Indexer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include "config/ConfigManager.h"
#include "config/DatabaseNames.h"
#include "config/Settings.h"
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

void queueDeletion(int64_t shareId) {
    if (TaskRunner* runner = TaskRunner::instance())
        runner->add(std::make_unique<DatabaseTask>(DatabaseNames::kIndex, ItemTable::kDeleteShareSql,
                                                   ConnectionMode::kExclusive, std::vector<int64_t>{shareId}));
}

// A folder's identity, to notice a link that leads back to a folder being walked.
struct FolderId {
    dev_t device;
    ino_t inode;
    bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
};
}  // namespace

// One entry of the tree built by the analysis pass. The root is the share's folder itself and has
// no record.
struct Indexer::Node {
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    std::string path;
    std::string name;
    int64_t itemId = 0;
    int64_t directories = 0;
    int64_t files = 0;
    bool folder = false;
};

// What one run works with, set up by runJob.
struct Indexer::Run {
    IndexJob& job;
    ItemTable& items;
    boost::regex filePattern;
    bool validPattern;
    bool includeHidden;
    std::shared_ptr<const MetadataMappings> mappings;
    std::vector<FolderId> foldersOnPath;  // the folders being analysed, root first

    bool matches(const std::string& name) const {
        if (!validPattern) return false;
        try {
            return boost::regex_search(name, filePattern);
        } catch (const std::runtime_error&) {
            return false;  // too complex for this name
        }
    }
};

Indexer::Indexer() : mappings_(std::make_shared<MetadataMappings>()) {
    if (ConfigManager* config = ConfigManager::instance()) config->addListener(this);
    if (ShareManager* shares = ShareManager::instance()) shares->addListener(this);
}

Indexer::~Indexer() {
    stop();
    if (ShareManager* shares = ShareManager::instance()) shares->removeListener(this);
    if (ConfigManager* config = ConfigManager::instance()) config->removeListener(this);
}

void Indexer::configLoaded(const Event&) {
    auto mappings = std::make_shared<MetadataMappings>();
    mappings->load(ConfigManager::instance()->getElement(Settings::kMappings.key));
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mappings_ = std::move(mappings);
}

void Indexer::setMappings(const MetadataMappings& mappings) {
    auto copy = std::make_shared<MetadataMappings>(mappings);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mappings_ = std::move(copy);
}

std::shared_ptr<const MetadataMappings> Indexer::mappings() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mappings_;
}

void Indexer::readMetadata(const std::string& path, MetadataMap* values, std::vector<MetadataImage>* images) {
    mappings()->read(path, values, images);
}

bool Indexer::initialize() {
    LOG_DEBUG(kCategory, "Initializing");
    ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kExclusive);
    if (!connection) return false;

    try {
        std::vector<std::string> columns = ItemTable::columns(*connection);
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

bool Indexer::start() { return thread_.start(); }

void Indexer::stop() {
    thread_.requestStop();
    thread_.join();
}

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

std::vector<IndexJob> Indexer::getQueuedJobs() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return std::vector<IndexJob>(queue_.begin(), queue_.end());
}

void Indexer::publish(const IndexJob& job) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    currentJob_ = job;
}

// A stop request counts too: its interrupt may have been dropped as stale just before the run began.
bool Indexer::interrupted() { return thread_.isInterrupted() || thread_.isStopRequested(); }

void Indexer::shareAdded(const Event&, const Share& share) {
    IndexJob job;
    job.shareId = share.dbId();
    job.allFiles = true;
    queueJob(job);
}

void Indexer::shareRemoved(const Event&, const Share& share) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (runningShareId_ != 0 && runningShareId_ == share.dbId()) thread_.interrupt();
    }
    queueDeletion(share.dbId());
}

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

bool Indexer::runJob(IndexJob job) {
    bool completed = false;
    Share share;
    ShareManager* shares = ShareManager::instance();
    if (!shares || !shares->findShareByDbId(job.shareId, &share)) {
        LOG_INFO(kCategory, "Indexing failed. Share could not be found");
    } else {
        LOG_INFO(kCategory, "Indexing of '%s' started", share.name().c_str());
        job.startTime = now();
        job.state = IndexJob::kValidating;
        publish(job);
        listeners_.notify(&IndexerListener::runStarted);

        ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kExclusive);
        if (!connection) {
            LOG_INFO(kCategory, "Indexing failed. Could not retrieve database connection");
        } else {
            ConfigManager* config = ConfigManager::instance();
            const std::string pattern = config ? config->getString(Settings::kFilePattern.key) : std::string();
            ItemTable items(*connection, share.dbId());
            Run run{job, items, boost::regex(), true,
                    config && config->getBool(Settings::kIncludeHidden.key), mappings(), {}};
            try {
                run.filePattern.assign(pattern, boost::regex::perl | boost::regex::icase);
            } catch (const boost::regex_error& e) {
                run.validPattern = false;
                LOG_WARNING(kCategory, "Invalid file pattern '%s' [%s]", pattern.c_str(), e.what());
            }

            try {
                sqlite3x::transaction transaction(*connection);
                if (validate(run)) {
                    job.state = IndexJob::kAnalyzing;
                    publish(job);
                    Node root;
                    root.folder = true;
                    root.path = share.path();
                    // Entries are joined with "/", so a trailing one would double it.
                    while (root.path.size() > 1 && root.path.back() == '/') root.path.pop_back();
                    if (analyze(run, root)) {
                        job.state = IndexJob::kIndexing;
                        publish(job);
                        if (index(run, root)) {
                            try {
                                listeners_.notify(&IndexerListener::runWritten, std::ref(*connection), share.dbId());
                            } catch (const std::exception& e) {
                                LOG_WARNING(kCategory, "Could not bring the library of '%s' in step [%s]",
                                            share.name().c_str(), e.what());
                            }
                            transaction.commit();
                            completed = true;
                            // "New files only" counted just the entries it added.
                            const bool add = !job.allFiles;
                            share.setDirectories((add ? share.directories() : 0) + job.directories);
                            share.setFiles((add ? share.files() : 0) + job.files);
                            share.setSize((add ? share.size() : 0) + job.size);
                        }
                    }
                }
            } catch (const std::exception& e) {
                // Beginning or committing failed: the transaction is rolled back.
                LOG_WARNING(kCategory, "Could not write the index of '%s' [%s]", share.name().c_str(), e.what());
            }
            // Also an interrupted run counts as the last run for the automatic schedule.
            share.setLastIndexedTime(now());
            shares->updateShare(share);
            connection.release();

            const int seconds = static_cast<int>(now() - job.startTime);
            if (completed) LOG_INFO(kCategory, "Indexing of '%s' completed in %d seconds", share.name().c_str(), seconds);
            else LOG_INFO(kCategory, "Indexing of '%s' was interrupted after %d seconds", share.name().c_str(), seconds);
        }
    }
    publish(IndexJob());
    listeners_.notify(&IndexerListener::runFinished);
    return completed;
}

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
            const bool stale = !exists || (!S_ISDIR(info.st_mode) && !run.matches(row.name));
            if (stale) {
                run.items.remove(row.itemId);
            }
            run.job.currentItem = row.path;
            publish(run.job);
        }
    } catch (const std::exception& e) {
        LOG_WARNING(kCategory, "Error validating share [%s]", e.what());
    }
    return true;
}

bool Indexer::analyze(Run& run, Node& folder) {
    struct stat folderInfo;
    DIR* directory = ::stat(folder.path.c_str(), &folderInfo) == 0 ? ::opendir(folder.path.c_str()) : nullptr;
    if (!directory) {
        LOG_DEBUG(kCategory, "Could not analyze path '%s'", folder.path.c_str());
        return true;
    }
    // With the type the listing gives, where it gives one: a plain file then needs no stat here.
    std::vector<std::pair<std::string, unsigned char>> names;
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
    if (!node.folder && (!exists || stored.lastWriteTime != entry.lastWriteTime))
        run.mappings->read(node.path, &metadata, nullptr);

    if (exists) {
        if (stored.lastWriteTime == entry.lastWriteTime) {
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

    if (node.folder) {
        ++run.job.directories;
    } else {
        ++run.job.files;
        run.job.size += entry.size;
    }
}
