// The apps' API over a large index: the real server with the shipped default site in a temporary
// home, its index filled with TRACKS (1,000,000) generated tracks the way bench/LibraryBenchmark.cpp
// writes them (an artist folder per 50 tracks, an album folder per 10, a folder of 2,000 loose
// files), plus one real album folder with a 1 GiB file and a cover picture. Then over loopback, as
// an app logs on (user and password with every request): getAlbumList2, getIndexes, search3 and
// getCoverArt at a size, the median of 10 answers each (goal: under 50 ms); and the 1 GiB file
// through `stream` against the share link `/share/` in the same run, alternating, the median of
// STREAM_ROUNDS (3) each (goal: `stream` at least 0.95 of `/share/`).
// Not a test: run it by hand (build target subsonic_benchmark, Release), or bench/subsonic-bench.sh.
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
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "core/Home.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"
#include "library/Library.h"
#include "media/ItemHash.h"
#include "media/ShareManager.h"
#include "startup/Core.h"

namespace fs = boost::filesystem;

namespace {

// Number of timed answers per case in timeAnswers; each case also gets one untimed answer first,
// and the table's median, fastest and slowest come from these ten.
constexpr int kRounds = 10;

// Creates the parent folders first, so a file such as conf/server.xml can be written into a home
// that lacks that folder; an existing file is overwritten.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Maps any number onto one of the twenty words by its remainder, so names repeat in a fixed
// pattern: word(23) and word(3) both give "gold". The unsigned cast keeps the index in 0..19 even
// for a negative n.
std::string word(long n) {
    static const char* const kWords[] = {"love", "night", "river", "gold", "silent", "electric", "paper", "wild",
                                         "crystal", "north", "velvet", "iron", "summer", "lonely", "broken", "neon",
                                         "shadow", "fire", "glass", "ocean"};
    return kWords[static_cast<unsigned long>(n) % 20];
}

// Seconds since start on the monotonic clock, so a change of the system clock during a run does
// not distort the measurement.
double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The generated rows, then the real album: folder, the big file and its cover.
void fillIndex(int64_t shareId, const std::string& root, long tracks, const std::string& bigPath) {
    ScopedConnection connection("index", ConnectionMode::kExclusive);
    // Each of these columns is added as NOCASE text, because the file insert below names them; the
    // database_error raised when a column already exists is swallowed, so a schema that has them
    // still passes.
    for (const char* column : {"mdAlbumArtist", "mdCompilation", "mdDisc", "mdComposer", "mdCodec", "mdLengthMs"}) {
        try {
            connection->executeNonQuery(std::string("ALTER TABLE [items] ADD COLUMN [") + column + "] TEXT COLLATE NOCASE");
        } catch (const sqlite3x::database_error&) {
            // already there
        }
    }
    // Every insert below runs inside this one transaction, so the rows are committed together at
    // the end instead of one commit per row.
    sqlite3x::transaction transaction(*connection);
    // Folder rows: directory=1, zero counts and size, and a fixed lastWriteTime; only the share,
    // parent, name, hash and path vary.
    sqlite3x::command folder(*connection, "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,files,"
                                          "size,lastWriteTime) VALUES (?,?,?,?,?,1,0,0,0,1700000000)");
    // File rows use numbered parameters so addFile binds positions 1 to 22 in order; directory,
    // directories and files are fixed at 0.
    sqlite3x::command file(*connection,
                           "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,files,size,lastWriteTime,"
                           "mdTitle,mdArtist,mdAlbum,mdAlbumArtist,mdCompilation,mdGenre,mdYear,mdTrack,mdDisc,mdLength,"
                           "mdBitRate,mdSampleRate,mdChannels,mdCodec,mdComposer) VALUES "
                           "(?1,?2,?3,?4,?5,0,0,0,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)");
    // Inserts a folder row named after the last path component and hashed by itemHash of the full
    // path, and returns the new row id so children can use it as parentItemId.
    const auto addFolder = [&](int64_t parent, const std::string& path) {
        const std::string name = fs::path(path).filename().string();
        folder.bind(1, shareId).bind(2, parent).bind(3, name).bind(4, itemHash(path)).bind(5, path).executeNonQuery();
        return connection->getInsertId();
    };
    // Derives a track's tags from its number i: lastWriteTime 1700000000+i, genre word(i % 7),
    // year 1970 + i % 50, track i % 10 + 1, and a composer on every fifth track. For i = 2345:
    // year 2015, track 6, genre "love", composer "Composer 345". Compilation tracks get album
    // artist "Various Artists" and flag "1"; all others get empty strings.
    const auto addFile = [&](int64_t parent, const std::string& path, long i, long size, const std::string& title,
                             const std::string& artist, const std::string& album, bool compilation) {
        file.bind(1, shareId).bind(2, parent).bind(3, fs::path(path).filename().string()).bind(4, itemHash(path)).bind(5, path)
            .bind(6, size).bind(7, 1700000000 + i)
            .bind(8, title).bind(9, artist).bind(10, album)
            .bind(11, compilation ? "Various Artists" : "").bind(12, compilation ? "1" : "").bind(13, word(i % 7))
            .bind(14, std::to_string(1970 + i % 50)).bind(15, std::to_string(i % 10 + 1)).bind(16, "1")
            .bind(17, "240").bind(18, "1000").bind(19, "96000").bind(20, "2").bind(21, "FLAC")
            .bind(22, i % 5 == 0 ? "Composer " + std::to_string(i % 1000) : std::string())
            .executeNonQuery();
    };
    // The Dump folder sits at the top level (parent 0) and takes the first 2000 tracks, each with
    // its own artist, the shared album "The Dump", and the compilation flag.
    const int64_t dump = addFolder(0, root + "/Dump");
    int64_t artistFolder = 0, albumFolder = 0;
    for (long i = 0; i < tracks; ++i) {
        const bool inDump = i < 2000;
        // Past the Dump, fifty consecutive tracks share an artist and ten share an album. For i =
        // 2345: artist 46, "Artist 46 paper"; album 234, "Album 234 fire"; file "6 electric
        // 2345.flac".
        const long artist = inDump ? i : i / 50, album = inDump ? -1 : i / 10;
        const std::string artistName = "Artist " + std::to_string(artist) + " " + word(artist);
        const std::string albumName = inDump ? "The Dump" : "Album " + std::to_string(album) + " " + word(album + 3);
        int64_t parent = dump;
        std::string folderPath = root + "/Dump";
        if (!inDump) {
            // A new artist folder opens at each multiple of 50 and an album folder under it at
            // each multiple of 10; 2000 is a multiple of both, so the first track past the Dump
            // opens both folders before they are used as parents.
            if (i % 50 == 0) artistFolder = addFolder(0, root + "/" + artistName);
            folderPath = root + "/" + artistName + "/" + albumName;
            if (i % 10 == 0) albumFolder = addFolder(artistFolder, folderPath);
            parent = albumFolder;
        }
        const std::string name = std::to_string(i % 10 + 1) + " " + word(i) + " " + std::to_string(i) + ".flac";
        // Every generated track claims 30,000,000 bytes; the code writes only its row, and no file
        // exists at that path.
        addFile(parent, folderPath + "/" + name, i, 30000000, word(i) + " song " + std::to_string(i), artistName, albumName,
                inDump);
    }
    // The real file is added with track number tracks, so its lastWriteTime follows every
    // generated row; its size is read from the file on disk.
    const int64_t real = addFolder(0, root + "/Real");
    addFile(real, bigPath, tracks, static_cast<long>(fs::file_size(bigPath)), "The Big One", "Real Artist", "Real Album",
            false);
    folder.reset();
    // The cover is a plain file row with no tags and is a child of the Real folder; its name is
    // fixed in the statement itself.
    sqlite3x::command picture(*connection, "INSERT INTO [items] (shareId,parentItemId,name,hash,path,directory,directories,"
                                           "files,size,lastWriteTime) VALUES (?,?,'cover.jpg',?,?,0,0,0,?,1700000000)");
    const std::string cover = root + "/Real/cover.jpg";
    picture.bind(1, shareId).bind(2, real).bind(3, itemHash(cover)).bind(4, cover).bind(5, static_cast<long>(fs::file_size(cover)));
    picture.executeNonQuery();
    // None of the rows written above are visible to other connections until this commit.
    transaction.commit();
}

// Returns the answer times in milliseconds, or an empty vector as soon as one answer is not a 200
// or contains status="failed"; main counts an empty result as a failed case.
std::vector<double> timeAnswers(int port, const std::string& request) {
    std::vector<double> times;
    bench::fetch(port, request);  // warms the page cache of the database and the picture cache
    for (int i = 0; i < kRounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = bench::fetch(port, request);
        times.push_back(seconds(start) * 1000);
        if (answer.compare(0, 12, "HTTP/1.1 200") != 0 || answer.find("status=\"failed\"") != std::string::npos) {
            std::printf("  unexpected answer: %.300s\n", answer.c_str());
            return {};
        }
    }
    return times;
}

// Bytes of one whole answer, read and dropped as they come; the seconds in `elapsed`.
int64_t download(int port, const std::string& request, double& elapsed) {
    // The clock starts before the connect, so the elapsed time includes connecting and the
    // headers. The returned count also includes the header bytes, so a complete transfer comes out
    // slightly larger than the file.
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // The 256 KiB buffer is static, so it is not on the stack and is shared by every call;
        // only main's thread calls download.
        static char buffer[1 << 18];
        // Reads until the server closes the connection or an error occurs, which is why every
        // request sends Connection: close.
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += got;
    }
    ::close(fd);
    elapsed = seconds(start);
    return total;
}

