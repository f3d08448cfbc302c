// The network media server's ContentDirectory over a large library: Browse of a folder of 10,000
// files in pages of 200, and the first page of Artists, over an index of generated tracks (default
// 1,000,000). Each answer is timed as a device gets it: the DIDL-Lite made by ContentDirectory and
// wrapped into the SOAP answer (escaping included); the HTTP round trip is left out.
//
//   dlna_benchmark [TRACKS]
//   dlna_benchmark --home DIR     times the answers again over the home a first run left in /tmp
//
// Not a test: run it by hand (Release build). Prints Markdown for bench/RESULTS.md.
#include <sys/resource.h>
#include <stdlib.h>
#include <unistd.h>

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
#include "dlna/ContentDirectory.h"
#include "dlna/Soap.h"
#include "library/Library.h"
#include "media/Indexer.h"
#include "media/ItemHash.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

namespace fs = boost::filesystem;

namespace {

const char* const kWords[] = {"love", "night", "blue", "fire", "river", "dream", "gold", "heart", "rain", "summer",
                              "light", "storm", "city", "ocean", "star", "shadow", "wild", "silver", "echo", "moon"};
// Files placed in the one flat folder. main rejects any track count below it, because the first
// kBigFolder tracks always go into that folder.
constexpr long kBigFolder = 10000;
// Browse page size. The folder cases take kBigFolder / kPage = 50 pages, which covers all 10,000
// files.
constexpr int64_t kPage = 200;

// Indexes kWords by i mod 20, so word(23) is kWords[3], "fire", and word(43) is the same word
// again.
std::string word(long i) { return kWords[static_cast<size_t>(i) % (sizeof kWords / sizeof kWords[0])]; }

// Elapsed steady-clock time in seconds, as a double, so sub-millisecond answers keep their
// precision when timePages scales them to milliseconds.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// An empty home creates a fresh temporary one. A given home is used as it is, so a second run
// reuses the databases a first run filled. Returns false when the directory cannot be made or
// entered, or when any of the three initializations fails.
bool openHome(std::string home) {
    if (home.empty()) {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/zunacast-dlna-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) return false;
        home = made;
        fs::create_directories(home + "/conf");
        fs::create_directories(home + "/db");
        fs::create_directories(home + "/logs");
        // The schema scripts for the server and index databases, copied from the distribution tree
        // named at build time.
        fs::copy_file(std::string(ZUNACAST_DIST) + "/db/server.db.sql", home + "/db/server.db.sql");
        fs::copy_file(std::string(ZUNACAST_DIST) + "/db/index.db.sql", home + "/db/index.db.sql");
    }
    std::printf("home %s\n", home.c_str());
    // The home is entered before the managers are created and the configuration loaded, so any
    // relative path they open resolves inside it.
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
    // The && chain stops at the first failed initialize, so the indexer and library are never
    // initialized over a database that could not be prepared.
    return DatabaseManager::instance()->initialize() && Indexer::instance()->initialize() && Library::instance()->initialize();
}

