// Streams transcoded on the fly: real files of every indexed format behind the real server,
// the output checked with ffprobe.
#include <gtest/gtest.h>

#include <dirent.h>
#include <boost/filesystem.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "ServerFixture.h"
#include "config/ConfigManager.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "media/ShareManager.h"
#include "media/StatisticsManager.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "support/TestMedia.h"
#include "transcode/Transcoder.h"

namespace {

// Second user, given its own permission on the share in shareXml; its 96 kbit/s limit is switched
// on in start, so OffsetEstimateAndTheUsersOwnLimit can check a per-user cap.
const char* const kMobileGuid = "00000000-0000-1000-8000-0000000000c1";
// Length of each short test file. Durations from ffprobe are compared with it within 0.25 s, and
// the estimate check derives its byte count from it: 3 s × 128000 bit/s / 8 = 48000 bytes.
constexpr double kSeconds = 3.0;

// Values read back from ffprobe. Any field ffprobe reports as N/A, or never prints, stays empty or
// 0.
struct Probe {
    std::string codec;
    double duration = 0;
    long bitRate = 0;  // bit/s over the whole file
};

// What ffprobe makes of `data`.
Probe probe(const std::string& data, const std::string& folder) {
    // One fixed file per folder, overwritten on every call, so each probe must finish before the
    // next one writes.
    const std::string path = folder + "/probe.bin";
    std::ofstream(path, std::ios::binary) << data;
    // Default output without wrappers gives plain name=value lines. 2>&1 folds error text into the
    // same pipe, where lines without '=' are skipped. With several streams, the last codec_name
    // read wins.
    const std::string command = "ffprobe -v error -show_entries stream=codec_name:format=duration,bit_rate "
                                "-of default=noprint_wrappers=1 " + path + " 2>&1";
    Probe result;
    FILE* pipe = ::popen(command.c_str(), "r");
    // If popen fails, an empty Probe is returned, so the caller's expectations fail on the values
    // instead of the test crashing.
    if (!pipe) return result;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = text.substr(0, equals), value = text.substr(equals + 1);
        if (name == "codec_name") result.codec = value;
        // atof and atol give 0 on text they cannot parse, the same as the N/A case.
        if (name == "duration" && value != "N/A") result.duration = std::atof(value.c_str());
        if (name == "bit_rate" && value != "N/A") result.bitRate = std::atol(value.c_str());
    }
    ::pclose(pipe);
    return result;
}

// The ffmpeg processes this test process has as children (the server runs inside it).
int encoderChildren() {
    // Counts processes whose stat line contains "(ffmpeg)" and whose parent is this process.
    // Returns -1 when /proc cannot be opened, which never equals a wanted count.
    int count = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    while (dirent* entry = ::readdir(proc)) {
        // Non-numeric entries such as "self" give 0 from atoi and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(ffmpeg)") == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) ++count;
    }
    ::closedir(proc);
    return count;
}