// Takes the vector by value, so sorting leaves the caller's copy unchanged. {3,1,2} gives 2;
// {4,1,3,2} gives (2+3)/2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    // atol returns 0 for an argument that is not a number.
    const long tracks = argc > 1 ? std::atol(argv[1]) : 1000000;
    const int streamRounds = std::getenv("STREAM_ROUNDS") ? std::atoi(std::getenv("STREAM_ROUNDS")) : 3;
    char pattern[] = "/tmp/zunacast-subsonic-bench-XXXXXX";
    // A home kept by an earlier run (ZUNA_BENCH_KEEP) is used again as it is: no rows written, and
    // only what the library lacks derived, so a change can be measured in minutes.
    const char* reuse = std::getenv("ZUNA_BENCH_HOME");
    // mkdtemp replaces the six X's with a unique suffix and creates the directory; a reused home
    // is taken as given.
    const std::string home = reuse ? reuse : ::mkdtemp(pattern);
    const std::string dist = Home::distDirectory(argv[0]);
    std::string error;
    // If chdir fails, error is still empty, so the message shows no reason.
    if (::chdir(home.c_str()) != 0 || !Home::prepare(dist, error)) {
        std::printf("Cannot prepare the home %s\n", error.c_str());
        return 1;
    }
    // A free port is picked on each run, so server.xml is rewritten even when the home is reused.
    const int port = bench::freePort();
    writeFile(home + "/conf/server.xml",
              "<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                  std::to_string(port) + "</serverPort></connector><sessionManager><maxSessions>100</maxSessions>"
                  "</sessionManager></httpServer></server>");
    const std::string media = home + "/media";
    const std::string big = media + "/Real/big.flac";
    // Only a fresh home gets users, the share, the big file and the cover; a reused home keeps the
    // ones from the run that created it.
    if (!reuse) {
        // bench / bench; the share is stamped as indexed, so the indexer leaves the generated rows alone.
        writeFile(home + "/conf/users.xml",
                  "<users><user><guid>00000000-0000-1000-8000-0000000000b1</guid><name>bench</name>"
                  "<password>1d28d258250876fb7dde22a17436ef9c</password></user></users><groups></groups>");
        writeFile(home + "/conf/shares.xml",
                  "<shares><share><guid>11111111-0000-1000-8000-0000000000b1</guid><dbId>0</dbId><name>Music</name><path>" +
                      media + "</path><autoIndex>false</autoIndex><autoIndexInterval>60</autoIndexInterval>"
                      "<lastIndexedTime>" + std::to_string(std::time(nullptr)) + "</lastIndexedTime><permissions>"
                      "<permission><allowed>true</allowed></permission></permissions></share></shares>");
        // The real album: 1 GiB of data (not sparse) and a 1200x1200 cover.
        fs::create_directories(media + "/Real");
        {
            std::ofstream out(big, std::ios::binary);
            std::string block(1 << 20, '\0');
            // The block is filled once, then written 1024 times, giving exactly 1,073,741,824
            // bytes.
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
            for (int i = 0; i < 1024; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        const std::string makeCover = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1200x1200 -frames:v 1 '" + media +
                                      "/Real/cover.jpg'";
        // If ffmpeg is missing or fails, the run returns before any manager is created.
        if (std::system(makeCover.c_str()) != 0) {
            std::printf("ffmpeg could not make the cover\n");
            return 1;
        }
    }

    // Managers are created before Core::initialize; nothing is measured unless initialize returns
    // 0, and Core::cleanup runs in either case.
    createManagers();
    int result = 1;
    if (Core::initialize(nullptr, nullptr) == 0) {
        Share share;
        // The share's database id is looked up by the name written to shares.xml, and fillIndex
        // tags every row with it.
        ShareManager::instance()->findShareByName("Music", &share);
        auto start = std::chrono::steady_clock::now();
        // When the home is reused, no rows are written and fillSeconds is close to zero.
        if (!reuse) fillIndex(share.dbId(), media, tracks, big);
        const double fillSeconds = seconds(start);
        start = std::chrono::steady_clock::now();
        // The library is derived after the fill, so it includes the generated rows; the time this
        // takes is printed as the derive time.
        Library::instance()->initialize();
        const double deriveSeconds = seconds(start);
        if (HttpServer::instance()->start()) {
            // The plain-text credentials, API version and client name are sent with every request.
            const std::string auth = "u=bench&p=bench&v=1.16.1&c=bench";
            // Each request asks the server to close the connection after the answer; download
            // depends on that close to know when to stop reading.
            const auto request = [](const std::string& uri, const std::string& headers = "") {
                return "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + headers + "\r\n";
            };
            // The ids the cases need, asked the way an app finds them.
            const std::string found = bench::fetch(port, request("/rest/search3?" + auth + "&f=json&query=Real%20Album&artistCount=0&songCount=1&albumCount=1"));
            // Returns the text from the end of key up to the next quote, or an empty string when
            // key is absent; for example, a key of "id":" in {"id":"a1"} gives a1.
            auto idAfter = [&](const std::string& text, const std::string& key) {
                const size_t at = text.find(key);
                if (at == std::string::npos) return std::string();
                const size_t begin = at + key.size();
                return text.substr(begin, text.find('"', begin) - begin);
            };
            const std::string album = idAfter(found, "\"album\":[{\"id\":\"");
            const std::string song = idAfter(found, "\"song\":[{\"id\":\"");
            // The share link addresses the big file by itemHash of its path, the same hash
            // fillIndex stored for it.
            const std::string hash = itemHash(big);
            std::printf("Apps' API over %ld generated tracks (rows written in %.1f s, library derived in %.1f s), "
                        "median of %d, %u cores\n\n| answer | median ms | fastest | slowest |\n|---|---|---|---|\n",
                        tracks, fillSeconds, deriveSeconds, kRounds, std::thread::hardware_concurrency());
            struct Case {
                const char* what;
                std::string uri;
            };
            // The last search3 case asks for 500 songs at offset 500,000 of an empty query, a deep
            // page; getCoverArt uses the album id found above.
            const Case cases[] = {
                {"getAlbumList2 alphabeticalByName, 50", "/rest/getAlbumList2?" + auth + "&f=json&type=alphabeticalByName&size=50"},
                {"getAlbumList2 newest, 50", "/rest/getAlbumList2?" + auth + "&f=json&type=newest&size=50"},
                {"getAlbumList2 random, 50", "/rest/getAlbumList2?" + auth + "&f=json&type=random&size=50"},
                {"getAlbumList2 byYear, 50", "/rest/getAlbumList2?" + auth + "&f=json&type=byYear&fromYear=1990&toYear=2000&size=50"},
                {"getIndexes (every top folder)", "/rest/getIndexes?" + auth + "&f=json"},
                {"search3 \"love\"", "/rest/search3?" + auth + "&f=json&query=love"},
                {"search3 \"song 123456\"", "/rest/search3?" + auth + "&f=json&query=song%20123456"},
                {"search3 empty, songs 500 at 500,000", "/rest/search3?" + auth + "&f=json&query=&artistCount=0&albumCount=0&songCount=500&songOffset=500000"},
                {"getCoverArt size 300", "/rest/getCoverArt?" + auth + "&id=" + album + "&size=300"},
            };
            // A missing id marks the run as failed, but every case is still timed.
            result = album.empty() || song.empty() ? 1 : 0;
            if (result) std::printf("the real album was not found: %.300s\n", found.c_str());
            // A failed case prints no row and only sets result to 1.
            for (const Case& c : cases) {
                const std::vector<double> times = timeAnswers(port, request(c.uri));
                if (times.empty()) {
                    result = 1;
                    continue;
                }
                std::printf("| %s | %.1f | %.1f | %.1f |\n", c.what, median(times), *std::min_element(times.begin(), times.end()),
                            *std::max_element(times.begin(), times.end()));
            }

            // The share link needs a session: the site's log-on form.
            const std::string body = "auth_username=bench&auth_password=bench";
            const std::string logOn = bench::fetch(port, "POST /auth/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                                                             std::to_string(body.size()) + "\r\n\r\n" + body);
            // "sessionguid=" is 12 characters and a GUID is 36, so 48 characters are copied from
            // at; if the answer has no such cookie, the share requests are sent without one.
            const size_t at = logOn.find("sessionguid=");
            const std::string cookie = at == std::string::npos ? "" : "Cookie: " + logOn.substr(at, 12 + 36) + "\r\n";
            std::vector<double> ours, share;
            const int64_t expected = static_cast<int64_t>(fs::file_size(big));
            // Each round downloads through /share/ and then through /rest/stream, so neither path
            // always runs first against a cache the other has warmed.
            for (int i = 0; i < streamRounds; ++i) {
                double elapsed = 0;
                // Any transfer shorter than the file marks the run as failed, and the final line
                // then says so.
                if (download(port, request("/share/" + hash, cookie), elapsed) < expected) result = 1;
                share.push_back(elapsed);
                if (download(port, request("/rest/stream?" + auth + "&id=" + song), elapsed) < expected) result = 1;
                ours.push_back(elapsed);
            }
            // For the 1 GiB file gib is 1, so gib * 1024 / seconds is MiB/s: 2 s gives 512 MiB/s.
            const double gib = expected / double(1 << 30);
            std::printf("\n| 1 GiB over loopback (median of %d) | seconds | MiB/s |\n|---|---|---|\n", streamRounds);
            std::printf("| /share/ | %.2f | %.0f |\n", median(share), gib * 1024 / median(share));
            std::printf("| /rest/stream | %.2f | %.0f |\n", median(ours), gib * 1024 / median(ours));
            // The ratio of the two times equals the ratio of throughputs, stream over share: 2.0 s
            // for /share/ and 2.1 s for stream give 0.952, just above the 0.95 goal.
            std::printf("\nstream / share throughput: %.3f%s\n", median(share) / median(ours), result ? " (a transfer was short)" : "");
        }
    }
    Core::cleanup(nullptr, nullptr);
    // The home is kept when ZUNA_BENCH_KEEP is set or when it came from ZUNA_BENCH_HOME, so a
    // reused home is never removed.
    if (std::getenv("ZUNA_BENCH_KEEP") || reuse)
        std::printf("Home kept in %s\n", home.c_str());
    else
        fs::remove_all(home);
    return result;
}
