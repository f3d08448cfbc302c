// Transcoding on the fly: the real server on a loopback port in a temporary home, sharing a FLAC
// file of noise and tones (ffmpeg makes it). Prints the time to the first byte of a transcoded
// stream, the encoder's speed as a multiple of real time (FLAC to Opus 128 and to MP3 192, alone
// and through the server), and how many simultaneous 192 kbit/s MP3 streams keep ahead of real
// time when every client reads as fast as it can. Not a test: run it by hand (build target
// transcode_benchmark), optionally with the seconds of the test file as argument (default 30).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "config/ConfigManager.h"
#include "core/Crypto.h"
#include "core/Home.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"
#include "media/ShareManager.h"
#include "startup/Core.h"
#include "transcode/Transcoder.h"

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Written into users.xml and named again in the share's only permission, so the share grants
// access to this user.
const char* const kUserGuid = "00000000-0000-1000-8000-0000000000b1";
// "bench:bench"
const char* const kAuthorization = "Authorization: Basic YmVuY2g6YmVuY2g=\r\n";

// Creates the parent folders before writing and overwrites an existing file.
void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Returns the whole file as bytes; used to copy the schema files from dist and to read
// /proc/loadavg.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Returns -1 when the connect fails; runStream then returns a run whose fields are unchanged
// (firstByte and total still -1).
int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One stream read as fast as it comes. `bytesPerSecond` > 0 also checks that the stream keeps
// ahead of real time, allowing the two seconds a player buffers before it starts.
struct StreamRun {
    // Stays -1 until the first body byte arrives.
    double firstByte = -1;  // seconds
    // Set to -1 when the connection fails or the status is not 200.
    double total = -1;
    // Body bytes, including any chunk framing.
    int64_t bytes = 0;
    // Set once the stream falls more than two seconds behind real time, and never cleared.
    bool behind = false;
};

StreamRun runStream(int port, const std::string& uri, double bytesPerSecond) {
    StreamRun run;
    const int fd = connectTo(port);
    if (fd < 0) return run;
    const std::string request = "GET " + uri + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                                std::string(kAuthorization) + "\r\n";
    // The clock starts just before the send, so firstByte and total include the server's handling
    // and the encoder's start-up.
    const auto start = Clock::now();
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[65536];
    std::string head;
    bool inBody = false;
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        size_t offset = 0;
        if (!inBody) {
            head.append(buffer, static_cast<size_t>(got));
            // Headers accumulate until the blank line; bytes after it in the same reads are the
            // first body bytes. For example, 150 bytes with \r\n\r\n at 116 give 150 - 116 - 4 =
            // 30 body bytes.
            const size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            inBody = true;
            run.bytes = static_cast<int64_t>(head.size() - end - 4);
            offset = static_cast<size_t>(got);
        } else {
            run.bytes += got;
        }
        (void)offset;
        // Checked after every read. For MP3 192 bytesPerSecond is 24,000, so at 10 s elapsed the
        // stream must have delivered at least 8 s of audio, 192,000 bytes.
        const double elapsed = secondsSince(start);
        if (run.firstByte < 0 && run.bytes > 0) run.firstByte = elapsed;
        // Chunk framing is counted as audio: a few bytes in thousands.
        if (bytesPerSecond > 0 && run.bytes / bytesPerSecond + 2.0 < elapsed) run.behind = true;
    }
    run.total = secondsSince(start);
    ::close(fd);
    // Only a 200 status counts; any other status is read to the end and then marked with total -1.
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) run.total = -1;
    return run;
}

