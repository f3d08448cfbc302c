// Indexes a tree of tagged MP3 files and prints how many files per second the indexer handles.
// Not a test: run it by hand (build target index_benchmark), or through bench/compare-indexing.sh,
// which runs it from an older build and from this one on the same files.
//
//   index_benchmark [files]              a generated tree of `files` files (10000), then removed
//   index_benchmark --make DIR [files]   only writes the tree into DIR
//   index_benchmark --corpus DIR         indexes the tree in DIR (left as it is)
//   index_benchmark --taglib DIR         reads the tags of DIR's MP3 files with TagLib alone, the
//                                        limit of what any index run can reach
//
// Every timed line ends with "wall <files/s> cpu <files/s>": files per second over elapsed time
// and over the CPU time of the indexing thread. The second stays meaningful on a busy machine.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <audioproperties.h>
#include <fileref.h>
#include <tag.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// Elapsed and CPU seconds of the calling thread since construction.
class Stopwatch {
public:
    Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(threadCpu()) {}
    double wall() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(); }
    double cpu() const { return threadCpu() - cpu_; }

private:
    static double threadCpu() {
        timespec now{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }
    std::chrono::steady_clock::time_point wall_;
    double cpu_;
};

struct Timing {
    double wall = 0;
    double cpu = 0;
};

void report(const char* label, long long files, const Timing& timing) {
    std::printf("%-42s %6.2f s  wall %.0f cpu %.0f\n", label, timing.wall, files / timing.wall, files / timing.cpu);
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

// What the metadata reader asks TagLib for, without keeping any of it.
int readTagsOnly(const std::string& root) {
    const Stopwatch watch;
    long long files = 0;
    unsigned long long checksum = 0;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        if (!fs::is_regular_file(it->status()) || it->path().extension() != ".mp3") continue;
        TagLib::FileRef file(it->path().c_str(), true, TagLib::AudioProperties::Average);
        ++files;
        if (file.isNull()) continue;
        if (const TagLib::Tag* tag = file.tag()) {
            checksum += tag->title().size() + tag->artist().size() + tag->album().size() + tag->genre().size() +
                        tag->year() + tag->track();
        }
        if (const TagLib::AudioProperties* properties = file.audioProperties()) {
            checksum += properties->bitrate() + properties->channels() + properties->lengthInSeconds() +
                        properties->sampleRate();
        }
    }
    report("TagLib alone (tags read, nothing stored):", files, {watch.wall(), watch.cpu()});
    return checksum == 0;  // never 0 for a tagged tree; keeps the reads from being optimised away
}

Timing timeRun(int64_t shareId, bool allFiles) {
    IndexJob job;
    job.shareId = shareId;
    job.allFiles = allFiles;
    const Stopwatch watch;
    if (!Indexer::instance()->runJob(job)) std::fprintf(stderr, "the run did not complete\n");
    return {watch.wall(), watch.cpu()};
}

// Three runs over `media` in a fresh home: a first run that reads every file's tags, then two
// runs over the unchanged tree. Zero when every file was indexed.
int indexTree(const std::string& media, int expectedFiles) {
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
        share.setPath(media);
        ShareManager::instance()->addShare(share);

        const Timing first = timeRun(share.dbId(), true);
        const Timing unchanged = timeRun(share.dbId(), true);
        const Timing newOnly = timeRun(share.dbId(), false);
        Share indexed;
        ShareManager::instance()->findShareByDbId(share.dbId(), &indexed);
        const long long files = indexed.files();
        std::printf("Indexed %lld files in %lld folders\n", files, static_cast<long long>(indexed.directories()));
        report("First run (Index All Files, tags read):", files, first);
        report("Second run, unchanged (Index All Files):", files, unchanged);
        report("Third run, unchanged (New Files Only):", files, newOnly);
        status = expectedFiles < 0 || files == expectedFiles ? 0 : 1;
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

int filesArgument(int argc, char** argv, int index) {
    return argc > index ? std::max(1, std::atoi(argv[index])) : 10000;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--make") == 0) {
        const int files = filesArgument(argc, argv, 3);
        std::printf("Writing %d tagged MP3 files to %s...\n", files, argv[2]);
        makeTree(argv[2], files);
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[1], "--corpus") == 0) return indexTree(fs::absolute(argv[2]).string(), -1);
    if (argc > 2 && std::strcmp(argv[1], "--taglib") == 0) return readTagsOnly(argv[2]);

    const int files = filesArgument(argc, argv, 1);
    char pattern[] = "/tmp/zunacast-corpus-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return 1;
    const std::string media = made;
    std::printf("Writing %d tagged MP3 files...\n", files);
    const Stopwatch watch;
    makeTree(media, files);
    std::printf("  %.1f s\n", watch.wall());
    const int status = indexTree(media, files);
    readTagsOnly(media);
    fs::remove_all(media);
    return status;
}
