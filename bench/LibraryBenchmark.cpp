// The media library: how fast the indexer (with the library's derived tables) indexes real files
// of every common format, and how fast the library answers over an index of a million tracks.
// Not a test: run it by hand, or through bench/library-bench.sh, which also runs minidlna on the
// same files.
//
//   library_benchmark --make DIR FILES BASE...  copies the BASE files (one per format) round-robin
//                                               into a tree of FILES files under DIR and tags each
//                                               through TagLib (title, artist, album, track, ...)
//   library_benchmark --index DIR                indexes DIR once in a fresh home; prints files/s
//                                               and the process's peak resident size
//   library_benchmark --queries [TRACKS]         writes TRACKS (1000000) index rows directly, derives
//                                               the library from them, then times its answers
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

#include <fileref.h>
#include <tag.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "core/TaskRunner.h"
#include "db/DatabaseManager.h"
#include "db/Sqlite3x.h"
#include "library/Library.h"
#include "library/LibraryTables.h"
#include "media/Indexer.h"
#include "media/ItemHash.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

namespace fs = boost::filesystem;

namespace {

const char* const kWords[] = {"love", "night", "blue", "fire", "river", "dream", "gold", "heart", "rain", "summer",
                              "light", "storm", "city", "ocean", "star", "shadow", "wild", "silver", "echo", "moon"};
constexpr const char* kAudioPattern =
    ".mp3$|.flac$|.ogg$|.oga$|.opus$|.m4a$|.mp4$|.aac$|.wma$|.asf$|.wav$|.aif$|.aiff$|.ape$|.wv$|.mpc$|.jpg$|.jpeg$|.png$";

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long peakKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::string word(long i) { return kWords[static_cast<size_t>(i) % (sizeof kWords / sizeof kWords[0])]; }

int makeTree(const std::string& root, long files, const std::vector<std::string>& bases) {
    if (bases.empty()) return 2;
    for (long i = 0; i < files; ++i) {
        const std::string& base = bases[static_cast<size_t>(i) % bases.size()];
        const long artist = i / 100, album = i / 10;
        const std::string folder = root + "/Artist " + std::to_string(artist) + "/Album " + std::to_string(album);
        if (i % 10 == 0) fs::create_directories(folder);
        const std::string path = folder + "/" + std::to_string(i % 10 + 1) + " Song " + std::to_string(i) +
                                 fs::path(base).extension().string();
        fs::copy_file(base, path, fs::copy_options::overwrite_existing);
        TagLib::FileRef file(path.c_str(), false);
        if (file.isNull() || !file.tag()) {
            std::fprintf(stderr, "cannot tag %s\n", path.c_str());
            return 1;
        }
        TagLib::Tag* tag = file.tag();
        tag->setTitle(TagLib::String(word(i) + " song " + std::to_string(i), TagLib::String::UTF8));
        tag->setArtist(TagLib::String("Artist " + std::to_string(artist) + " " + word(artist), TagLib::String::UTF8));
        tag->setAlbum(TagLib::String("Album " + std::to_string(album) + " " + word(album + 3), TagLib::String::UTF8));
        tag->setGenre(TagLib::String(word(i % 7), TagLib::String::UTF8));
        tag->setYear(static_cast<unsigned>(1970 + i % 50));
        tag->setTrack(static_cast<unsigned>(i % 10 + 1));
        file.save();
    }
    return 0;
}

// A fresh home in a temporary folder with the managers the indexer and the library need.
bool openHome() {
    char pattern[] = "/tmp/zunacast-library-bench-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) return false;
    const std::string home = made;
    fs::create_directories(home + "/conf");
    fs::create_directories(home + "/db");
    fs::create_directories(home + "/logs");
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
    ConfigManager::instance()->setString("indexer.filePattern", kAudioPattern);
    MetadataMappings mappings;
    mappings.add(kAudioPattern, "TagLibReader");
    Indexer::instance()->setMappings(mappings);
    return DatabaseManager::instance()->initialize() && Indexer::instance()->initialize() && Library::instance()->initialize();
}

int indexTree(const std::string& media) {
    if (!openHome()) return 1;
    Share share;
    share.setName("Bench");
    share.setPath(media);
    ShareManager::instance()->addShare(share);
    IndexJob job;
    job.shareId = share.dbId();
    job.allFiles = true;
    const auto start = std::chrono::steady_clock::now();
    const bool done = Indexer::instance()->runJob(job);
    const double elapsed = seconds(start);
    ShareManager::instance()->findShareByDbId(share.dbId(), &share);
    std::printf("indexed %lld files in %.2f s: %.0f files/s, peak %ld KiB%s\n", static_cast<long long>(share.files()), elapsed,
                share.files() / elapsed, peakKiB(), done ? "" : " (NOT COMPLETED)");
    return done ? 0 : 1;
}

// The median of `runs` timings of `query`, in milliseconds, after one unmeasured run.
double timeQuery(const std::function<size_t()>& query, size_t& answered, int runs = 11) {
    answered = query();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        answered = query();
        times.push_back(seconds(start) * 1000);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

int queries(long tracks) {
    if (!openHome()) return 1;
    const std::string root = "/bench/media";
    Share share;
    share.setName("Bench");
    share.setPath(root);
    ShareManager::instance()->addShare(share);
    const int64_t shareId = share.dbId();

    // Rows as the indexer writes them: a folder per artist and per album, ten tracks an album; the
    // first 2,000 tracks lie in one folder, a compilation of 2,000 artists.
    auto start = std::chrono::steady_clock::now();
    {
        ScopedConnection connection("index", ConnectionMode::kExclusive);
        for (const char* column : {"mdAlbumArtist", "mdCompilation", "mdDisc", "mdComposer", "mdCodec", "mdLengthMs"}) {
            try {
                connection->executeNonQuery(std::string("ALTER TABLE [items] ADD COLUMN [") + column + "] TEXT COLLATE NOCASE");
            } catch (const sqlite3x::database_error&) {
                // already there
            }
        }
        sqlite3x::transaction transaction(*connection);
        sqlite3x::command folder(*connection, "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,files,"
                                              "size,lastWriteTime) VALUES (?,?,?,?,?,1,0,0,0,1700000000)");
        sqlite3x::command file(*connection,
                               "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,files,size,lastWriteTime,"
                               "mdTitle,mdArtist,mdAlbum,mdAlbumArtist,mdCompilation,mdGenre,mdYear,mdTrack,mdDisc,mdLength,"
                               "mdBitRate,mdSampleRate,mdChannels,mdCodec,mdComposer) VALUES "
                               "(?1,?2,?3,?4,?5,0,0,0,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)");
        const auto addFolder = [&](int64_t parent, const std::string& path) {
            const std::string name = fs::path(path).filename().string();
            folder.bind(1, shareId).bind(2, parent).bind(3, name).bind(4, itemHash(path)).bind(5, path).executeNonQuery();
            return connection->getInsertId();
        };
        const int64_t dump = addFolder(0, root + "/Dump");
        int64_t artistFolder = 0, albumFolder = 0;
        for (long i = 0; i < tracks; ++i) {
            const bool inDump = i < 2000;
            const long artist = inDump ? i : i / 50, album = inDump ? -1 : i / 10;
            const std::string artistName = "Artist " + std::to_string(artist) + " " + word(artist);
            const std::string albumName = inDump ? "The Dump" : "Album " + std::to_string(album) + " " + word(album + 3);
            int64_t parent = dump;
            std::string folderPath = root + "/Dump";
            if (!inDump) {
                if (i % 50 == 0) artistFolder = addFolder(0, root + "/" + artistName);
                folderPath = root + "/" + artistName + "/" + albumName;
                if (i % 10 == 0) albumFolder = addFolder(artistFolder, folderPath);
                parent = albumFolder;
            }
            const std::string name = std::to_string(i % 10 + 1) + " " + word(i) + " " + std::to_string(i) + ".flac";
            const std::string path = folderPath + "/" + name;
            file.bind(1, shareId).bind(2, parent).bind(3, name).bind(4, itemHash(path)).bind(5, path)
                .bind(6, 30000000).bind(7, 1700000000 + i)
                .bind(8, word(i) + " song " + std::to_string(i)).bind(9, artistName).bind(10, albumName)
                .bind(11, inDump ? "Various Artists" : "").bind(12, inDump ? "1" : "").bind(13, word(i % 7))
                .bind(14, std::to_string(1970 + i % 50)).bind(15, std::to_string(i % 10 + 1)).bind(16, "1")
                .bind(17, "240").bind(18, "1000").bind(19, "96000").bind(20, "2").bind(21, "FLAC")
                .bind(22, i % 5 == 0 ? "Composer " + std::to_string(i % 1000) : std::string())
                .executeNonQuery();
        }
        transaction.commit();
    }
    std::printf("wrote %ld track rows in %.1f s\n", tracks, seconds(start));

    start = std::chrono::steady_clock::now();
    if (!Library::instance()->initialize()) return 1;  // derives the share, as at an upgraded start
    std::printf("derived the library in %.1f s, peak %ld KiB\n", seconds(start), peakKiB());

    const Library& library = *Library::instance();
    Library::Viewer viewer;
    viewer.shareIds = {shareId};
    const int64_t albumId = library.findAlbum(viewer, "Artist 5000 " + word(5000), "Album 25000 " + word(25003));
    // The folder of 2,000 files, found by name among the top folders.
    Library::FolderPage top;
    int64_t dumpId = 0;
    for (int64_t offset = 0; dumpId == 0 && offset < 100000; offset += 500) {
        if (!library.folder(viewer, shareId, 0, {offset, 500}, top) || top.folders.empty()) break;
        for (const auto& folder : top.folders)
            if (folder.name == "Dump") dumpId = folder.id;
    }

    struct Case {
        const char* label;
        std::function<size_t()> query;
    };
    const Case cases[] = {
        {"artist list, first page of 100", [&] { return library.artists(viewer, "", {0, 100}).items.size(); }},
        {"artist list, page 50 of 100", [&] { return library.artists(viewer, "", {5000, 100}).items.size(); }},
        {"artists under A, page 10", [&] { return library.artists(viewer, "a", {1000, 100}).items.size(); }},
        {"artist letters", [&] { return library.artistLetters(viewer).size(); }},
        {"an artist's albums", [&] { return library.albums(viewer, library.findArtist("Artist 5000 " + word(5000)), {0, 100}).items.size(); }},
        {"album list, first page of 100", [&] { return library.albums(viewer, 0, {0, 100}).items.size(); }},
        {"an album and its tracks", [&] {
             Library::Album album;
             library.album(viewer, albumId, album);
             return library.albumTracks(viewer, albumId).size();
         }},
        {"folder of 2,000 files, first 100", [&] {
             Library::FolderPage page;
             library.folder(viewer, shareId, dumpId, {0, 100}, page);
             return page.files.size();
         }},
        {"folder of 2,000 files, last 500", [&] {
             Library::FolderPage page;
             library.folder(viewer, shareId, dumpId, {1500, 500}, page);
             return page.files.size();
         }},
        {"search \"love\" (50,000 matches)", [&] { return library.search(viewer, "love", 20, 0).tracks.size(); }},
        {"search \"ar\" (prefix of every artist)", [&] { return library.search(viewer, "ar", 20, 0).artists.size(); }},
        {"search \"artist 5000 gold\"", [&] { return library.search(viewer, "artist 5000 gold", 20, 0).artists.size(); }},
        {"search \"song 123456\"", [&] { return library.search(viewer, "song 123456", 20, 0).tracks.size(); }},
        {"genre list", [&] { return library.genres(viewer, {0, 100}).items.size(); }},
        {"a genre's tracks, first 100", [&] { return library.genreTracks(viewer, word(3), {0, 100}).items.size(); }},
        {"recently added, 20", [&] { return library.recent(viewer, 20).size(); }},
    };
    std::printf("\n| answer (%ld tracks) | median ms | rows |\n|---|---|---|\n", tracks);
    for (const Case& c : cases) {
        size_t rows = 0;
        const double ms = timeQuery(c.query, rows);
        std::printf("| %s | %.1f | %zu |\n", c.label, ms, rows);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--make" && argc >= 5) return makeTree(argv[2], std::atol(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    if (mode == "--index" && argc == 3) return indexTree(fs::absolute(argv[2]).string());
    if (mode == "--queries") return queries(argc > 2 ? std::atol(argv[2]) : 1000000);
    std::fprintf(stderr, "usage: library_benchmark --make DIR FILES BASE... | --index DIR | --queries [TRACKS]\n");
    return 2;
}
