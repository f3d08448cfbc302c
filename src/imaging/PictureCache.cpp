/*
 * Keeps scaled pictures as files in one folder under a byte bound. It also keeps a list of entries
 * ordered from least to most recently used, and a map from each key to its node in that list, both
 * guarded by mutex_. The constructor rebuilds the list from the files' modification times. get and
 * put move a key to the back of the list and stamp its file with a strictly rising time through
 * touchLocked. evictLocked then deletes from the front until totalBytes_ fits maxBytes_. A put
 * writes a temporary file without the lock and renames it into place under the lock, so the list
 * and the folder change in the same locked step.
 */
#include "imaging/PictureCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <tuple>

#include "core/LogManager.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCategory = "PictureCache";
// Temporary names start with ".", which validKey rejects, so they never collide with a key and are
// never counted or served; the constructor deletes any that are found.
constexpr const char* kTemporaryPrefix = ".partial-";

// The wall clock in nanoseconds since 1970, which is the same scale as the st_mtim values the
// constructor reads back, so stamps written by touchLocked compare directly with those.
int64_t nowNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The process id plus a counter shared by every thread, so two puts running at once never write
// the same file, for example ".partial-1234-0" and then ".partial-1234-1".
std::string temporaryName() {
    static std::atomic<uint64_t> counter{0};
    return kTemporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

// Keys become file names directly under folder_, so this rule keeps out "/" and any name starting
// with ".", including ".." and the temporary names.
bool PictureCache::validKey(const std::string& key) {
    if (key.empty() || key.size() > 120 || key[0] == '.') return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

PictureCache::PictureCache(std::string folder, uint64_t maxBytes) : folder_(std::move(folder)), maxBytes_(maxBytes) {
    // With no folder, nothing is read and the list stays empty; get and put return false at once.
    if (folder_.empty()) return;
    std::error_code error;
    fs::create_directories(folder_, error);
    // On failure the cache starts empty, but folder_ stays set, so later puts still try to write
    // there.
    if (error) {
        LOG_WARNING(kCategory, "Could not create the picture cache '%s' [%s]", folder_.c_str(), error.message().c_str());
        return;
    }
    // The modification time is kept as seconds and nanoseconds, so the sort can order uses that
    // happen within the same second.
    struct Found {
        int64_t seconds;
        int64_t nanoseconds;
        std::string key;
        uint64_t bytes;
    };
    std::vector<Found> found;
    fs::directory_iterator it(folder_, error), end;
    // Passing `error` to increment ends the loop on an iteration error instead of throwing, and
    // keeps what was found so far.
    for (; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        // lstat does not follow links, so symbolic links, folders and other non-regular files are
        // skipped rather than counted.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (name.rfind(kTemporaryPrefix, 0) == 0) {
            fs::remove(it->path(), error);
            // Clearing the error keeps a failed removal from ending the directory loop.
            error.clear();
            continue;
        }
        // Files whose names are not valid keys are left alone: they are neither counted against
        // the bound nor ever deleted.
        if (!validKey(name)) continue;
        found.push_back({info.st_mtim.tv_sec, info.st_mtim.tv_nsec, name, static_cast<uint64_t>(info.st_size)});
    }
    // Sorted from oldest to newest use; the key breaks ties between equal times, so the order is
    // the same on every start.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
        return std::tie(a.seconds, a.nanoseconds, a.key) < std::tie(b.seconds, b.nanoseconds, b.key);
    });
    std::lock_guard<std::mutex> lock(mutex_);
    // lastUse_ starts at the newest stamp on disk, so the next touch is later than every existing
    // file even if the clock now reads earlier.
    if (!found.empty()) lastUse_ = found.back().seconds * 1'000'000'000 + found.back().nanoseconds;
    for (const Found& file : found) {
        entries_[file.key] = order_.insert(order_.end(), Entry{file.key, file.bytes});
        totalBytes_ += file.bytes;
    }
    // Trims a folder that already exceeds the bound, for example after the bound was lowered
    // between runs, oldest first.
    evictLocked();
}

