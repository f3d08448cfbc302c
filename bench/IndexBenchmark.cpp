// Indexes a generated tree of tagged MP3 files and prints how many files per second the indexer
// handles. Not a test: run it by hand (build target index_benchmark), optionally with the number of
// files as its argument.
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <string>

#include "Mp3Fixture.h"
#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "core/TaskRunner.h"
#include "db/DatabaseManager.h"
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

namespace fs = boost::filesystem;

namespace {
constexpr int kFilesPerFolder = 100;
constexpr int kFramesPerFile = 10;  // a quarter of a second of audio

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void makeTree(const std::string& root, int files) {
    for (int i = 0; i < files; ++i) {
        const std::string folder = root + "/Artist " + std::to_string(i / kFilesPerFolder);
        if (i % kFilesPerFolder == 0) fs::create_directories(folder);
        Mp3Tags tags;
        tags.title = "Song " + std::to_string(i);
        tags.artist = "Artist " + std::to_string(i / kFilesPerFolder);
        tags.album = "Album";
        tags.genre = "Rock";
        tags.year = 2000 + i % 20;
        tags.track = 1 + i % kFilesPerFolder;
        writeMp3(folder + "/" + std::to_string(i) + " Song.mp3", kFramesPerFile, &tags);
    }
}

double timeRun(int64_t shareId, bool allFiles) {
    IndexJob job;
    job.shareId = shareId;
    job.allFiles = allFiles;
    const auto start = std::chrono::steady_clock::now();
    if (!Indexer::instance()->runJob(job)) std::fprintf(stderr, "the run did not complete\n");
    return seconds(start);
}
}  // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
    char pattern[] = "/tmp/zunacast-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const std::string home = made;
    fs::create_directories(home + "/conf");
    fs::create_directories(home + "/db");
    fs::create_directories(home + "/logs");
    fs::copy_file(std::string(ZUNACAST_DIST) + "/db/server.db.sql", home + "/db/server.db.sql");
    fs::copy_file(std::string(ZUNACAST_DIST) + "/db/index.db.sql", home + "/db/index.db.sql");
    if (::chdir(home.c_str()) != 0) return 1;

    std::printf("Writing %d tagged MP3 files...\n", files);
    auto start = std::chrono::steady_clock::now();
    makeTree(home + "/media", files);
    std::printf("  %.1f s\n", seconds(start));

    ConfigManager::createInstance();
    DatabaseManager::createInstance();
    LogManager::createInstance();
    ShareManager::createInstance();
    UserManager::createInstance();
    Indexer::createInstance();
    TaskRunner::createInstance();
    ConfigManager::instance()->load();
    int status = 1;
    if (DatabaseManager::instance()->initialize() && Indexer::instance()->initialize()) {
        Share share;
        share.setName("Bench");
        share.setPath(home + "/media");
        ShareManager::instance()->addShare(share);

        const double first = timeRun(share.dbId(), true);
        const double unchanged = timeRun(share.dbId(), true);
        const double newOnly = timeRun(share.dbId(), false);
        Share indexed;
        ShareManager::instance()->findShareByDbId(share.dbId(), &indexed);
        std::printf("Indexed %lld files in %lld folders\n", static_cast<long long>(indexed.files()),
                    static_cast<long long>(indexed.directories()));
        std::printf("First run (Index All Files, tags read):  %.2f s, %.0f files per second\n", first, files / first);
        std::printf("Second run, unchanged (Index All Files): %.2f s, %.0f files per second\n", unchanged,
                    files / unchanged);
        std::printf("Third run, unchanged (New Files Only):   %.2f s, %.0f files per second\n", newOnly, files / newOnly);
        status = indexed.files() == files ? 0 : 1;
    } else {
        std::fprintf(stderr, "the databases could not be prepared\n");
    }

    TaskRunner::destroyInstance();
    Indexer::destroyInstance();
    UserManager::destroyInstance();
    ShareManager::destroyInstance();
    LogManager::destroyInstance();
    DatabaseManager::destroyInstance();
    ConfigManager::destroyInstance();
    fs::remove_all(home);
    return status;
}