// Rows as the indexer writes them: a folder of 10,000 files, then a folder per artist (50 tracks)
// and per album (10 tracks).
int64_t writeRows(long tracks, int64_t shareId, const std::string& root) {
    // Exclusive, since the whole fill is written through this one connection inside one
    // transaction.
    ScopedConnection connection("index", ConnectionMode::kExclusive);
    // The file insert below names mdDisc and mdCodec, so those columns must exist before the
    // commands are prepared. An ALTER on a column that is already present throws, and that is
    // ignored.
    for (const char* column : {"mdAlbumArtist", "mdCompilation", "mdDisc", "mdComposer", "mdCodec", "mdLengthMs"}) {
        try {
            connection->executeNonQuery(std::string("ALTER TABLE [items] ADD COLUMN [") + column + "] TEXT COLLATE NOCASE");
        } catch (const sqlite3x::database_error&) {
            // already there
        }
    }
    sqlite3x::transaction transaction(*connection);
    // Folder rows have directory=1, zero counts and size, and one fixed write time. Only the
    // share, parent, name, hash and path vary.
    sqlite3x::command folder(*connection, "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,files,"
                                          "size,lastWriteTime) VALUES (?,?,?,?,?,1,0,0,0,1700000000)");
    sqlite3x::command file(*connection,
                           "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,files,size,lastWriteTime,"
                           "mdTitle,mdArtist,mdAlbum,mdGenre,mdYear,mdTrack,mdDisc,mdLength,mdBitRate,mdSampleRate,mdChannels,"
                           "mdCodec) VALUES (?1,?2,?3,?4,?5,0,0,0,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)");
    // Inserts one folder row and returns its row id, which later rows use as their parentItemId.
    const auto addFolder = [&](int64_t parent, const std::string& path) {
        folder.bind(1, shareId).bind(2, parent).bind(3, fs::path(path).filename().string()).bind(4, itemHash(path)).bind(5, path)
            .executeNonQuery();
        return connection->getInsertId();
    };
    const int64_t big = addFolder(0, root + "/Big");
    int64_t artistFolder = 0, albumFolder = 0;
    // Tracks 0 to 9,999 all go into Big. Every later track goes into an artist folder per 50
    // tracks and an album folder per 10. For example, track 10,037 has artist 200, album 1,003 and
    // the file name "8 silver 10037.flac".
    for (long i = 0; i < tracks; ++i) {
        const bool inBig = i < kBigFolder;
        const long artist = i / 50, album = i / 10;
        // Tracks in Big get artist and album tags too, so the artist and album lists cover every
        // track, not only the nested ones.
        const std::string artistName = "Artist " + std::to_string(artist) + " " + word(artist);
        const std::string albumName = "Album " + std::to_string(album) + " " + word(album + 3);
        int64_t parent = big;
        std::string folderPath = root + "/Big";
        if (!inBig) {
            // The first nested track, 10,000, divides by both 50 and 10, so the new folders start
            // in step with the artist and album numbers.
            if (i % 50 == 0 || artistFolder == 0) artistFolder = addFolder(0, root + "/" + artistName);
            folderPath = root + "/" + artistName + "/" + albumName;
            if (i % 10 == 0 || albumFolder == 0) albumFolder = addFolder(artistFolder, folderPath);
            parent = albumFolder;
        }
        const std::string name = std::to_string(i % 10 + 1) + " " + word(i) + " " + std::to_string(i) + ".flac";
        const std::string path = folderPath + "/" + name;
        // Each track gets a distinct write time. Its year cycles over 1970 to 2019, and its track
        // tag matches the number that starts its file name. Numeric tags are bound as text.
        file.bind(1, shareId).bind(2, parent).bind(3, name).bind(4, itemHash(path)).bind(5, path)
            .bind(6, 30000000).bind(7, 1700000000 + i)
            .bind(8, word(i) + " song " + std::to_string(i)).bind(9, artistName).bind(10, albumName)
            .bind(11, word(i % 7)).bind(12, std::to_string(1970 + i % 50)).bind(13, std::to_string(i % 10 + 1))
            .bind(14, "1").bind(15, "240").bind(16, "1000").bind(17, "96000").bind(18, "2").bind(19, "FLAC")
            .executeNonQuery();
    }
    // Nothing of the fill is stored until this single commit.
    transaction.commit();
    return big;
}

struct Timing {
    double median = 0, max = 0, total = 0;
};

