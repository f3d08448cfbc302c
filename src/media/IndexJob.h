#pragma once

#include <cstdint>
#include <string>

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
    // Totals for the share: folders, files and bytes written or confirmed by the indexing pass.
    int64_t directories = 0;
    int64_t files = 0;
    int64_t size = 0;
    int64_t shareId = 0;  // dbId of the share
    // True: "Index All Files" (validate, add new entries, refresh changed ones). False: "Index New
    // Files Only" (add new entries, leave existing records alone).
    bool allFiles = false;
};
