// Watched shares: how soon a file closed in a share is in the library's answers, what the kernel
// keeps for watching many folders, and how fast a quick rescan passes over unchanged files.
// Not a test: run it by hand (build target watch_benchmark); it works in a temporary home.
//
//   watch_benchmark latency [files]    close to appearance of `files` MP3 files (100), one at a
//                                      time, with the default quiet period of 2 s
//   watch_benchmark folders [count]    kernel memory of watching `count` folders (10000): the
//                                      Slab and SUnreclaim lines of /proc/meminfo before and after
//                                      (the machine's other work moves them too: run it quietly),
//                                      and inotify_inode_mark of /proc/slabinfo where readable
//   watch_benchmark rescan [files]     a quick rescan of `files` unchanged files (100000)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Mp3Fixture.h"
#include "config/ConfigManager.h"
#include "config/DatabaseNames.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "core/TaskRunner.h"
#include "db/DatabaseManager.h"
#include "library/Library.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
constexpr const char* kAudioPattern = "\\.(mp3)$";

// Makes a fresh folder with mkdtemp and creates conf, db, logs and media inside it, then copies in
// the two schema scripts from ZUNACAST_DIST and changes into the folder. After that it creates the
// singletons, loads the configuration, limits the indexer to MP3 files read by TagLibReader and
// starts the task runner. It returns false when mkdtemp or chdir fails, or at the first initialize
// call that fails. The boost filesystem calls throw rather than return false.
bool openHome(std::string& home) {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/zunacast-watch-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return false;
    home = made;
    for (const char* folder : {"/conf", "/db", "/logs", "/media"}) fs::create_directories(home + folder);
    fs::copy_file(std::string(ZUNACAST_DIST) + "/db/server.db.sql", home + "/db/server.db.sql");
    fs::copy_file(std::string(ZUNACAST_DIST) + "/db/index.db.sql", home + "/db/index.db.sql");
    if (::chdir(home.c_str()) != 0) return false;
    ConfigManager::createInstance();
    DatabaseManager::createInstance();
    LogManager::createInstance();
    ShareManager::createInstance();
    UserManager::createInstance();
    Indexer::createInstance();
    Library::createInstance();
    TaskRunner::createInstance();
    ConfigManager::instance()->load();
    // The same constant serves as the file pattern and as the mapping key, so the files the
    // indexer accepts and the files TagLibReader reads stay the same set.
    ConfigManager::instance()->setString("indexer.filePattern", kAudioPattern);
    MetadataMappings mappings;
    mappings.add(kAudioPattern, "TagLibReader");
    Indexer::instance()->setMappings(mappings);
    TaskRunner::instance()->start();
    return DatabaseManager::instance()->initialize() && Indexer::instance()->initialize() && Library::instance()->initialize();
}

// The indexer is stopped before its instance is destroyed. The folder is removed last, after
// Library and Indexer are gone.
void closeHome(const std::string& home) {
    Indexer::instance()->stop();
    Library::destroyInstance();
    Indexer::destroyInstance();
    fs::remove_all(home);
}

// Returns the share's dbId as it stands after ShareManager::addShare. Callers use it as the share
// id for watcher status, IndexJob and lastRun.
int64_t addShare(const std::string& path) {
    Share share;
    share.setName("Music");
    share.setPath(path);
    ShareManager::instance()->addShare(share);
    return share.dbId();
}

// Counts a path as present only when a tracks row joins its items row on both itemId and hash.
// Without a shared index connection it answers false, so the latency loop keeps polling.
bool inLibrary(const std::string& path) {
    ScopedConnection connection(DatabaseNames::kIndex, ConnectionMode::kShared);
    if (!connection) return false;
    return sqlite3x::command(*connection,
                             "SELECT count(*) FROM [tracks] t JOIN [items] i ON i.itemId=t.itemId AND i.hash=t.hash WHERE i.path=?")
               .bind(1, path)
               .executeInt64() > 0;
}

