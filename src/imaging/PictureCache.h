#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Scaled pictures kept as files in one folder, bounded in total size: when a new one would pass
// the bound, the least recently used go. A file's modification time records its last use, so the
// order survives a restart. Safe to use from several threads at once; the bound holds whatever the
// threads do (only pictures being written, one per thread, are outside it until they are added).
class PictureCache {
public:
    // Opens (creating) `folder` and takes in the pictures already there, oldest use first; leftovers
    // of interrupted writes are deleted. An empty folder name gives a cache that keeps nothing.
    PictureCache(std::string folder, uint64_t maxBytes);

    // A key is a file name of letters, digits, "-", "_" and "." not starting with "." (at most 120).
    static bool validKey(const std::string& key);

    // The picture stored under `key`, marking it as just used; false when there is none.
    bool get(const std::string& key, std::vector<unsigned char>& data);
    // Stores the picture under `key` (replacing one there), then removes the least recently used
    // until the total is within the bound. A picture larger than the bound is not kept.
    bool put(const std::string& key, const std::vector<unsigned char>& data);

    // Lowers or raises the bound; lowering removes the least recently used at once.
    void setMaxBytes(uint64_t maxBytes);
    uint64_t maxBytes() const;
    uint64_t totalBytes() const;
    size_t count() const;
    // Keys from least to most recently used.
    std::vector<std::string> keys() const;
    const std::string& folder() const { return folder_; }

private:
    struct Entry {
        std::string key;
        uint64_t bytes;
    };
    using Order = std::list<Entry>;

    void touchLocked(const std::string& path);
    void evictLocked();
    void removeLocked(Order::iterator entry);

    const std::string folder_;
    mutable std::mutex mutex_;
    uint64_t maxBytes_;
    uint64_t totalBytes_ = 0;
    int64_t lastUse_ = 0;  // nanoseconds since 1970 of the latest use
    Order order_;  // front: least recently used
    std::unordered_map<std::string, Order::iterator> entries_;
};