// Calls page(0) through page(pages - 1), times each call in milliseconds, and sums their returns
// into answered. The median is the element at size / 2 after sorting: the middle of 11 runs, or
// the upper middle of 50 pages. pages must be at least 1.
Timing timePages(const std::function<size_t(int64_t)>& page, int64_t pages, size_t& answered) {
    std::vector<double> times;
    answered = 0;
    for (int64_t i = 0; i < pages; ++i) {
        const auto start = std::chrono::steady_clock::now();
        answered += page(i);
        times.push_back(seconds(start) * 1000);
    }
    Timing timing;
    for (double t : times) timing.total += t;
    std::sort(times.begin(), times.end());
    timing.median = times[times.size() / 2];
    timing.max = times.back();
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    // --home needs its DIR. "--home" alone leaves reuse false, atol gives 0, and the count check
    // prints the usage.
    const bool reuse = argc > 2 && std::string(argv[1]) == "--home";
    long tracks = !reuse && argc > 1 ? std::atol(argv[1]) : 1000000;
    // The count is checked first, so no home is made for a count below 10,000. In reuse mode the
    // default count passes here and is then replaced by the stored count.
    if (tracks < kBigFolder || !openHome(reuse ? argv[2] : "")) {
        std::fprintf(stderr, "usage: dlna_benchmark [TRACKS >= %ld] | --home DIR\n", kBigFolder);
        return 2;
    }
    int64_t shareId = 0;
    if (reuse) {
        ScopedConnection connection("index", ConnectionMode::kShared);
        // A reused home has no count of its own. The file rows (directory=0) give the track count,
        // and the largest shareId gives the share to browse.
        sqlite3x::command count(*connection, "SELECT count(*), max(shareId) FROM [items] WHERE directory=0");
        sqlite3x::reader reader = count.executeReader();
        if (!reader.read()) return 1;
        tracks = static_cast<long>(reader.getInt64(0));
        shareId = reader.getInt64(1);
    } else {
        Share share;
        share.setName("Bench");
        share.setPath("/bench/media");
        ShareManager::instance()->addShare(share);
        shareId = shareId;
        auto start = std::chrono::steady_clock::now();
        writeRows(tracks, shareId, "/bench/media");
        std::printf("wrote %ld track rows in %.1f s\n", tracks, seconds(start));
        start = std::chrono::steady_clock::now();
        // openHome already initialized the library over an empty index. This second call derives
        // it from the rows just written.
        if (!Library::instance()->initialize()) return 1;
        std::printf("derived the library in %.1f s\n", seconds(start));
    }
    std::fflush(stdout);

    const Library& library = *Library::instance();
    ContentDirectory::Context context;
    context.viewer.shareIds = {shareId};
    context.baseUrl = "http://192.168.1.20:8081";
    Library::FolderPage top;
    int64_t bigId = 0;
    // Looks for the top-level folder named Big, 500 folders at a time. It stops when Big is found,
    // when a page fails or comes back empty, or when a million folders have been passed. bigId
    // stays 0 if Big is never found.
    for (int64_t offset = 0; bigId == 0 && offset < 1000000; offset += 500) {
        if (!library.folder(context.viewer, shareId, 0, {offset, 500}, top) || top.folders.empty()) break;
        for (const auto& folder : top.folders)
            if (folder.name == "Big") bigId = folder.id;
    }
    const std::string bigContainer = "music/folders/" + std::to_string(shareId) + "/" + std::to_string(bigId);
    const ContentDirectory directory(library);
    // One Browse as a device receives it: the DIDL-Lite for kPage entries from startIndex, then
    // the SOAP answer that carries it, so building the envelope is inside the timing. Returns the
    // number of entries returned, or 0 when the envelope is empty.
    auto browse = [&](const std::string& id, int64_t startIndex) {
        const ContentDirectory::Result result = directory.browse(context, id, false, "*", startIndex, kPage, "");
        const std::string answer = Soap::answer("urn:schemas-upnp-org:service:ContentDirectory:1", "Browse",
                                                {{"Result", result.didl}, {"NumberReturned", std::to_string(result.returned)},
                                                 {"TotalMatches", std::to_string(result.total)}, {"UpdateID", "1"}});
        return answer.empty() ? size_t(0) : static_cast<size_t>(result.returned);
    };
    // One untimed browse first, so the first timed page does not also pay for the first access.
    browse(bigContainer, 0);  // warm
    struct Case {
        const char* label;
        std::function<size_t(int64_t)> page;
        int64_t pages;
    };
    // Two cases time the library calls without ContentDirectory or SOAP, which shows what the
    // wrapping adds. The single-page cases run 11 times, so the median taken by timePages is the
    // true middle value.
    const Case cases[] = {
        {"folder of 10,000 files, every page of 200", [&](int64_t i) { return browse(bigContainer, i * kPage); }, kBigFolder / kPage},
        {"(the library's folder page alone, every page of 200)", [&](int64_t i) {
             Library::FolderPage page;
             library.folder(context.viewer, shareId, bigId, {i * kPage, kPage}, page);
             return page.files.size();
         }, kBigFolder / kPage},
        {"(the library's artist page alone, 11 runs)", [&](int64_t) { return library.artists(context.viewer, "", {0, kPage}).items.size(); }, 11},
        {"Artists, first page of 200 (11 runs)", [&](int64_t) { return browse("music/artists", 0); }, 11},
        {"Albums, first page of 200 (11 runs)", [&](int64_t) { return browse("music/albums", 0); }, 11},
        {"an album's tracks (11 runs)", [&](int64_t) { return browse("music/albums/500", 0); }, 11},
    };
    std::printf("\n| Browse (%ld tracks) | pages | median ms | max ms | entries |\n|---|---|---|---|---|\n", tracks);
    for (const Case& c : cases) {
        size_t answered = 0;
        const Timing timing = timePages(c.page, c.pages, answered);
        // entries is the sum of every answer's count: 50 full pages of the Big folder give 10,000.
        std::printf("| %s | %lld | %.1f | %.1f | %zu |\n", c.label, static_cast<long long>(c.pages), timing.median, timing.max,
                    answered);
    }
    return 0;
}
