#pragma once

#include <string>

// The server's home folder: every relative path of the server (conf/, db/, logs/, site.xml)
// resolves there because the process makes it its working folder.
class Home {
public:
    // Creates `directory` when missing and makes it the working folder; false with `error` set when
    // that fails.
    static bool enter(const std::string& directory, std::string& error);

    // Creates conf/, db/ and logs/ when missing and copies every file below `distDirectory` that the
    // home lacks. Never overwrites a file. False with `error` set on the first failure.
    static bool prepare(const std::string& distDirectory, std::string& error);

    // The folder of the files shipped with the program: $ZUNACAST_DIST, else the dist/ beside the
    // executable's folder (a build in a checkout), else share/zunacast/ of the prefix the executable
    // was installed into, else the source tree's dist/.
    static std::string distDirectory(const std::string& executablePath);
};

// One server per home: holds an advisory lock on a file in the working folder for the life of the
// process, because two processes saving the same files lose data.
class HomeLock {
public:
    static constexpr const char* kFileName = ".zunacast.lock";

    HomeLock() = default;
    ~HomeLock();
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;

    // False when another process holds the lock or the file cannot be opened.
    bool acquire();
    // After a failed acquire: true when another process holds the lock, false when the lock file
    // could not be opened or locked (errno then says why).
    bool heldElsewhere() const { return heldElsewhere_; }

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
};
