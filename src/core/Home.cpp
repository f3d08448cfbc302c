/*
 * Sets up the server's working folder and guards it. Home::enter must run before prepare, because
 * prepare creates folders and copies files relative to the working folder. distDirectory finds the
 * source of those copies, and HomeLock keeps a second process out of the same home.
 */
#include "core/Home.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fs = boost::filesystem;

bool Home::enter(const std::string& directory, std::string& error) {
    boost::system::error_code code;
    fs::create_directories(directory, code);
    if (code || ::chdir(directory.c_str()) != 0) {
        // Either step can fail: the error code describes a failed creation, and errno a failed
        // chdir.
        error = "Cannot use '" + directory + "' as the home folder: " + (code ? code.message() : std::strerror(errno));
        return false;
    }
    return true;
}

bool Home::prepare(const std::string& distDirectory, std::string& error) {
    boost::system::error_code code;
    for (const char* folder : {"conf", "db", "logs"}) {
        fs::create_directories(folder, code);
        if (code) {
            error = std::string("Cannot create '") + folder + "': " + code.message();
            return false;
        }
    }
    // Having no shipped files is not an error; an empty $ZUNACAST_DIST also ends here.
    if (distDirectory.empty() || !fs::is_directory(distDirectory, code)) return true;

    const fs::path root(distDirectory);
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end; it.increment(code)) {
        // Each entry keeps its path below `root`, so a file at dist/a/b lands at a/b in the
        // working folder.
        const fs::path relative = fs::relative(it->path(), root, code);
        if (code) break;
        if (fs::is_directory(it->status())) {
            fs::create_directories(relative, code);
        } else if (!fs::exists(relative, code)) {
            // Files the home already has are skipped, so local changes survive each start.
            fs::copy_file(it->path(), relative, code);
        }
        if (code) break;
    }
    if (code) {
        error = "Cannot copy the shipped files from '" + distDirectory + "': " + code.message();
        return false;
    }
    return true;
}

std::string Home::distDirectory(const std::string& executablePath) {
    if (const char* fromEnvironment = std::getenv("ZUNACAST_DIST")) return fromEnvironment;
    boost::system::error_code code;
    // The kernel knows where the executable is even when it was started by name through PATH.
    fs::path executable = fs::canonical("/proc/self/exe", code);
    if (code) executable = fs::canonical(executablePath, code);
    if (!code) {
        // Two levels up from the executable: /opt/x/bin/server gives /opt/x.
        const fs::path prefix = executable.parent_path().parent_path();
        // A build folder inside the checkout, then an installed program (bin/ beside share/).
        for (const fs::path& candidate : {prefix / "dist", prefix / "share" / "zunacast"}) {
            if (fs::is_directory(candidate, code)) return candidate.string();
        }
    }
#ifdef ZUNACAST_SOURCE_DIST
    return ZUNACAST_SOURCE_DIST;
#else
    return std::string();
#endif
}

HomeLock::~HomeLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool HomeLock::acquire() {
    // O_CLOEXEC stops child processes from inheriting the descriptor, and with it the lock.
    fd_ = ::open(kFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    // With LOCK_NB a held lock fails at once instead of blocking. errno is saved because close may
    // change it.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        heldElsewhere_ = code == EWOULDBLOCK;
        ::close(fd_);
        errno = code;
        fd_ = -1;
        return false;
    }
    return true;
}
