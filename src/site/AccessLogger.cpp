/*
 * Writes request lines to a log file chosen per period of local time. formatLine builds the text
 * outside the lock, and log derives the file name from the same second. Under the mutex, log then
 * reuses, reopens or creates the descriptor and appends the line. stillNamed compares the open
 * descriptor with whatever the name now leads to, so that rotation by renaming is followed.
 */
#include "site/AccessLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core/Utilities.h"

std::string AccessLogger::escapeControls(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        // A line feed (0x0A) becomes "%0A" and DEL becomes "%7F"; bytes from 0x80 up pass through
        // unchanged, so UTF-8 text stays readable.
        if (byte < 0x20 || byte == 0x7F) {
            escaped += formatString("%%%02X", byte);
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string AccessLogger::formatLine(const AccessLogEntry& entry, int64_t time) {
    std::string line = formatTime(localTime(time), "%Y-%m-%d %H:%M:%S");
    line += ' ';
    line += entry.remoteAddress;
    line += ' ';
    line += entry.userGuid.empty() ? "-" : entry.userGuid;
    line += ' ';
    line += entry.method;
    line += ' ';
    line += escapeControls(entry.uri);
    line += ' ';
    line += entry.queryString.empty() ? "-" : escapeControls(entry.queryString);
    line += ' ';
    line += toString(entry.status);
    line += "\r\n";
    return line;
}

void AccessLogger::log(const AccessLogEntry& entry) {
    const int64_t time = now();
    const std::string line = formatLine(entry, time);
    // Name and line come from one reading of the clock, so a line written just after midnight
    // lands in the new day's file with a time stamp of that day.
    const std::string fileName = formatTime(localTime(time), pattern_.c_str());

    std::lock_guard<std::mutex> lock(mutex_);
    // The file stays open while its name holds. Once a second the name is checked to still lead
    // to it: a file removed or renamed aside (rotated) is created anew.
    if (fd_ >= 0 && (fileName != openName_ || (time != checkedAt_ && !stillNamed()))) {
        ::close(fd_);
        fd_ = -1;
    }
    checkedAt_ = time;
    if (fd_ < 0) {
        fd_ = ::open(fileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        // The line is dropped and fd_ stays -1, so the next call tries to open the file again.
        if (fd_ < 0) return;
        openName_ = fileName;
    }
    // A failed write closes the file, so the next line reopens it by name.
    if (::write(fd_, line.data(), line.size()) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool AccessLogger::stillNamed() const {
    struct stat named, open;
    // False also when the name no longer exists; inode and device together identify the file.
    return ::stat(openName_.c_str(), &named) == 0 && ::fstat(fd_, &open) == 0 && named.st_ino == open.st_ino &&
           named.st_dev == open.st_dev;
}

AccessLogger::~AccessLogger() {
    if (fd_ >= 0) ::close(fd_);
}
