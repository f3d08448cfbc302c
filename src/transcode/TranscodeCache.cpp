/*
 * Keeps finished transcodes as files in one folder, each named by an MD5 key of source path, size,
 * modification time, format and bit rate plus an extension. A transcode is written to a unique
 * part path; commit renames it into place and trims the folder under maxBytes by deleting the
 * oldest-used entries. find refreshes a file's modification time to mark its use. Files whose
 * names contain the part marker are never served or counted, and are deleted when the cache is
 * built. mutex_ serializes find, partPath, commit's rename and trim.
 */
#include "transcode/TranscodeCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/LogManager.h"
#include "core/Utilities.h"

namespace {
constexpr const char* kCategory = "Transcoder";
constexpr const char* kPartMarker = ".part";

// Creates each prefix ending at a slash, then the whole path, with mode 0700, accepting ones that
// exist: "a/b/c" makes "a", "a/b", "a/b/c". A leading slash gives an empty first prefix, which is
// skipped.
bool makeFolders(const std::string& folder) {
    std::string sofar;
    size_t start = 0;
    while (start <= folder.size()) {
        const size_t slash = folder.find('/', start);
        sofar = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        if (!sofar.empty() && ::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return true;
}
}  // namespace

TranscodeCache::TranscodeCache(const std::string& folder, int64_t maxBytes) : folder_(folder), maxBytes_(maxBytes) {
    // Without a positive byte budget nothing is created or cleaned.
    if (maxBytes_ <= 0) return;
    makeFolders(folder_);
    // Parts of a run that ended abruptly are never finished.
    if (DIR* dir = ::opendir(folder_.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.find(kPartMarker) != std::string::npos) ::unlink((folder_ + "/" + name).c_str());
        }
        ::closedir(dir);
    }
}

std::string TranscodeCache::keyOf(const std::string& path, int64_t size, int64_t mtime, const std::string& format,
                                  int bitRate) {
    // A change in source size or modification time gives a new key, so a transcode of an older
    // version of the file is not found.
    return md5Hex(path + '\n' + toString(static_cast<long long>(size)) + '\n' +
                  toString(static_cast<long long>(mtime)) + '\n' + format + '\n' + toString(bitRate));
}

std::string TranscodeCache::entryPath(const std::string& key, const std::string& extension) const {
    return folder_ + "/" + key + "." + extension;
}

std::string TranscodeCache::find(const std::string& key, const std::string& extension) {
    if (!enabled()) return std::string();
    const std::string path = entryPath(key, extension);
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
    // The file's time is its last use.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
    return path;
}

std::string TranscodeCache::partPath(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter gives concurrent transcodes of one key distinct files, such as key.part1 and
    // key.part2.
    return folder_ + "/" + key + kPartMarker + toString(static_cast<long long>(++parts_));
}

bool TranscodeCache::commit(const std::string& part, const std::string& key, const std::string& extension) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // rename replaces an existing entry of the same name; on failure the part is deleted so it
        // does not linger.
        if (::rename(part.c_str(), entryPath(key, extension).c_str()) != 0) {
            LOG_WARNING(kCategory, "Could not keep a transcode in the cache [%s]", std::strerror(errno));
            ::unlink(part.c_str());
            return false;
        }
    }
    // trim runs after the lock block ends because it takes mutex_ itself and std::mutex is not
    // recursive.
    trim();
    return true;
}

void TranscodeCache::trim() {
    std::lock_guard<std::mutex> lock(mutex_);
    struct Entry {
        std::string path;
        int64_t size;
        timespec used;
    };
    std::vector<Entry> entries;
    int64_t total = 0;
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir) return;
    while (dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == ".." || name.find(kPartMarker) != std::string::npos) continue;
        struct stat info;
        const std::string path = folder_ + "/" + name;
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        entries.push_back({path, static_cast<int64_t>(info.st_size), info.st_mtim});
        total += info.st_size;
    }
    ::closedir(dir);
    // Entries are deleted oldest first until the total fits; an entry that cannot be unlinked
    // keeps its size in the total and the next one is tried.
    if (total <= maxBytes_) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec : a.used.tv_nsec < b.used.tv_nsec;
    });
    for (const Entry& entry : entries) {
        if (total <= maxBytes_) break;
        if (::unlink(entry.path.c_str()) == 0) total -= entry.size;
    }
}
