/*
 * Opens page files and stamps them with their stat data and the wall-clock time the stamp was
 * taken. The constructor opens the file without blocking and keeps the descriptor only for a
 * regular file. It stamps from fstat on that same descriptor, so the stamp describes the version
 * that readAll reads. stampOf stats a path without opening it, for comparison against stamps
 * recorded earlier.
 */
#include "script/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr size_t kReadBlock = 8192;
// Far more than the tick of the clock that stamps files.
constexpr int64_t kSettleNs = 1000000000;

int64_t wallClockNs() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

PageStamp stampFrom(const struct stat& info, int64_t observedNs) {
    PageStamp stamp;
    stamp.observedNs = observedNs;
    stamp.present = true;
    stamp.device = static_cast<uint64_t>(info.st_dev);
    stamp.inode = static_cast<uint64_t>(info.st_ino);
    stamp.size = static_cast<int64_t>(info.st_size);
    // Seconds and nanoseconds fold into one count, so 5 s plus 250 ns gives 5000000250.
    stamp.modifiedNs = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return stamp;
}

}  // namespace

// Example: a file last changed at 10.0 s and observed at 10.5 s is not settled; observed at 11.2 s
// it is, since 10.0 is below 10.2. A missing file is always settled.
bool PageStamp::isSettled() const { return !present || newestNs() < observedNs - kSettleNs; }

bool PageStamp::operator==(const PageStamp& other) const {
    // observedNs is left out, so two stamps of one version taken at different times compare equal.
    return present == other.present && device == other.device && inode == other.inode && size == other.size &&
           modifiedNs == other.modifiedNs && changedNs == other.changedNs;
}

PageFile::PageFile(const std::string& path) : path_(path) {
    if (path.empty()) return;
    // Non-blocking, so that opening a FIFO does not wait for a writer before the type is checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // The clock is read before fstat, so observedNs is never later than the moment the file times
    // were read, which keeps isSettled cautious.
    const int64_t observedNs = wallClockNs();
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    stamp_ = stampFrom(info, observedNs);
}

PageFile::~PageFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool PageFile::readAll(std::string& text) {
    if (fd_ < 0) return false;
    char block[kReadBlock];
    for (;;) {
        const ssize_t got = ::read(fd_, block, sizeof block);
        if (got == 0) return true;
        if (got < 0) {
            // A read interrupted by a signal is retried; any other error returns false with
            // whatever was read already appended.
            if (errno == EINTR) continue;
            return false;
        }
        text.append(block, static_cast<size_t>(got));
    }
}

PageStamp PageFile::stampOf(const std::string& path) {
    const int64_t observedNs = wallClockNs();
    struct stat info;
    // An empty path, a failed stat or a non-regular file all give the default stamp, which equals
    // the stamp of a file that could not be opened.
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return PageStamp();
    return stampFrom(info, observedNs);
}
