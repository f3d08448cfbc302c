/*
 * Writes log entries to standard error in the journal's stream format, with a syslog priority
 * prefix on each line, for use when standard error is connected to the journal.
 */
#include "core/JournalLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
const char* priority(int32_t level) {
    switch (level) {
        // Debug maps to 7, warning to 4, and every other level to info, 6.
        case kLogDebug: return "<7>";
        case kLogWarning: return "<4>";
        default: return "<6>";
    }
}
}  // namespace

bool JournalLog::standardErrorIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream || ::isatty(STDERR_FILENO)) return false;
    unsigned long long device = 0, inode = 0;
    struct stat status;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2 || ::fstat(STDERR_FILENO, &status) != 0) return false;
    // JOURNAL_STREAM holds the device and inode of the stream the service was started with; a
    // match shows that stderr has not been redirected since.
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

void JournalLog::entryLogged(const Event&, const LogEntry& entry) {
    // One journal record per line of the message, so that a line break cannot lose the priority.
    std::string text;
    std::string::size_type start = 0;
    // The do-while emits one record even for an empty message; "a\r\nb" becomes two records, "a"
    // and "b".
    do {
        const std::string::size_type end = entry.message.find('\n', start);
        std::string line = entry.message.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += std::string(priority(entry.level)) + entry.category + " - " + line + "\n";
        start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos);
    for (std::string::size_type done = 0; done < text.size();) {
        const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        // A partial write resumes where it stopped and an interrupted one is retried; any other
        // error drops the rest of the text.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // logging never fails towards its caller
        done += static_cast<std::string::size_type>(written);
    }
}