// Polls every 10 ms, up to 6000 times (about 60 s), until no job runs, none is queued and the
// watcher holds no pending changes. On timeout it simply returns, so callers go on either way.
void waitIdle() {
    for (int i = 0; i < 6000; ++i) {
        if (Indexer::instance()->getCurrentJob().state == IndexJob::kIdle && Indexer::instance()->getQueuedJobs().empty() &&
            Indexer::instance()->watcher().pendingChanges() == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Times, for each file, the span from closing a copy of one prepared MP3 in the watched folder to
// its row appearing in the index. A file that takes over 60 s ends the run with 1. The median is
// the element at size/2 of the sorted times: with 100 files that is index 50. Callers pass files >
// 0, so the vector is never empty.
int latency(int files) {
    std::string home;
    if (!openHome(home)) return 1;
    const std::string media = home + "/media";
    Indexer::instance()->start();
    addShare(media);
    // The indexer is started and the share added while media is still empty. Waiting for idle
    // keeps that first scan out of the first file's time.
    waitIdle();
    const std::string source = home + "/source.mp3";
    Mp3Tags tags;
    tags.title = "Song";
    tags.artist = "Artist";
    tags.album = "Album";
    writeMp3(source, 10, &tags);
    // The bytes are read once so that each copy is a single write of identical content.
    std::ifstream in(source, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<double> seconds;
    for (int i = 0; i < files; ++i) {
        const std::string path = media + "/song" + std::to_string(i) + ".mp3";
        Clock::time_point closed;
        {
            std::ofstream out(path, std::ios::binary);
            out << bytes;
            out.close();
            // The clock starts only after close, so the time runs from the moment the file is
            // complete.
            closed = Clock::now();
        }
        // Polls the database every 5 ms, so each time can overstate the real delay by up to about
        // 5 ms.
        while (!inLibrary(path)) {
            if (Clock::now() - closed > std::chrono::seconds(60)) {
                std::printf("file %d never appeared\n", i);
                closeHome(home);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        seconds.push_back(std::chrono::duration<double>(Clock::now() - closed).count());
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("close to appearance, %d files, quiet period 2 s: median %.3f s, slowest %.3f s, fastest %.3f s\n", files,
                seconds[seconds.size() / 2], seconds.back(), seconds.front());
    closeHome(home);
    return 0;
}

// A /proc/meminfo line in KiB.
long meminfo(const char* name) {
    // Matches the name followed directly by ':', so "Slab" does not match a longer name that
    // starts with it. std::stol skips the spaces and stops at " kB", so "Slab:   123456 kB" gives
    // 123456. It returns -1 when the line is missing.
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, std::strlen(name), name) == 0 && line[std::strlen(name)] == ':') return std::stol(line.substr(std::strlen(name) + 1));
    }
    return -1;
}

// Active objects and their size of a /proc/slabinfo cache (root only); -1 when unreadable.
long slabBytes(const char* cache) {
    // Reads each line as name, active objects, total objects and object size, and returns active
    // times size in bytes: 2000 active objects of 80 bytes give 160000. An unreadable file yields
    // no lines and so -1.
    std::ifstream in("/proc/slabinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        long active = 0, total = 0, size = 0;
        fields >> name >> active >> total >> size;
        if (name == cache) return active * size;
    }
    return -1;
}

// Builds count folders as media/<i/100>/<i%100> and reads the kernel figures before and after
// watching them. It waits until the watcher reports every folder and the indexer is idle before
// the second reading.
int folders(int count) {
    std::string home;
    if (!openHome(home)) return 1;
    const std::string media = home + "/media";
    for (int i = 0; i < count; ++i) fs::create_directories(media + "/" + std::to_string(i / 100) + "/" + std::to_string(i % 100));
    // Leaf folders plus their parents: count 10000 gives 10000 + 100 = 10100.
    const int made = count + (count + 99) / 100;
    ::sync();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long slab = meminfo("Slab"), unreclaimable = meminfo("SUnreclaim"), marks = slabBytes("inotify_inode_mark");
    Indexer::instance()->start();
    const int64_t share = addShare(media);
    // Waits for made + 1 folders, the extra one being media itself, so 10101 for the default
    // count. It gives up after about 60 s.
    for (int i = 0; i < 6000 && Indexer::instance()->watcher().status(share).folders < made + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waitIdle();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long slabAfter = meminfo("Slab"), unreclaimableAfter = meminfo("SUnreclaim"), marksAfter = slabBytes("inotify_inode_mark");
    // Slab and SUnreclaim are already in KiB. The slab cache figure is in bytes and is divided by
    // 1024, and it is printed only when the baseline could be read.
    std::printf("watching %lld folders: Slab %+ld KiB, SUnreclaim %+ld KiB", static_cast<long long>(Indexer::instance()->watcher().status(share).folders),
                slabAfter - slab, unreclaimableAfter - unreclaimable);
    if (marks >= 0) std::printf(", inotify_inode_mark %+ld KiB", (marksAfter - marks) / 1024);
    std::printf("\n");
    closeHome(home);
    return 0;
}

// Fills media with small text files named .mp3, 1000 per folder. The folder is created when i %
// 1000 is 0, so 100000 files fill folders 0 to 99. It then runs the same quick job synchronously
// with runJob, without starting the indexer's own loop. The first run is timed apart, and three
// more runs measure passes over unchanged files.
int rescan(int files) {
    std::string home;
    if (!openHome(home)) return 1;
    const std::string media = home + "/media";
    for (int i = 0; i < files; ++i) {
        const std::string folder = media + "/" + std::to_string(i / 1000);
        if (i % 1000 == 0) fs::create_directories(folder);
        std::ofstream(folder + "/" + std::to_string(i) + ".mp3") << "not audio";
    }
    const int64_t share = addShare(media);
    IndexJob job;
    job.shareId = share;
    job.quick = true;
    auto started = Clock::now();
    Indexer::instance()->runJob(job);  // the first one adds every file
    std::printf("first quick rescan (adds %d files): %.2f s\n", files, std::chrono::duration<double>(Clock::now() - started).count());
    for (int round = 0; round < 3; ++round) {
        started = Clock::now();
        Indexer::instance()->runJob(job);
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        const IndexReport report = Indexer::instance()->lastRun(share);
        // Files per second is filesFound over the measured seconds. The read and changed counts
        // show how many files the quick pass still opened.
        std::printf("quick rescan of %lld unchanged files: %.3f s, %.0f files/s (%lld read, %lld changed)\n",
                    static_cast<long long>(report.filesFound), seconds, static_cast<double>(report.filesFound) / seconds,
                    static_cast<long long>(report.filesRead), static_cast<long long>(report.changed));
    }
    closeHome(home);
    return 0;
}
}  // namespace

// argv[1] picks the mode. atoi turns a missing, non-numeric or non-positive count into the mode's
// default. An unknown mode prints the usage and returns 2, and a failed setup in any mode returns
// 1.
int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::atoi(argv[2]) : 0;
    if (what == "latency") return latency(count > 0 ? count : 100);
    if (what == "folders") return folders(count > 0 ? count : 10000);
    if (what == "rescan") return rescan(count > 0 ? count : 100000);
    std::fprintf(stderr, "usage: watch_benchmark latency|folders|rescan [count]\n");
    return 2;
}