// Polls up to 500 times, 10 ms apart (about 5 s plus scan time). It returns true as soon as the
// count matches, including a count of 0.
bool waitForEncoders(int wanted) {
    for (int i = 0; i < 500; ++i) {
        if (encoderChildren() == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Grants access to one user, with the group and remote-address fields left empty.
std::string permission(const std::string& userGuid) {
    return "<permission><userGuid>" + userGuid + "</userGuid><groupGuid></groupGuid><remoteAddress></remoteAddress>"
           "<allowed>true</allowed></permission>";
}

// A single share with autoIndex off and lastIndexedTime 0. start waits for the server to index it
// and set that time.
std::string shareXml(const std::string& path) {
    return "<shares><share><guid>11111111-0000-1000-8000-000000000001</guid><dbId>0</dbId><name>Music</name><path>" +
           path + "</path><autoIndex>false</autoIndex><autoIndexInterval>60</autoIndexInterval>"
                  "<lastIndexedTime>0</lastIndexedTime><permissions>" + permission(kAliceGuid) + permission(kMobileGuid) +
           "</permissions></share></shares>";
}

// Shared setup: makes the media folder, users, a site and the share, starts the server with the
// given <transcode> settings, then blocks until the index is built. hashOf and bitRateOf read that
// index.
class TranscodeFixture : public ServerFixture {
protected:
    // `transcode`: the elements of <transcode> in server.xml.
    void start(const std::string& transcode, bool everyFormat) {
        // Files are named "<info.name>.<extension>", the same names the tests later pass to
        // hashOf.
        media_ = home_.path() + "/media";
        boost::filesystem::create_directories(media_);
        MediaSound sound;
        sound.seconds = kSeconds;
        if (everyFormat) {
            for (const MediaFormatInfo& info : allMediaFormats())
                makeMediaFile(media_ + "/" + info.name + "." + info.extension, info.format, MediaTags(), sound);
            // Long enough that its transcode is still running when a client leaves.
            MediaSound longer;
            longer.seconds = 120;
            makeMediaFile(media_ + "/long.flac", MediaFormat::Flac, MediaTags(), longer);
            // Starts with "fLaC" followed by 5000 filler bytes.
            // BrokenFileAnswersAnErrorAndIsLogged expects its transcode to answer 500.
            writeHomeFile("media/broken.flac", "fLaC" + std::string(5000, '\x7f'));
        } else {
            // Only the FLAC file is made when every format is not wanted.
            makeMediaFile(media_ + "/Flac.flac", MediaFormat::Flac, MediaTags(), sound);
        }
        // The mobile user's 96 kbit/s cap is what OffsetEstimateAndTheUsersOwnLimit expects to see
        // in its output bit rates.
        writeUsers(userXml(kAliceGuid, "alice", "secret") +
                   userXml(kMobileGuid, "mobile", "secret",
                           "<maxBitRate>96</maxBitRate><maxBitRateEnabled>true</maxBitRateEnabled>"));
        SiteXml root;
        root.name = "root";
        root.root = "www";
        writeSites({root});
        writeHomeFile("www/index.html", "index");
        writeHomeFile("conf/shares.xml", shareXml(media_));
        Settings settings;
        settings.maxSessions = 1000;  // a session for each request of Basic log-on
        settings.requestHandlers =
            "<requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>";
        settings.moreSettings = "<transcode>" + transcode + "</transcode>";
        startServer(settings);
        // Waits up to 1000 × 20 ms, about 20 s, for the first share's lastIndexedTime to become
        // non-zero. FAIL() then returns from start and marks the test failed.
        for (int i = 0; i < 1000; ++i) {
            const std::vector<Share> shares = ShareManager::instance()->getShares();
            if (!shares.empty() && shares[0].lastIndexedTime() != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the share was not indexed";
    }

    // The hash stored for the file's full path in the index database is what /share/ URIs name.
    // The path is put straight into the SQL text.
    std::string hashOf(const std::string& name) {
        ScopedConnection connection("index", ConnectionMode::kShared);
        return connection->executeString("SELECT hash FROM [items] WHERE path='" + media_ + "/" + name + "' LIMIT 1");
    }

    // mdBitRate as the indexer stored it, compared directly with request rates given in kbit/s.
    int bitRateOf(const std::string& name) {
        ScopedConnection connection("index", ConnectionMode::kShared);
        return static_cast<int>(
            connection->executeInt64("SELECT mdBitRate FROM [items] WHERE path='" + media_ + "/" + name + "' LIMIT 1"));
    }

    std::string media_;
    // A full header line: requests append it to their headers, and a Range line can follow it.
    const std::string alice_ = basicAuthorization("alice", "secret");
};

class Transcoding : public TranscodeFixture {
protected:
    // One encoder at a time, so a second live transcode must get 503. A 64 cache lets a repeated
    // transcode be served without ffmpeg.
    void SetUp() override { start("<maxEncoders>1</maxEncoders><cacheSize>64</cacheSize>", true); }
};

TEST_F(Transcoding, EveryIndexedFormatBecomesEachOutputAtItsBitRate) {
    // Each row holds the format asked for, the codec name ffprobe should report, and the expected
    // content-type. "adts" is AAC in a bare stream rather than MP4.
    const char* outputs[][3] = {{"mp3", "mp3", "audio/mpeg"}, {"opus", "opus", "audio/ogg"}, {"aac", "aac", "audio/mp4"},
                                {"adts", "aac", "audio/aac"}};
    const int rates[] = {96, 128, 64, 160};
    int turn = 0;
    for (const MediaFormatInfo& info : allMediaFormats()) {
        // turn % 4 rotates outputs and rates across formats. The first format in allMediaFormats
        // gets mp3 at 96, the second opus at 128, and the fifth mp3 at 96 again.
        const auto& output = outputs[turn % 4];
        const int rate = rates[turn % 4];
        ++turn;
        SCOPED_TRACE(std::string(info.name) + " to " + output[0]);
        const HttpReply reply = get("/share/" + hashOf(std::string(info.name) + "." + info.extension) +
                                        "?play&format=" + output[0] + "&maxBitRate=" + toString(rate),
                                    alice_);
        // turn was already advanced, so APE still uses up its output slot in the rotation.
        if (info.format == MediaFormat::Ape) {
            // Debian has no encoder for it: the test file is a header over silence no decoder takes.
            EXPECT_EQ(500, reply.status);
            continue;
        }
        ASSERT_EQ(200, reply.status) << reply.body;
        EXPECT_EQ(output[2], reply.header("content-type"));
        // A live transcode has no known length, so it is sent without content-length.
        EXPECT_FALSE(reply.hasHeader("content-length"));
        const Probe result = probe(reply.body, home_.path());
        EXPECT_EQ(output[1], result.codec);
        EXPECT_NEAR(kSeconds, result.duration, 0.25);
        // A lossy original's own rate is not exceeded.
        const int sourceRate = bitRateOf(std::string(info.name) + "." + info.extension);
        // A lossless source uses the asked rate. A lossy one uses the lower of the asked rate and
        // its own, then the output format's minimum if that is higher. For example, a 128 kbit/s
        // source asked for 160 expects 128.
        const int expected =
            std::max(TranscodeFormat::find(output[0])->minBitRate, info.lossless ? rate : std::min(rate, sourceRate));
        // Containers add a little; a short file of a plain tone may come in under the target.
        EXPECT_NEAR(expected * 1000.0, static_cast<double>(result.bitRate), expected * 1000.0 * 0.25);
    }
    // What was sent is counted.
    User alice;
    ASSERT_TRUE(UserManager::instance()->findUserByGuid(kAliceGuid, &alice));
    const DownloadTotals totals = StatisticsManager::instance()->getTotals(alice);
    // Every format but APE produced a transcoded download, so the file count is the number of
    // formats minus one.
    EXPECT_EQ(static_cast<int64_t>(allMediaFormats().size()) - 1, totals.todayFiles);
    EXPECT_GT(totals.todayBytes, 0);
}

TEST_F(Transcoding, OffsetEstimateAndTheUsersOwnLimit) {
    const std::string flac = hashOf("Flac.flac");
    // A seek in the transcoded stream: shorter by the offset.
    const HttpReply later = get("/share/" + flac + "?format=opus&timeOffset=1", alice_);
    ASSERT_EQ(200, later.status);
    EXPECT_NEAR(kSeconds - 1, probe(later.body, home_.path()).duration, 0.25);

    // The length told before the stream, and kept.
    const HttpReply estimated = get("/share/" + flac + "?format=mp3&maxBitRate=128&estimateContentLength=true", alice_);
    ASSERT_EQ(200, estimated.status);
    const std::string length = estimated.header("content-length");
    // The estimate is bit rate × seconds / 8, rounded up, and the body must match it exactly in
    // size.
    EXPECT_EQ(toString(static_cast<long>(std::ceil(kSeconds * 128000 / 8))), length);
    EXPECT_EQ(length, toString(static_cast<long>(estimated.body.size())));
    EXPECT_EQ("mp3", probe(estimated.body, home_.path()).codec);

    // The user's maximum applies though the original is asked for; within it the file goes as it is.
    const std::string mobile = basicAuthorization("mobile", "secret");
    // No format asked, yet the 96 kbit/s cap forces an MP3 transcode of the FLAC.
    const HttpReply limited = get("/share/" + flac + "?play", mobile);
    ASSERT_EQ(200, limited.status);
    const Probe result = probe(limited.body, home_.path());
    EXPECT_EQ("mp3", result.codec);
    EXPECT_NEAR(96000.0, static_cast<double>(result.bitRate), 96000 * 0.25);
    // Asking for the original at 320 cannot lift the user's 96 cap.
    const HttpReply asked = get("/share/" + flac + "?format=raw&maxBitRate=320", mobile);
    EXPECT_NEAR(96000.0, static_cast<double>(probe(asked.body, home_.path()).bitRate), 96000 * 0.25);
    const HttpReply original = get("/share/" + flac, alice_);
    EXPECT_EQ("flac", probe(original.body, home_.path()).codec);

    // An output the transcoder does not offer is a bad request.
    EXPECT_EQ(400, get("/share/" + flac + "?format=wav", alice_).status);
}

TEST_F(Transcoding, SecondPlayComesFromTheCacheWithRangesAndNoEncoder) {
    const std::string uri = "/share/" + hashOf("WavPack.wv") + "?format=opus&maxBitRate=96";
    const HttpReply first = get(uri, alice_);
    ASSERT_EQ(200, first.status);
    // The first play streams while encoding, so byte ranges are refused.
    EXPECT_EQ("none", first.header("accept-ranges"));

    // No encoder from here on: only the cache can answer.
    ConfigManager::instance()->setString("transcode.ffmpegPath", home_.path() + "/no-ffmpeg");
    Transcoder::instance().start();
    ASSERT_FALSE(Transcoder::instance().available());
    const HttpReply second = get(uri, alice_);
    ASSERT_EQ(200, second.status);
    EXPECT_EQ("bytes", second.header("accept-ranges"));
    EXPECT_EQ(toString(static_cast<long>(first.body.size())), second.header("content-length"));
    EXPECT_TRUE(second.body == first.body);
    // bytes=100-199 is inclusive, so it gives 100 bytes starting at offset 100.
    const HttpReply part = get(uri, alice_ + "Range: bytes=100-199\r\n");
    EXPECT_EQ(206, part.status);
    EXPECT_TRUE(part.body == first.body.substr(100, 100));
    // Another bit rate is another transcode, which needs the encoder.
    const HttpReply other = get("/share/" + hashOf("WavPack.wv") + "?format=opus&maxBitRate=64", alice_);
    EXPECT_EQ(503, other.status);
    EXPECT_NE(std::string::npos, other.body.find("ffmpeg was not found"));
    // Restores the real encoder so the Transcoder singleton is usable again by later tests in this
    // process.
    ConfigManager::instance()->setString("transcode.ffmpegPath", "ffmpeg");
    Transcoder::instance().start();
}

TEST_F(Transcoding, ClientLeavingStopsTheEncoderAndBusyEncodersAnswer503) {
    // Sent over a raw socket so the client can read a little and then stop, which the get helper
    // cannot do.
    const std::string request = "GET /share/" + hashOf("long.flac") + "?format=mp3 HTTP/1.1\r\nHost: localhost\r\n" +
                                alice_ + "\r\n";
    const int client = connectTo(port_);
    ASSERT_GE(client, 0);
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(client, request.data(), request.size(), 0));
    // The head and the first bytes arrive; then the client stops reading.
    char buffer[4096];
    ASSERT_GT(::recv(client, buffer, sizeof buffer, 0), 0);
    // Confirms the long transcode holds the only encoder slot before the second request is made.
    ASSERT_TRUE(waitForEncoders(1));

    const HttpReply busy = get("/share/" + hashOf("Flac.flac") + "?format=mp3", alice_);
    EXPECT_EQ(503, busy.status);
    EXPECT_EQ("5", busy.header("retry-after"));

    ::close(client);
    EXPECT_TRUE(waitForEncoders(0)) << "an encoder outlived its client";
    EXPECT_EQ(200, get("/share/" + hashOf("Flac.flac") + "?format=mp3", alice_).status);
    EXPECT_TRUE(waitForEncoders(0));
}

TEST_F(Transcoding, BrokenFileAnswersAnErrorAndIsLogged) {
    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = get("/share/" + hashOf("broken.flac") + "?format=mp3", alice_);
    EXPECT_EQ(500, reply.status);
    // A failing encoder must be noticed quickly rather than left running until a timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    bool logged = false;
    for (const std::string& message : log_.messages("Transcoder"))
        logged = logged || message.rfind("Could not transcode \"" + media_ + "/broken.flac\" [", 0) == 0;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(waitForEncoders(0));
}

class WithoutEncoder : public TranscodeFixture {
protected:
    // A path that does not exist makes the server start with transcoding off. Only the FLAC file
    // is needed.
    void SetUp() override { start("<ffmpegPath>/nonexistent/ffmpeg</ffmpegPath>", false); }
};

TEST_F(WithoutEncoder, ServerStartsSaysSoOnceAndStillSendsOriginals) {
    // The notice is logged exactly once at start, not once per request.
    EXPECT_EQ(1, log_.count("Transcoder", "Transcoding is off"));
    const std::string flac = hashOf("Flac.flac");
    EXPECT_EQ(200, get("/share/" + flac, alice_).status);
    const HttpReply reply = get("/share/" + flac + "?format=opus", alice_);
    EXPECT_EQ(503, reply.status);
    EXPECT_EQ("Transcoding is not available on this server: ffmpeg was not found.\n", reply.body);
}

// Which streams are transcoded, to what, and at what bit rate.
TEST(TranscodePlan, FollowsTheWishTheUserAndTheSource) {
    User limited;
    limited.setMaxBitRate(128);
    limited.setMaxBitRateEnabled(true);
    struct Case {
        const char* what;
        const char* codec;
        int bitRate;
        // Given here as {format, maximum bit rate, time offset, flag}. An empty format or rate
        // means nothing was asked.
        StreamWish wish;
        const User* user;
        // For nullptr rows, expectedRate is not checked.
        const char* format;  // nullptr: sent as it is
        int expectedRate;
    } cases[] = {
        {"nothing asked", "FLAC", 900, {}, nullptr, nullptr, 0},
        {"same codec, no lower rate", "MP3", 128, {"mp3", 0, 0, false}, nullptr, nullptr, 0},
        {"same codec in another frame", "AAC", 128, {"adts", 0, 0, false}, nullptr, "adts", 128},
        {"lower rate keeps the codec", "MP3", 320, {"", 200, 0, false}, nullptr, "mp3", 192},
        {"the user's limit", "Opus", 160, {"original", 0, 0, false}, &limited, "opus", 128},
        {"within the user's limit", "MP3", 128, {}, &limited, nullptr, 0},
        {"lower of wish and user", "FLAC", 900, {"aac", 96, 0, false}, &limited, "aac", 96},
        {"unknown rate under a limit", "", 0, {"", 256, 0, false}, nullptr, "mp3", 256},
        {"no more than the source", "Vorbis", 112, {"opus", 0, 0, false}, nullptr, "opus", 112},
        {"bounded by the format", "FLAC", 1411, {"opus", 500, 0, false}, nullptr, "opus", 256},
        {"an offset needs the encoder", "MP3", 128, {"", 0, 30, false}, nullptr, "mp3", 128},
        {"a codec the browser lacks", "ALAC", 1000, {"opus", 0, 0, false}, nullptr, "opus", 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaSource source;
        source.codec = c.codec;
        source.bitRate = c.bitRate;
        // Runs without a server. A null user means no per-user limit applies.
        const Transcoder::Plan plan = Transcoder::instance().plan(source, c.wish, c.user);
        // A plan with no format means the source is sent unchanged.
        if (!c.format) {
            EXPECT_EQ(nullptr, plan.format);
            continue;
        }
        ASSERT_NE(nullptr, plan.format);
        EXPECT_STREQ(c.format, plan.format->name);
        EXPECT_EQ(c.expectedRate, plan.bitRate);
    }
}

}  // namespace
