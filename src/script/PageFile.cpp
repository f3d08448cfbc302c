#include "script/PageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr size_t kReadBlock = 8192;
}

PageFile::PageFile(const std::string& path) {
    if (path.empty()) return;
    // Non-blocking, so that opening a FIFO does not wait for a writer before the type is checked.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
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
            if (errno == EINTR) continue;
            return false;
        }
        text.append(block, static_cast<size_t>(got));
    }
}
