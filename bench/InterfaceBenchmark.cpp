// The browser interface's heaviest answers over a large index: the real server with the shipped
// default site in a temporary home, its index database filled with generated rows (1,000 artists of
// 10 albums of 10 tracks, their folders, and one folder of 2,000 files: about 113,000 items), then
// over loopback, as a logged-on user: the first page of the 2,000-file folder, the first page of
// the artist list, and a search. Prints the median of 10 answers of each, in milliseconds; the
// goal is below 100 ms each. Not a test: run it by hand (build target interface_benchmark).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "core/Home.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"
#include "media/ShareManager.h"
#include "startup/Core.h"

namespace fs = boost::filesystem;

using bench::fetch;
using bench::freePort;

namespace {

// The index holds 1,000 artist folders, each with 10 album folders of 10 tracks, plus one flat
// folder of 2,000 files. Each case is timed over 10 answers.
constexpr int kArtists = 1000;
constexpr int kAlbums = 10;
constexpr int kTracks = 10;
constexpr int kBigFolder = 2000;
constexpr int kRounds = 10;

// Creates any missing parent directories, then writes the content, replacing any existing file.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Builds a row hash from the serial: the product, written as 32 zero-padded hex digits. Each
// serial up to the fill's 113,001 gets a distinct value of fixed width.
std::string hex(int64_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "%032llx", static_cast<unsigned long long>(n * 2654435761u));
    return text;
}

