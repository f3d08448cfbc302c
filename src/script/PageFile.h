#pragma once

#include <cstdint>
#include <string>

// What identifies one version of a file: a different stamp means the file may have changed. The
// default stamp stands for a missing file (or one that is not a regular file).
struct PageStamp {
    bool present = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    // When the stamp was taken (wall clock, nanoseconds since the epoch); not part of the identity.
    int64_t observedNs = 0;

    // The later of the modification and change times, in nanoseconds since the epoch.
    int64_t newestNs() const { return modifiedNs > changedNs ? modifiedNs : changedNs; }
    // True when any later change of the file is bound to give another stamp: file times come from a
    // coarse clock, so a file changed twice within one tick, its size kept, could keep its stamp.
    bool isSettled() const;
    bool operator==(const PageStamp& other) const;
    bool operator!=(const PageStamp& other) const { return !(*this == other); }
};

// A page or included file opened for reading. Only regular files open: a folder would read as
// empty and a FIFO would block the worker that reads it.
class PageFile {
public:
    explicit PageFile(const std::string& path);
    ~PageFile();
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    const std::string& getPath() const { return path_; }
    // The stamp of the open file (of the version being read); the missing stamp when not open.
    const PageStamp& getStamp() const { return stamp_; }
    // Appends the whole rest of the file, bytes unchanged; false on a read error.
    bool readAll(std::string& text);

    // The stamp of the file at `path` now, without opening it.
    static PageStamp stampOf(const std::string& path);

private:
    std::string path_;
    int fd_ = -1;
    PageStamp stamp_;
};
