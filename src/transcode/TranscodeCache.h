#pragma once

#include <cstdint>
#include <mutex>
#include <string>

// Finished transcodes on disk, so that a second play is an ordinary file with ranges and no
// encoder. Each entry is one file named by its key; the least recently used go first when the
// folder grows beyond its bound (a hit refreshes the file's time). A transcode is written to a
// file of its own beside the entries and becomes an entry only when it ended well.
class TranscodeCache {
public:
    // `folder` is created when missing; `maxBytes` 0 keeps nothing.
    TranscodeCache(const std::string& folder, int64_t maxBytes);

    bool enabled() const { return maxBytes_ > 0; }
    const std::string& folder() const { return folder_; }

    // The key of one transcode: the file, its size and time, the format and the bit rate.
    static std::string keyOf(const std::string& path, int64_t size, int64_t mtime, const std::string& format,
                             int bitRate);
    // The entry's path when there is one (its use time refreshed), else "".
    std::string find(const std::string& key, const std::string& extension);
    // A fresh file name for a transcode in progress.
    std::string partPath(const std::string& key);
    // Makes a finished part the entry for `key` and trims the folder to its bound.
    bool commit(const std::string& partPath, const std::string& key, const std::string& extension);
    // Removes the least recently used entries until the folder holds at most the bound.
    void trim();

private:
    std::string entryPath(const std::string& key, const std::string& extension) const;

    const std::string folder_;
    const int64_t maxBytes_;
    std::mutex mutex_;
    uint64_t parts_ = 0;
};
