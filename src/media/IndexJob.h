#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One change on disk that a watched share reported, as the indexer applies it: an entry written,
// created or moved in (`kChanged`), gone (`kRemoved`) or moved inside the share (`kMoved`, from
// `path` to `to`).
struct IndexChange {
    enum Kind : int32_t { kChanged, kRemoved, kMoved };
    Kind kind = kChanged;
    std::string path;
    std::string to;
};
using IndexChanges = std::vector<IndexChange>;

// One unit of the indexer's work (one share) and, while it runs, its progress record.
struct IndexJob {
    enum State : int32_t { kIdle = 0, kValidating = 1, kAnalyzing = 2, kIndexing = 3 };

    int32_t state = kIdle;
    std::string currentItem;  // path of the entry being handled
    int64_t startTime = 0;    // seconds since 1970 UTC
    int64_t directoriesFound = 0;
    int64_t filesFound = 0;
    int64_t directoriesDone = 0;
    int64_t filesDone = 0;
    int64_t filesRead = 0;  // files whose tags were read
    // Totals for the share: folders, files and bytes written or confirmed by the indexing pass.
    int64_t directories = 0;
    int64_t files = 0;
    int64_t size = 0;
    int64_t shareId = 0;  // dbId of the share
    // True: "Index All Files" (validate, add new entries, refresh changed ones). False: "Index New
    // Files Only" (add new entries, leave existing records alone).
    bool allFiles = false;
    // A quick rescan: one walk comparing sizes and times with the records; tags are read for new
    // and changed files only, records of entries gone are deleted.
    bool quick = false;
    // Changes a watched share reported (null for a walk of the share).
    std::shared_ptr<IndexChanges> changes;

    // What the run is, as the window and the pages name it.
    const char* kindName() const {
        if (changes) return "Changes";
        if (quick) return "Quick rescan";
        return allFiles ? "Index All Files" : "Index New Files Only";
    }
};

// The figures of a share's last finished run.
struct IndexReport {
    std::string kind;       // IndexJob::kindName
    int64_t startTime = 0;  // seconds since 1970 UTC; 0 = no run yet
    int64_t seconds = 0;
    bool completed = false;
    int64_t filesFound = 0;
    int64_t filesRead = 0;
    int64_t added = 0;    // records made (files and folders)
    int64_t changed = 0;  // records rewritten or moved
    int64_t removed = 0;  // records deleted
    // Files whose tags could not be read (at most kMaxListed of them; `unreadableCount` counts all).
    static constexpr size_t kMaxListed = 100;
    std::vector<std::string> unreadable;
    int64_t unreadableCount = 0;
};