// Seconds ffmpeg alone takes for the server's own arguments, writing to /dev/null.
double encoderAlone(const std::vector<std::string>& arguments) {
    std::vector<std::string> copy = arguments;
    copy.back() = "/dev/null";  // instead of pipe:1
    // -y goes right after the program name, before the server's options, so ffmpeg overwrites
    // /dev/null without prompting.
    copy.insert(copy.begin() + 1, "-y");
    std::vector<char*> argv;
    for (const std::string& argument : copy) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    // The child runs ffmpeg and exits with 127 if execv fails, which the parent sees as a non-zero
    // exit and reports as -1.
    if (pid == 0) {
        ::execv(Transcoder::instance().ffmpegPath().c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The measured time includes the fork and exec, and a failed exit gives -1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secondsSince(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument is raised to at least 5 seconds.
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    char pattern[] = "/tmp/zunacast-bench-XXXXXX";
    const std::string home = ::mkdtemp(pattern);
    const std::string dist = Home::distDirectory(argv[0]);
    const std::string music = home + "/music";
    fs::create_directories(music);
    // Noise under two tones: an encoder's work is closer to music than a plain tone's.
    const std::string flac = music + "/track.flac";
    // Three generated inputs of equal length are mixed into a single stereo FLAC at 44.1 kHz and
    // 16 bits.
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i anoisesrc=c=pink:a=0.2:d=" +
                             std::to_string(seconds) + " -f lavfi -i sine=f=440:d=" + std::to_string(seconds) +
                             " -f lavfi -i sine=f=660:d=" + std::to_string(seconds) +
                             " -filter_complex amix=inputs=3,aformat=channel_layouts=stereo -ar 44100 -sample_fmt s16 " +
                             flac;
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "could not make the test file with ffmpeg\n");
        return 1;
    }
    // The schema files are copied from the shipped dist directory into the fresh home.
    writeFile(home + "/db/server.db.sql", readFile(dist + "/db/server.db.sql"));
    writeFile(home + "/db/index.db.sql", readFile(dist + "/db/index.db.sql"));
    const int port = bench::freePort();
    // Worker, connection, session and encoder limits are set above the 60 clients of the largest
    // round, and /share/ is routed to ShareHandler.
    writeFile(home + "/conf/server.xml",
              "<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                  std::to_string(port) +
                  "</serverPort><maxWorkers>100</maxWorkers><maxConnectionsPerAddress>1000</maxConnectionsPerAddress>"
                  "</connector><sessionManager><maxSessions>1000</maxSessions></sessionManager><requestHandlers>"
                  "<requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>"
                  "</requestHandlers></httpServer><transcode><maxEncoders>100</maxEncoders><cacheSize>0</cacheSize>"
                  "</transcode></server>");
    // The stored password is md5Hex of "bench", matching the credentials in the Basic header.
    writeFile(home + "/conf/users.xml", "<users><user><guid>" + std::string(kUserGuid) +
                                            "</guid><dbId>0</dbId><name>bench</name><password>" + md5Hex("bench") +
                                            "</password></user></users><groups></groups>");
    // A site with basic authentication, so the Authorization header on every stream request logs
    // in the user.
    writeFile(home + "/conf/sites.xml",
              "<sites><site><name>bench</name><root>www</root><path></path><authType>basic</authType>"
              "<permissions><permission><allowed>true</allowed></permission></permissions></site></sites>");
    // lastIndexedTime starts at 0, and main waits for it to change before querying the index.
    writeFile(home + "/conf/shares.xml",
              "<shares><share><guid>11111111-0000-1000-8000-000000000001</guid><dbId>0</dbId><name>Music</name><path>" +
                  music + "</path><autoIndex>false</autoIndex><autoIndexInterval>60</autoIndexInterval>"
                          "<lastIndexedTime>0</lastIndexedTime><permissions><permission><userGuid>" +
                  kUserGuid + "</userGuid><groupGuid></groupGuid><remoteAddress></remoteAddress><allowed>true</allowed>"
                              "</permission></permissions></share></shares>");
    writeFile(home + "/www/index.html", "index");
    // The working directory moves to the home only after every file has been written by its full
    // path, and before initialize.
    if (::chdir(home.c_str()) != 0) return 1;

    createManagers();
    int result = 1;
    // Besides the server starting, the transcoder must report itself available, or nothing is
    // measured.
    if (Core::initialize(nullptr, nullptr) == 0 && HttpServer::instance()->start() &&
        Transcoder::instance().available()) {
        // Polls every 20 ms for up to 500 tries, about 10 s, until the share has been indexed,
        // because the hash and tags below come from its rows; after the limit the queries run
        // anyway.
        for (int i = 0; i < 500; ++i) {
            const std::vector<Share> shares = ShareManager::instance()->getShares();
            if (!shares.empty() && shares[0].lastIndexedTime() != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::string hash;
        MediaSource source;
        {
            ScopedConnection connection("index", ConnectionMode::kShared);
            // All three values come from the row whose path is the test file.
            hash = connection->executeString("SELECT hash FROM [items] WHERE path='" + flac + "'");
            source.codec = connection->executeString("SELECT mdCodec FROM [items] WHERE path='" + flac + "'");
            source.bitRate =
                static_cast<int>(connection->executeInt64("SELECT mdBitRate FROM [items] WHERE path='" + flac + "'"));
        }
        source.path = flac;
        // Both links ask the share for a target format and a bit-rate cap; the same values are
        // repeated in each wish below.
        const std::string mp3 = "/share/" + hash + "?format=mp3&maxBitRate=192";
        const std::string opus = "/share/" + hash + "?format=opus&maxBitRate=128";
        std::printf("Transcoding a %d s FLAC (%d kbit/s) of noise and tones, %u cores, load %s\n", seconds,
                    source.bitRate, std::thread::hardware_concurrency(),
                    readFile("/proc/loadavg").substr(0, 14).c_str());

        // Time to the first byte: the encoder's start and its first packets.
        std::vector<double> firsts;
        // After sorting ten values, index 5 is the upper of the two middle ones; a run that got no
        // body byte records -1000.
        for (int i = 0; i < 10; ++i) firsts.push_back(runStream(port, mp3, 0).firstByte * 1000);
        std::sort(firsts.begin(), firsts.end());
        std::printf("  first byte of a transcoded stream (MP3 192): median %.0f ms, worst %.0f ms (goal < 300)\n",
                    firsts[firsts.size() / 2], firsts.back());

        // Speed of one encoder, alone and through the server.
        for (const auto& [name, format, rate, uri] :
             {std::make_tuple("Opus 128", "opus", 128, opus), std::make_tuple("MP3 192", "mp3", 192, mp3)}) {
            StreamWish wish;
            wish.format = format;
            wish.maxBitRate = rate;
            // The plan and arguments are built from the same source and a wish matching the link's
            // format and rate, so ffmpeg alone runs the same conversion.
            const Transcoder::Plan plan = Transcoder::instance().plan(source, wish, nullptr);
            const double alone = encoderAlone(Transcoder::instance().arguments(source, plan));
            const StreamRun served = runStream(port, uri, 0);
            // The multiple of real time is audio seconds divided by elapsed seconds: 30 s of audio
            // encoded in 0.5 s gives 60x; a failed run prints 0.
            std::printf("  FLAC to %-8s: ffmpeg alone %.0fx real time, through the server %.0fx (goal >= 40)\n", name,
                        alone > 0 ? seconds / alone : 0.0, served.total > 0 ? seconds / served.total : 0.0);
        }

        // Simultaneous streams, every client reading as fast as it can: all encoders busy at once.
        int sustained = 0;
        // The rounds grow in size and stop at the first one with any stream behind or failed;
        // sustained keeps the last clean count, or 0 if 10 already fails.
        for (int clients : {10, 20, 30, 40, 60}) {
            // runs is sized before any thread starts, so each thread writes only its own slot and
            // the vector never reallocates.
            std::vector<StreamRun> runs(static_cast<size_t>(clients));
            std::vector<std::thread> threads;
            const auto start = Clock::now();
            for (int i = 0; i < clients; ++i)
                threads.emplace_back([&, i] { runs[static_cast<size_t>(i)] = runStream(port, mp3, 192000 / 8.0); });
            for (std::thread& thread : threads) thread.join();
            const double wall = secondsSince(start);
            int behind = 0, failed = 0;
            double slowest = 0;
            for (const StreamRun& run : runs) {
                behind += run.behind ? 1 : 0;
                failed += run.total < 0 ? 1 : 0;
                // A failed run has total -1 and cannot raise the maximum, so slowest is the
                // slowest successful run.
                slowest = std::max(slowest, run.total);
            }
            std::printf("  %2d streams of MP3 192 at once: %d behind real time, %d failed, slowest %.1f s for %d s "
                        "of audio (%.1f s in all)\n",
                        clients, behind, failed, slowest, seconds, wall);
            if (behind || failed) break;
            sustained = clients;
        }
        std::printf("  simultaneous 192 kbit/s streams kept ahead of real time: %d (goal >= 20)\n", sustained);
        // The run returns 0 once every measurement is printed; the goals are shown but not
        // enforced.
        result = 0;
    } else {
        std::fprintf(stderr, "the server or the encoder did not start\n");
    }
    Core::cleanup(nullptr, nullptr);
    // The temporary home is removed on every path that gets this far.
    fs::remove_all(home);
    return result;
}