bool PictureCache::get(const std::string& key, std::vector<unsigned char>& data) {
    if (folder_.empty() || !validKey(key)) return false;
    const std::string path = folder_ + "/" + key;
    std::lock_guard<std::mutex> lock(mutex_);
    // Only keys in the list are served; a file placed in the folder by other means is not seen
    // until the next start.
    auto found = entries_.find(key);
    if (found == entries_.end()) return false;
    // Read under the lock: cached pictures are small, and no eviction can remove the file midway.
    std::ifstream file(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // A read error other than end of file discards the partial data, so it is treated like a
    // missing file below.
    if (!file.good() && !file.eof()) data.clear();
    // For example, an entry recorded as 2048 bytes that now reads as 1000 bytes or as nothing is
    // dropped from the list and the total; removeLocked does not delete the file.
    if (data.empty() || data.size() != found->second->bytes) {
        // Removed or changed behind our back: forget it.
        removeLocked(found->second);
        data.clear();
        return false;
    }
    // splice moves the node to the back without invalidating the iterator stored in entries_.
    order_.splice(order_.end(), order_, found->second);
    touchLocked(path);
    return true;
}

bool PictureCache::put(const std::string& key, const std::vector<unsigned char>& data) {
    // Empty pictures are refused because get treats an empty read as a missing file.
    if (folder_.empty() || !validKey(key) || data.empty()) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // maxBytes_ is read under the lock because setMaxBytes may change it from another thread;
        // a picture above the bound would only be evicted again at once.
        if (data.size() > maxBytes_) return false;
    }
    // Written under a temporary name first, so a reader never sees half a picture.
    const std::string temporary = folder_ + "/" + temporaryName();
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        if (!file.good()) {
            file.close();
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // rename replaces any existing file under the key in one step; doing it under the lock keeps
    // the file and the list in agreement.
    if (::rename(temporary.c_str(), (folder_ + "/" + key).c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    auto found = entries_.find(key);
    // Replacing a key subtracts the old size first, so the total counts each key once.
    if (found != entries_.end()) {
        totalBytes_ -= found->second->bytes;
        order_.erase(found->second);
    }
    entries_[key] = order_.insert(order_.end(), Entry{key, data.size()});
    totalBytes_ += data.size();
    touchLocked(folder_ + "/" + key);
    evictLocked();
    // False when eviction removed the new picture itself. For example, the bound was 100 when 80
    // bytes passed the check, but setMaxBytes(50) ran before the lock was taken: every older entry
    // goes first, then this one.
    return entries_.count(key) != 0;
}

// Marks the file as just used. The file system's clock is too coarse to order uses that come
// quickly one after the other, so each use gets a time after the one before; a failure only costs
// the order after a restart.
void PictureCache::touchLocked(const std::string& path) {
    // For example, two uses within the same clock tick get `now` and then `now` + 1000 ns, so
    // their order on disk is the order of use.
    lastUse_ = std::max(nowNanoseconds(), lastUse_ + 1000);
    // utimensat takes seconds and nanoseconds separately; the access and modification times are
    // both set to the same value.
    const timespec time{static_cast<time_t>(lastUse_ / 1'000'000'000), static_cast<long>(lastUse_ % 1'000'000'000)};
    const timespec times[2] = {time, time};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void PictureCache::evictLocked() {
    // The file is unlinked before its entry is dropped. The loop also ends when the list is empty,
    // so it stops even when nothing is left to remove.
    while (totalBytes_ > maxBytes_ && !order_.empty()) {
        ::unlink((folder_ + "/" + order_.front().key).c_str());
        removeLocked(order_.begin());
    }
}

// Updates the total, the map and the list together; deleting the file is left to the caller.
void PictureCache::removeLocked(Order::iterator entry) {
    totalBytes_ -= entry->bytes;
    entries_.erase(entry->key);
    order_.erase(entry);
}

void PictureCache::setMaxBytes(uint64_t maxBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    maxBytes_ = maxBytes;
    // Lowering the bound evicts at once; raising it changes nothing on disk.
    evictLocked();
}

uint64_t PictureCache::maxBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxBytes_;
}

uint64_t PictureCache::totalBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totalBytes_;
}

size_t PictureCache::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::vector<std::string> PictureCache::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> keys;
    for (const Entry& entry : order_) keys.push_back(entry.key);
    return keys;
}