// The generated rows, in one transaction on the server's own "index" database.
int64_t fillIndex(int64_t shareId, const std::string& root) {
    ScopedConnection connection("index", ConnectionMode::kExclusive);
    sqlite3x::connection& db = *connection;
    sqlite3x::transaction transaction(db);
    // One prepared insert serves every row. add binds all 20 parameters each time and resets the
    // statement after executing it.
    sqlite3x::command insert(db,
                             "INSERT INTO [items] (shareId, parentItemId, name, hash, path, directory, directories, "
                             "files, size, lastWriteTime, mdTitle, mdArtist, mdAlbum, mdGenre, mdYear, mdTrack, "
                             "mdLength, mdBitRate, mdSampleRate, mdChannels) "
                             "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    static const char* const kGenres[] = {"Rock", "Jazz", "Pop", "Classical", "Folk", "Blues", "Electronic", "Soul"};
    int64_t serial = 0;
    // Inserts one row and returns its id, which is used as the parent of the rows below it. serial
    // is incremented first, so the first row gets hex(1) and write time 1700000001, and every row
    // differs in both.
    const auto add = [&](int64_t parent, const std::string& name, const std::string& path, bool folder, int folders,
                         int files, const std::string& title, const std::string& artist, const std::string& album,
                         int genre, int year, int track) {
        insert.bind(1, static_cast<long long>(shareId)).bind(2, static_cast<long long>(parent)).bind(3, name);
        insert.bind(4, hex(++serial)).bind(5, path).bind(6, folder ? 1 : 0).bind(7, folders).bind(8, files);
        insert.bind(9, folder ? 0 : 4000000).bind(10, 1700000000 + static_cast<int>(serial));
        // Folder rows leave all ten tag columns NULL. Their size is 0, while every file is
        // 4,000,000 bytes.
        if (folder) {
            for (int i = 11; i <= 20; ++i) insert.bindNull(i);
        } else {
            // genre % 8 keeps the index inside kGenres. Tracks pass a + b, so genres cycle with
            // artist and album.
            insert.bind(11, title).bind(12, artist).bind(13, album).bind(14, kGenres[genre % 8]);
            insert.bind(15, std::to_string(year)).bind(16, std::to_string(track)).bind(17, "240");
            insert.bind(18, "192").bind(19, "44100").bind(20, "2");
        }
        insert.executeNonQuery();
        insert.reset();
        return db.getInsertId();
    };
    static const char* const kWords[] = {"Blue", "Night", "River", "Golden", "Silent", "Electric", "Paper", "Wild",
                                         "Crystal", "Northern", "Velvet", "Iron", "Summer", "Lonely", "Broken", "Neon"};
    for (int a = 0; a < kArtists; ++a) {
        // Two words and the number, so artist 17 is "Night Night 17". The number keeps all 1,000
        // names distinct, although the word pairs repeat every 256 artists.
        const std::string artist = std::string(kWords[a % 16]) + " " + kWords[(a / 16) % 16] + " " + std::to_string(a);
        const std::string artistPath = root + "/" + artist;
        // An artist folder has 10 subfolders and no files, and an album folder has 10 files and no
        // subfolders.
        const int64_t artistId = add(0, artist, artistPath, true, kAlbums, 0, "", "", "", 0, 0, 0);
        for (int b = 0; b < kAlbums; ++b) {
            const std::string album = std::string(kWords[(a + b) % 16]) + " Album " + std::to_string(b);
            const std::string albumPath = artistPath + "/" + album;
            const int64_t albumId = add(artistId, album, albumPath, true, 0, kTracks, "", "", "", 0, 0, 0);
            for (int t = 1; t <= kTracks; ++t) {
                const std::string title = std::string(kWords[(a + b + t) % 16]) + " Song " + std::to_string(t);
                // Track numbers below 10 get a leading zero, so "01 ..." to "10 ..." sort in track
                // order.
                const std::string name = (t < 10 ? "0" : "") + std::to_string(t) + " " + title + ".mp3";
                add(albumId, name, albumPath + "/" + name, false, 0, 0, title, artist, album, a + b, 1960 + (a + b) % 60, t);
            }
        }
    }
    const int64_t big = add(0, "Big", root + "/Big", true, 0, kBigFolder, "", "", "", 0, 0, 0);
    for (int i = 0; i < kBigFolder; ++i) {
        char name[40];
        // Four-digit numbers, "take 0000.mp3" to "take 1999.mp3", keep the names in numeric order.
        std::snprintf(name, sizeof name, "take %04d.mp3", i);
        add(big, name, root + "/Big/" + name, false, 0, 0, std::string("Take ") + std::to_string(i), "Live Archive",
            "Takes", 1, 2000, i + 1);
    }
    transaction.commit();
    // ANALYZE runs after the commit, so SQLite's statistics reflect the full tables and its query
    // planner chooses plans for the real size of the index.
    db.executeNonQuery("ANALYZE");
    return big;
}

// Milliseconds of each of kRounds answers to `request`; empty when an answer was not 200.
std::vector<double> time(int port, const std::string& request) {
    std::vector<double> times;
    fetch(port, request);  // the worker's script context and the page cache of the database warm up
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = fetch(port, request);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Only the status line is checked. The first non-200 answer prints up to 200 characters of
        // itself and drops the whole case.
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0) {
            std::printf("  unexpected answer: %.200s\n", answer.c_str());
            return {};
        }
        times.push_back(ms);
    }
    return times;
}

// Sorts a copy, then averages the two middle values, which is the median of an even count. For
// kRounds = 10 times, those are elements 4 and 5. values must hold at least two entries.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
}

}  // namespace

int main(int, char** argv) {
    char pattern[] = "/tmp/zunacast-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    const std::string dist = Home::distDirectory(argv[0]);
    std::string error;
    // The home is entered first, then prepared from the distribution directory derived from
    // argv[0]. Either failure ends the run with status 1.
    if (::chdir(home.c_str()) != 0 || !Home::prepare(dist, error)) {
        std::printf("Cannot prepare the home %s\n", error.c_str());
        return 1;
    }
    const int port = freePort();
    writeFile(home + "/conf/server.xml",
              "<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                  std::to_string(port) + "</serverPort></connector></httpServer></server>");
    // bench / bench; the share is stamped as indexed, so the indexer leaves the generated rows alone.
    writeFile(home + "/conf/users.xml",
              "<users><user><guid>00000000-0000-1000-8000-0000000000b1</guid><name>bench</name>"
              "<password>1d28d258250876fb7dde22a17436ef9c</password></user></users><groups></groups>");
    // The share's path exists but holds no files. fillIndex supplies its items as rows only.
    fs::create_directories(home + "/media");
    writeFile(home + "/conf/shares.xml",
              "<shares><share><guid>11111111-0000-1000-8000-0000000000b1</guid><dbId>0</dbId><name>Music</name><path>" +
                  home + "/media</path><autoIndex>false</autoIndex><autoIndexInterval>60</autoIndexInterval>"
                  "<lastIndexedTime>" + std::to_string(std::time(nullptr)) + "</lastIndexedTime><permissions>"
                  "<permission><allowed>true</allowed></permission></permissions></share></shares>");

    createManagers();
    int result = 1;
    // Core::initialize returns 0 on success, and only then is the index filled and the server
    // started. Core::cleanup below runs either way.
    if (Core::initialize(nullptr, nullptr) == 0) {
        Share share;
        // shares.xml gives dbId 0, so the id the server actually assigned is read back by the
        // share's name.
        ShareManager::instance()->findShareByName("Music", &share);
        const auto fillStart = std::chrono::steady_clock::now();
        const int64_t big = fillIndex(share.dbId(), home + "/media");
        const double fillSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count();
        if (HttpServer::instance()->start()) {
            // A form log-on as bench/bench. Content-Length is the body's 39 bytes.
            const std::string body = "auth_username=bench&auth_password=bench";
            const std::string logOn = fetch(port, "POST /auth/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                                      std::to_string(body.size()) + "\r\n\r\n" + body);
            const size_t at = logOn.find("sessionguid=");
            // Takes the 12 characters of "sessionguid=" plus a 36-character GUID, which is the
            // whole cookie pair sent unchanged on each request. With no session in the answer the
            // cookie stays empty.
            const std::string cookie = at == std::string::npos ? "" : logOn.substr(at, 12 + 36);
            const auto request = [&](const std::string& uri) {
                return "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n\r\n";
            };
            struct Case {
                const char* what;
                std::string uri;
            };
            const Case cases[] = {
                {"folder of 2,000 files, first page", "/api/folder.zuna?share=" + std::to_string(share.dbId()) +
                                                          "&id=" + std::to_string(big)},
                {"artist list, first page", "/api/artists.zuna"},
                {"artist list, letter N", "/api/artists.zuna?letter=N"},
                {"search \"night riv\"", "/api/search.zuna?q=night%20riv"},
                {"search \"zzz\" (no hit)", "/api/search.zuna?q=zzz"},
            };
            // 1,000 × (1 + 10 × (1 + 10)) + 1 + 2,000 = 113,001 rows, the number fillIndex writes.
            std::printf("Interface pages over %d generated items (filled in %.1f s), median of %d, %u cores\n",
                        kArtists * (1 + kAlbums * (1 + kTracks)) + 1 + kBigFolder, fillSeconds, kRounds,
                        std::thread::hardware_concurrency());
            // A missing cookie marks the run failed, but the cases are still timed.
            result = cookie.empty() ? 1 : 0;
            for (const Case& c : cases) {
                const std::vector<double> times = time(port, request(c.uri));
                // A case with a non-200 answer fails the run and prints no line. The remaining
                // cases still run.
                if (times.empty()) {
                    result = 1;
                    continue;
                }
                std::printf("  %-36s %7.1f ms (fastest %.1f, slowest %.1f)\n", c.what, median(times),
                            *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()));
            }
        }
    }
    // Runs whether or not initialization or the server start succeeded.
    Core::cleanup(nullptr, nullptr);
    // ZUNA_BENCH_KEEP keeps the home, for a look at the query plans.
    if (std::getenv("ZUNA_BENCH_KEEP"))
        std::printf("Home kept in %s\n", home.c_str());
    else
        fs::remove_all(home);
    // 0 only when the log-on gave a cookie and every case answered 200 on every round.
    return result;
}
