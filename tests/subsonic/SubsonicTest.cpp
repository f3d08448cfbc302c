// The apps' API through the running server: real tagged MP3 files indexed at start-up, asked for
// over loopback as different users, the way apps ask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "ServerFixture.h"
#include "core/Crypto.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"
#include "http/Session.h"
#include "imaging/Thumbnailer.h"
#include "media/ShareHandler.h"
#include "media/ShareManager.h"
#include "security/ClientSecrets.h"
#include "security/UserManager.h"
#include "support/Program.h"
#include "support/TestMedia.h"

namespace {

// Fixed GUIDs let the users.xml and shares.xml written in start refer to the same two accounts.
const char* const kDaveGuid = "00000000-0000-1000-8000-00000000000d";
const char* const kFrankGuid = "00000000-0000-1000-8000-00000000000f";

// One allowed permission element for a user, with the group and remote address left empty, in the
// shape shares.xml uses.
std::string permission(const std::string& userGuid) {
    return "<permission><userGuid>" + userGuid + "</userGuid><groupGuid></groupGuid><remoteAddress></remoteAddress>"
           "<allowed>true</allowed></permission>";
}

// Auto-indexing is off and lastIndexedTime is 0. The wait in start treats a non-zero time as proof
// that the start-up indexing of this share finished.
std::string shareXml(const std::string& guid, const std::string& name, const std::string& path,
                     const std::string& permissions) {
    return "<share><guid>" + guid + "</guid><dbId>0</dbId><name>" + name + "</name><path>" + path +
           "</path><autoIndex>false</autoIndex><autoIndexInterval>60</autoIndexInterval>"
           "<lastIndexedTime>0</lastIndexedTime><permissions>" + permissions + "</permissions></share>";
}

// One server for the whole suite: starting it and indexing its files once keeps the suite quick.
class SharedServer : public ServerFixture {
public:
    // The empty TestBody makes the fixture instantiable outside a TEST. The using declarations
    // publish its protected helpers to the static methods of the Subsonic fixture.
    void TestBody() override {}
    using ServerFixture::get;
    using ServerFixture::home_;
    using ServerFixture::post;
    using ServerFixture::stopServer;
    int port() const { return port_; }

    // Writes media, users, sites and shares into the home in that order, then starts the server
    // and blocks until the share is indexed. It must run before any request.
    void start() {
        media_ = home_.path() + "/media";
        // Two folder levels under the share give getIndexes an artist folder and getMusicDirectory
        // an album folder below it.
        boost::filesystem::create_directories(media_ + "/Artist A/Album X");
        MediaTags first;
        first.title = "First Light";
        first.artists = {"Artist A"};
        first.album = "Album X";
        first.genres = {"Rock"};
        first.year = 2001;
        first.track = 1;
        // The embedded picture is what getCoverArt returns as stored. The newline splits the
        // lyrics into the two lines getLyricsBySongId must report.
        first.pictures = {smallPng()};
        first.lyrics = "Line one\nLine two";
        // Copying the first track keeps artist, album, genre, year and picture. Only title, track
        // and lyrics differ, which is why the album reports songCount 2 and Rock counts two songs
        // in one album.
        MediaTags second = first;
        second.title = "Second Wind";
        second.track = 2;
        second.lyrics.clear();
        makeMediaFile(media_ + "/Artist A/Album X/01 First.mp3", MediaFormat::Mp3, first);
        makeMediaFile(media_ + "/Artist A/Album X/02 Second.mp3", MediaFormat::Mp3, second);
        // A file at the share's top with another artist and no album shows as a loose child in
        // getIndexes. The move test also moves it.
        MediaTags loose;
        loose.title = "Loose End";
        loose.artists = {"Someone Else"};
        makeMediaFile(media_ + "/Loose.mp3", MediaFormat::Mp3, loose);

        // Every account uses the password "secret". bob is flagged as a browser, dave as an admin,
        // and frank gets a 1000-byte download limit that the stream test hits.
        writeUsers(userXml(kAliceGuid, "alice", "secret") +
                   userXml(kBobGuid, "bob", "secret", "<browser>true</browser>") +
                   userXml(kCarolGuid, "carol", "secret") +
                   userXml(kDaveGuid, "dave", "secret", "<admin>true</admin>") +
                   userXml(kFrankGuid, "frank", "secret",
                           "<maxDownloadBytes>1000</maxDownloadBytes><maxDownloadEnabled>true</maxDownloadEnabled>"
                           "<maxDownloadPeriod>1</maxDownloadPeriod>"));
        // A site with form log-on at the root; the log-on page is written so the form it names
        // exists.
        SiteXml root;
        root.name = "root";
        root.root = "www";
        root.authType = "form";
        root.authForm = "/logon.html";
        writeSites({root});
        writeHomeFile("www/logon.html", "log on");
        // Music admits everyone but carol.
        writeHomeFile("conf/shares.xml",
                      "<shares>" +
                          shareXml("11111111-0000-1000-8000-000000000001", "Music", media_,
                                   permission(kAliceGuid) + permission(kBobGuid) + permission(kDaveGuid) +
                                       permission(kFrankGuid)) +
                          "</shares>");
        Settings settings;
        settings.maxSessions = 50;
        // Requests under /share/ and /rest/ are routed to their handlers by these URL patterns.
        settings.requestHandlers =
            "<requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>"
            "<requestHandler><handler>SubsonicHandler</handler><urlPattern>^/rest/</urlPattern></requestHandler>";
        startServer(settings);
        // Polls up to 1000 times at 20 ms, about 20 s, for the first share's lastIndexedTime to
        // turn non-zero. On time-out it records a failure but leaves the server running, so the
        // tests still run.
        for (int i = 0; i < 1000; ++i) {
            const std::vector<Share> shares = ShareManager::instance()->getShares();
            if (!shares.empty() && shares.front().lastIndexedTime() != 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the share was not indexed";
    }

    std::string media_;
};

class Subsonic : public ::testing::Test {
protected:
    // One server serves every test in the suite. Stars, playlists, secrets and address blocks
    // outlive each test, so tests undo their changes or use addresses of their own.
    static void SetUpTestSuite() {
        server_ = new SharedServer();
        server_->start();
    }
    // The server is stopped before the fixture is deleted, and the pointer is reset so a later
    // suite cannot reach the freed object.
    static void TearDownTestSuite() {
        server_->stopServer();
        delete server_;
        server_ = nullptr;
    }

    // The sender address defaults to 127.0.0.1. Tests pass other loopback addresses so that failed
    // log-ons are counted apart from the shared default.
    static HttpReply get(const std::string& uri, const std::string& headers = "", const std::string& from = "127.0.0.1") {
        return server_->get(uri, headers, from);
    }
    // A JSON call as `user` with the account password.
    static std::string call(const std::string& method, const std::string& query = "", const std::string& user = "alice") {
        // Client version 1.16.1 and JSON format are always sent; extra parameters are appended
        // after "&".
        const HttpReply reply = get("/rest/" + method + "?u=" + user + "&p=secret&v=1.16.1&c=test&f=json" +
                                    (query.empty() ? "" : "&" + query));
        EXPECT_EQ(reply.status, 200) << method;
        return reply.body;
    }
    // The first capture of `pattern` in `text`; "" when it does not match.
    static std::string find(const std::string& text, const std::string& pattern) {
        std::smatch match;
        // The pattern must hold a capture group, since only match[1] is returned.
        return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : std::string();
    }
    // Reads the numeric code of a JSON error answer. A successful answer has none, so the result
    // is "".
    static std::string errorCode(const std::string& body) { return find(body, "\"error\":\\{\"code\":(\\d+)"); }
    static std::string ok() { return "\"status\":\"ok\""; }

    static std::string trackId(const std::string& title) {
        // artistCount and albumCount of 0 leave only songs, so the first "tr-" id is the match.
        // Each title prefix used is unique among the three tracks.
        const std::string body = call("search3", "query=" + title + "&artistCount=0&albumCount=0");
        return find(body, "\"id\":\"(tr-\\d+)\"");
    }
    static std::string readFile(const std::string& path) {
        // Read in binary, so byte-for-byte comparisons with streamed bodies hold.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static SharedServer* server_;
};

SharedServer* Subsonic::server_ = nullptr;

TEST_F(Subsonic, AnswersOldAppsInXmlAndNewOnesInJsonOrJsonp) {
    // The oldest apps: ".view", the password in hex, version 1.2.0, no format.
    HttpReply reply = get("/rest/ping.view?u=alice&p=enc:736563726574&v=1.2.0&c=old");
    EXPECT_EQ(reply.status, 200);
    // Without an f parameter the answer is XML.
    EXPECT_EQ(reply.header("content-type"), "text/xml; charset=UTF-8");
    EXPECT_NE(reply.body.find("<subsonic-response xmlns=\"http://subsonic.org/restapi\" status=\"ok\" version=\"1.16.1\""),
              std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("openSubsonic=\"true\""), std::string::npos);

    reply = get("/rest/getMusicFolders?u=alice&p=secret&v=1.16.1&c=new&f=json");
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=UTF-8");
    // rfind with position 0 tests for a prefix: the JSON must start with the response object and
    // its status.
    EXPECT_EQ(reply.body.rfind("{\"subsonic-response\":{\"status\":\"ok\",\"version\":\"1.16.1\"", 0), 0u) << reply.body;
    EXPECT_NE(reply.body.find("\"musicFolder\":[{\"id\":"), std::string::npos) << reply.body;

    reply = get("/rest/ping?u=alice&p=secret&v=1.16.1&c=web&f=jsonp&callback=handle");
    EXPECT_EQ(reply.body.rfind("handle({\"subsonic-response\":", 0), 0u) << reply.body;
    // A callback that is no plain name would be run by the page: plain JSON instead.
    reply = get("/rest/ping?u=alice&p=secret&v=1.16.1&c=web&f=jsonp&callback=alert(1)//");
    EXPECT_EQ(reply.body.rfind("{\"subsonic-response\":", 0), 0u) << reply.body;

    // Form posts carry the same parameters in the body.
    reply = server_->post("/rest/ping.view", "u=alice&p=secret&v=1.16.1&c=form&f=json",
                          "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_NE(reply.body.find(ok()), std::string::npos) << reply.body;

    // getPodcasts answers with an error object carrying code 0, while the HTTP status stays 200 as
    // call checks.
    EXPECT_EQ(errorCode(call("getPodcasts")), "0");
    // A client version of 1.1.0 is refused with code 20, even with a valid password.
    EXPECT_EQ(errorCode(get("/rest/ping?u=alice&p=secret&v=1.1.0&c=x&f=json").body), "20");
    // Said without a log-on.
    reply = get("/rest/getOpenSubsonicExtensions?f=json");
    EXPECT_NE(reply.body.find("{\"name\":\"apiKeyAuthentication\",\"versions\":[1]}"), std::string::npos) << reply.body;
    EXPECT_EQ(server_->get("/rest/getOpenSubsonicExtensions").body.find("<openSubsonicExtensions name=\"apiKeyAuthentication\"><versions>1</versions>")
                  != std::string::npos, true);
}

TEST_F(Subsonic, RefusesMissingWrongAndConflictingCredentialsWithTheApisCodes) {
    const struct {
        const char* query;
        const char* code;
    } cases[] = {
        {"v=1.16.1&c=x&f=json", "10"},
        {"u=alice&v=1.16.1&c=x&f=json", "10"},
        {"u=alice&p=wrong&v=1.16.1&c=x&f=json", "40"},
        {"u=nobody&p=secret&v=1.16.1&c=x&f=json", "40"},
        {"u=alice&p=enc:zz&v=1.16.1&c=x&f=json", "40"},
        // The account password is never readable by the server, so it makes no token.
        {"u=alice&t=TOKEN&s=salt&v=1.16.1&c=x&f=json", "40"},
        {"apiKey=0123456789&v=1.16.1&c=x&f=json", "44"},
        {"apiKey=0123456789&u=alice&v=1.16.1&c=x&f=json", "43"},
        {"u=alice&p=secret&t=abc&s=def&v=1.16.1&c=x&f=json", "43"},
    };
    // Missing u or p gives 10; a bad password, an unknown user, a bad "enc:" value or a token
    // gives 40. An unknown apiKey gives 44, and mixing apiKey with u, or p with t and s, gives 43.
    for (const auto& c : cases) {
        std::string query = c.query;
        const size_t token = query.find("TOKEN");
        // TOKEN becomes the MD5 of password plus salt, "secret" then "salt", as a client would
        // compute it. The server still refuses it with 40.
        if (token != std::string::npos) query.replace(token, 5, md5Hex(std::string("secretsalt")));
        // Each from its own address, so the failures do not add up to a block.
        const HttpReply reply = get("/rest/ping?" + query, "", "127.0.0." + std::to_string(100 + (&c - cases)));
        EXPECT_EQ(reply.status, 200) << c.query;
        EXPECT_EQ(errorCode(reply.body), c.code) << c.query << "\n" << reply.body;
    }
}

TEST_F(Subsonic, ABlockedAddressIsRefusedEvenWithTheRightPassword) {
    const std::string from = "127.0.0.9";
    for (int i = 0; i < 5; ++i) get("/rest/ping?u=alice&p=guess" + std::to_string(i) + "&v=1.16.1&c=x&f=json", "", from);
    const HttpReply blocked = get("/rest/ping?u=alice&p=secret&v=1.16.1&c=x&f=json", "", from);
    // A refusal still comes with HTTP status 200; only the body carries the error.
    EXPECT_EQ(blocked.status, 200);
    EXPECT_EQ(errorCode(blocked.body), "40") << blocked.body;
    EXPECT_NE(get("/rest/ping?u=alice&p=secret&v=1.16.1&c=x&f=json", "", "127.0.0.10").body.find(ok()), std::string::npos);
}

TEST_F(Subsonic, AppPasswordsAndApiKeysLogOnUntilRevoked) {
    User alice;
    ASSERT_TRUE(UserManager::instance()->findUserByName("alice", &alice));
    ClientSecrets& secrets = *ClientSecrets::instance();
    std::string password, key;
    ClientSecrets::Entry phone, script;
    // create hands back the secret itself in password or key, and an entry whose id revoke takes
    // later.
    ASSERT_TRUE(secrets.create(alice, ClientSecrets::Kind::kAppPassword, "Phone", password, phone));
    ASSERT_TRUE(secrets.create(alice, ClientSecrets::Kind::kApiKey, "Script", key, script));

    // Stored sealed, under a key only the server's user may read.
    struct stat info;
    // The key file must be readable and writable only by its owner, so the mode must be exactly
    // 0600.
    ASSERT_EQ(::stat((server_->home_.path() + "/" + ClientSecrets::kKeyFile).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    {
        ScopedConnection connection("server", ConnectionMode::kShared);
        // No stored row, read as text, contains the app password, so the secret is not kept in the
        // clear.
        EXPECT_EQ(connection->executeInt64("SELECT count(*) FROM [clientSecrets] WHERE CAST(sealed AS TEXT) LIKE '%" +
                                           password + "%'"), 0);
    }

    // A token made from the app password and the salt "pepper" succeeds. The app password is also
    // accepted as p, and the API key alone is accepted too.
    const std::string tokenQuery =
        "/rest/ping?u=alice&t=" + md5Hex(password + "pepper") + "&s=pepper&v=1.16.1&c=x&f=json";
    const std::string keyQuery = "/rest/ping?apiKey=" + key + "&v=1.16.1&c=x&f=json";
    EXPECT_NE(get(tokenQuery).body.find(ok()), std::string::npos);
    EXPECT_NE(get("/rest/ping?u=alice&p=" + password + "&v=1.16.1&c=x&f=json").body.find(ok()), std::string::npos);
    EXPECT_NE(get(keyQuery).body.find(ok()), std::string::npos);
    ASSERT_EQ(secrets.list(alice).size(), 2u);

    // Revoked: refused at once, though the checks just passed were remembered.
    ASSERT_TRUE(secrets.revoke(alice, phone.id));
    ASSERT_TRUE(secrets.revoke(alice, script.id));
    // After revocation the same token gets 40 and the key gets 44. Fresh addresses keep these
    // refusals away from the block count on the shared address.
    EXPECT_EQ(errorCode(get(tokenQuery, "", "127.0.0.20").body), "40");
    EXPECT_EQ(errorCode(get(keyQuery, "", "127.0.0.21").body), "44");
    EXPECT_TRUE(secrets.list(alice).empty());
}

TEST_F(Subsonic, EveryMethodKeepsToTheUsersShareRules) {
    const std::string first = trackId("First");
    ASSERT_FALSE(first.empty());
    // The album id comes from the song, so the refusals below use ids that do exist.
    const std::string album = find(call("getSong", "id=" + first), "\"albumId\":\"(al-\\d+)\"");
    ASSERT_FALSE(album.empty());

    // carol may use no share: nothing shows, and ids of it are not found.
    EXPECT_EQ(call("getMusicFolders", "", "carol").find("\"musicFolder\":[]"), call("getMusicFolders", "", "carol").find("\"musicFolder\""));
    EXPECT_NE(call("getMusicFolders", "", "carol").find("\"musicFolder\":[]"), std::string::npos);
    EXPECT_EQ(call("getIndexes", "", "carol").find("\"artist\""), std::string::npos);
    EXPECT_EQ(call("search3", "query=", "carol").find("\"id\""), std::string::npos);
    EXPECT_EQ(call("getAlbumList2", "type=newest", "carol").find("\"id\""), std::string::npos);
    // Every id-based method answers code 70 for carol, the same as for an id that does not exist.
    for (const std::string& asked : {"getSong?id=" + first, "getAlbum?id=" + album, "stream?id=" + first,
                                     "getCoverArt?id=" + album, "getLyricsBySongId?id=" + first}) {
        // Each entry is "method?query", split at the first "?".
        const std::string method = asked.substr(0, asked.find('?'));
        EXPECT_EQ(errorCode(call(method, asked.substr(asked.find('?') + 1), "carol")), "70") << asked;
    }
    // Browse only: sees, but gets nothing sent.
    EXPECT_NE(call("getSong", "id=" + first, "bob").find(ok()), std::string::npos);
    // bob's browser flag lets getSong succeed, but stream and download are refused with 50.
    EXPECT_EQ(errorCode(call("stream", "id=" + first, "bob")), "50");
    EXPECT_EQ(errorCode(call("download", "id=" + first, "bob")), "50");
    // A quota of 1000 bytes a day has no room for the file.
    EXPECT_EQ(errorCode(call("stream", "id=" + first, "frank")), "50");
    // Scanning is for administrators.
    EXPECT_EQ(errorCode(call("getScanStatus")), "50");
    EXPECT_NE(call("getScanStatus", "", "dave").find("\"scanStatus\":{\"scanning\":"), std::string::npos);
}

TEST_F(Subsonic, StreamsRangesThroughTheShareLinksSendingCode) {
    const std::string first = trackId("First");
    const std::string file = readFile(server_->media_ + "/Artist A/Album X/01 First.mp3");
    // Range 0-9 asks for the first ten bytes, so the answer is 206 with file.substr(0, 10).
    const HttpReply part = get("/rest/stream?u=alice&p=secret&v=1.16.1&c=x&id=" + first, "Range: bytes=0-9\r\n");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-type"), "audio/mpeg");
    EXPECT_EQ(part.body, file.substr(0, 10));
    const HttpReply whole = get("/rest/download.view?u=alice&p=secret&v=1.16.1&c=x&id=" + first);
    EXPECT_EQ(whole.status, 200);
    // EXPECT_TRUE on == keeps a binary body out of the failure output.
    EXPECT_TRUE(whole.body == file);

    // A format and a bit rate the app asks for are transcoded; one the encoder does not make is
    // sent as it is.
    const HttpReply opus = get("/rest/stream?u=alice&p=secret&v=1.16.1&c=x&format=opus&maxBitRate=64&id=" + first);
    EXPECT_EQ(opus.status, 200);
    EXPECT_EQ(opus.header("content-type"), "audio/ogg");
    EXPECT_EQ(opus.body.substr(0, 4), "OggS");
    const HttpReply flac = get("/rest/stream?u=alice&p=secret&v=1.16.1&c=x&format=flac&id=" + first);
    EXPECT_EQ(flac.header("content-type"), "audio/mpeg");
    EXPECT_TRUE(flac.body == file);

    // The stream marked the session's last played file, as a share link does.
    bool marked = false;
    // Looks through the live sessions for alice's session and requires a non-empty last-played
    // value on it.
    for (const auto& session : HttpServer::instance()->getSessionManager().getSessions()) {
        std::string hash;
        if (session->getUserGuid() == kAliceGuid && session->getAttribute(ShareHandler::kLastPlayedAttribute, hash))
            marked = !hash.empty();
    }
    EXPECT_TRUE(marked);
}

TEST_F(Subsonic, BrowsesFoldersTagsListsAndSearch) {
    const std::string indexes = call("getIndexes");
    // Folder ids have the form "fo-N-N", and "Artist A" must be the first artist listed.
    const std::string folder = find(indexes, "\"artist\":\\[\\{\"id\":\"(fo-\\d+-\\d+)\",\"name\":\"Artist A\"");
    ASSERT_FALSE(folder.empty()) << indexes;
    EXPECT_NE(indexes.find("\"child\":[{\"id\":\"tr-"), std::string::npos) << "the loose file at the top";
    const std::string directory = call("getMusicDirectory", "id=" + folder);
    // The artist folder's first child is the album folder, whose listing holds the songs and names
    // the artist folder as parent.
    const std::string albumFolder = find(directory, "\"child\":\\[\\{\"id\":\"(fo-\\d+-\\d+)\"");
    ASSERT_FALSE(albumFolder.empty()) << directory;
    const std::string songs = call("getMusicDirectory", "id=" + albumFolder);
    EXPECT_NE(songs.find("\"title\":\"First Light\""), std::string::npos) << songs;
    EXPECT_NE(songs.find("\"parent\":\"" + folder + "\""), std::string::npos) << songs;

    const std::string artists = call("getArtists");
    // Tag-based ids use "ar-" for artists and "al-" for albums, unlike the folder ids above.
    const std::string artist = find(artists, "\"id\":\"(ar-\\d+)\",\"name\":\"Artist A\"");
    ASSERT_FALSE(artist.empty()) << artists;
    const std::string album = find(call("getArtist", "id=" + artist), "\"album\":\\[\\{\"id\":\"(al-\\d+)\"");
    ASSERT_FALSE(album.empty());
    const std::string albumBody = call("getAlbum", "id=" + album);
    EXPECT_NE(albumBody.find("\"songCount\":2"), std::string::npos) << albumBody;
    // Songs are ordered by track number, so First Light (track 1) comes before Second Wind (track
    // 2).
    EXPECT_LT(albumBody.find("First Light"), albumBody.find("Second Wind"));

    for (const char* type : {"newest", "alphabeticalByName", "alphabeticalByArtist", "random", "byGenre&genre=Rock",
                             "byYear&fromYear=2000&toYear=2002"}) {
        EXPECT_NE(call("getAlbumList2", std::string("type=") + type).find("\"id\":\"" + album + "\""), std::string::npos) << type;
        EXPECT_NE(call("getAlbumList", std::string("type=") + type).find("\"id\":\"" + album + "\""), std::string::npos) << type;
    }
    EXPECT_EQ(call("getAlbumList2", "type=byYear&fromYear=1990&toYear=1995").find("\"id\""), std::string::npos);
    // The loose track has no genre, so Rock counts two songs in one album.
    EXPECT_NE(call("getGenres").find("{\"songCount\":2,\"albumCount\":1,\"value\":\"Rock\"}"), std::string::npos);
    EXPECT_NE(call("getSongsByGenre", "genre=Rock").find("Second Wind"), std::string::npos);
    EXPECT_NE(call("getRandomSongs", "size=5").find("\"song\":[{"), std::string::npos);

    // An empty query lists everything, paged.
    const std::string all = call("search3", "query=&songCount=2&songOffset=0");
    const std::string rest = call("search3", "query=&songCount=2&songOffset=2");
    EXPECT_EQ(std::regex_search(all, std::regex("tr-\\d+\"[^}]*tr-")), false);
    int songsSeen = 0;
    const std::regex song("\"isDir\":false");
    for (const std::string& body : {all, rest})
        songsSeen += static_cast<int>(std::distance(std::sregex_iterator(body.begin(), body.end(), song), std::sregex_iterator()));
    EXPECT_EQ(songsSeen, 3);
    EXPECT_NE(call("search2", "query=Second").find("\"title\":\"Second Wind\""), std::string::npos);

    // The picture embedded in the tags: as stored, or at a size; the lyrics in lines.
    const HttpReply stored = get("/rest/getCoverArt?u=alice&p=secret&v=1.16.1&c=x&id=" + album);
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(stored.header("content-type"), "image/png");
    EXPECT_EQ(stored.body, smallPng().data);
    const HttpReply sized = get("/rest/getCoverArt?u=alice&p=secret&v=1.16.1&c=x&size=64&id=" + album);
    EXPECT_EQ(sized.status, 200);
    EXPECT_EQ(sized.header("content-type").rfind("image/", 0), 0u);
    EXPECT_FALSE(sized.body.empty());
    // The scaled copy gets its own ETag, so a cache cannot confuse it with the stored picture.
    EXPECT_NE(sized.header("etag"), stored.header("etag"));
    // Asked again, the copy comes from the picture cache by its sources: nothing is scaled (or read) again.
    const uint64_t made = Thumbnailer::instance().made(), served = Thumbnailer::instance().served();
    const HttpReply sizedAgain = get("/rest/getCoverArt?u=alice&p=secret&v=1.16.1&c=x&size=64&id=" + album);
    EXPECT_EQ(sizedAgain.body, sized.body);
    EXPECT_EQ(sizedAgain.header("etag"), sized.header("etag"));
    EXPECT_EQ(Thumbnailer::instance().made(), made);
    EXPECT_EQ(Thumbnailer::instance().served(), served + 1);
    // Sending back the stored picture's ETag gets 304 with no body.
    const HttpReply again = get("/rest/getCoverArt?u=alice&p=secret&v=1.16.1&c=x&id=" + album,
                                "If-None-Match: " + stored.header("etag") + "\r\n");
    EXPECT_EQ(again.status, 304);
    EXPECT_NE(call("getLyricsBySongId", "id=" + trackId("First")).find("\"line\":[{\"value\":\"Line one\"},{\"value\":\"Line two\"}]"),
              std::string::npos);
}

TEST_F(Subsonic, PlaylistsStarsRatingsAndPlaysArePerUser) {
    const std::string first = trackId("First"), second = trackId("Second"), loose = trackId("Loose");
    std::string body = call("createPlaylist", "name=Road&songId=" + first + "&songId=" + second);
    const std::string playlist = find(body, "\"playlist\":\\{\"id\":\"(pl-\\d+)\"");
    ASSERT_FALSE(playlist.empty()) << body;
    // Removing index 0 drops First Light, adding Loose End appends it, and the name becomes Trip.
    // The list is then Second Wind followed by Loose End.
    EXPECT_NE(call("updatePlaylist", "playlistId=" + playlist + "&songIndexToRemove=0&songIdToAdd=" + loose + "&name=Trip")
                  .find(ok()), std::string::npos);
    body = call("getPlaylist", "id=" + playlist);
    EXPECT_NE(body.find("\"name\":\"Trip\""), std::string::npos);
    EXPECT_LT(body.find("Second Wind"), body.find("Loose End"));
    EXPECT_EQ(body.find("First Light"), std::string::npos);
    // The list of playlists counts as the playlist itself does.
    const std::string duration = find(body, "\"duration\":(\\d+)");
    EXPECT_NE(duration, "0") << body;
    const std::string listed = call("getPlaylists");
    EXPECT_NE(listed.find("\"songCount\":2,\"duration\":" + duration + ","), std::string::npos) << listed;
    // Reordered as apps do it: the whole list anew.
    call("createPlaylist", "playlistId=" + playlist + "&songId=" + loose + "&songId=" + first);
    body = call("getPlaylist", "id=" + playlist);
    EXPECT_LT(body.find("Loose End"), body.find("First Light")) << body;
    // Another user's private playlist does not exist for dave.
    EXPECT_EQ(errorCode(call("getPlaylist", "id=" + playlist, "dave")), "70");
    EXPECT_EQ(errorCode(call("deletePlaylist", "id=" + playlist, "dave")), "70");
    EXPECT_NE(call("deletePlaylist", "id=" + playlist).find(ok()), std::string::npos);
    // After the owner deletes it, the playlist is not found even for the owner.
    EXPECT_EQ(errorCode(call("getPlaylist", "id=" + playlist)), "70");

    EXPECT_NE(call("star", "id=" + first).find(ok()), std::string::npos);
    EXPECT_NE(call("getStarred2").find("\"title\":\"First Light\""), std::string::npos);
    // Stars are per user: dave's starred list lacks the track, while alice's getSong carries a
    // starred time.
    EXPECT_EQ(call("getStarred2", "", "dave").find("First Light"), std::string::npos);
    EXPECT_NE(call("getSong", "id=" + first).find("\"starred\":\""), std::string::npos);
    call("unstar", "id=" + first);
    EXPECT_EQ(call("getStarred").find("First Light"), std::string::npos);
    call("setRating", "id=" + first + "&rating=4");
    EXPECT_NE(call("getSong", "id=" + first).find("\"userRating\":4"), std::string::npos);
    // A rating of 9 is refused with code 0.
    EXPECT_EQ(errorCode(call("setRating", "id=" + first + "&rating=9")), "0");

    // submission=false only marks now-playing, which dave can see. submission=true counts the
    // play, giving playCount 1, a played time, and alice's recent and frequent lists.
    call("scrobble", "id=" + second + "&submission=false");
    EXPECT_NE(call("getNowPlaying", "", "dave").find("\"username\":\"alice\""), std::string::npos);
    call("scrobble", "id=" + second + "&submission=true");
    body = call("getSong", "id=" + second);
    EXPECT_NE(body.find("\"playCount\":1"), std::string::npos) << body;
    EXPECT_NE(body.find("\"played\":\""), std::string::npos);
    EXPECT_NE(call("getAlbumList2", "type=recent").find("\"name\":\"Album X\""), std::string::npos);
    EXPECT_NE(call("getAlbumList2", "type=frequent").find("\"name\":\"Album X\""), std::string::npos);
    EXPECT_EQ(call("getAlbumList2", "type=frequent", "dave").find("\"name\":\"Album X\""), std::string::npos);
}

TEST_F(Subsonic, AnIndependentClientWalksTheApiAndEveryAnswerMatchesTheSchema) {
    // The build defines where the API description lies; the test stops at once if it is missing.
    const std::string openapi = ZUNA_OPENAPI;
    ASSERT_TRUE(boost::filesystem::exists(openapi + "/openapi.json")) << "the API description is missing: " << openapi;
    User alice;
    ASSERT_TRUE(UserManager::instance()->findUserByName("alice", &alice));
    std::string password, key;
    ClientSecrets::Entry entry;
    ASSERT_TRUE(ClientSecrets::instance()->create(alice, ClientSecrets::Kind::kAppPassword, "Walk", password, entry));
    ASSERT_TRUE(ClientSecrets::instance()->create(alice, ClientSecrets::Kind::kApiKey, "Walk", key, entry));

    // The pinned package, installed once per build from the registry.
    const std::string work = ZUNA_CLIENT_WORK;
    const std::string source = ZUNA_CLIENT_SOURCE;
    // Copies the package files into the work folder and runs npm ci only when the package is not
    // yet installed. Repeated runs reuse the install, with up to 240 s allowed.
    const ProgramResult install = runProgram(
        {"-c", "mkdir -p '" + work + "' && cp '" + source + "'/package.json '" + source + "'/package-lock.json '" + source +
                   "'/walk.mjs '" + work + "'/ && cd '" + work +
                   "' && { [ -f node_modules/subsonic-api/package.json ] || npm ci --no-audit --no-fund --loglevel=error; }"},
        "", 240, "/bin/sh");
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;

    // The walk gets the server's URL, the user, the app password, the key and a file for its
    // answers, which the validator then checks against the API description.
    const std::string answers = server_->home_.path() + "/answers.json";
    const ProgramResult walk = runProgram({"-c", "cd '" + work + "' && node walk.mjs http://127.0.0.1:" +
                                                     std::to_string(server_->port()) + "/ alice '" + password + "' '" + key +
                                                     "' '" + answers + "'"},
                                          "", 120, "/bin/sh");
    EXPECT_EQ(walk.exitCode, 0) << walk.out << walk.err;
    const ProgramResult check =
        runProgram({"-c", "python3 '" + source + "/validate.py' '" + answers + "' '" + openapi + "'"}, "", 120, "/bin/sh");
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace

TEST_F(Subsonic, AStarAndAPlaylistPlaceFollowATrackMovedOnDisk) {
    const std::string loose = trackId("Loose");
    ASSERT_FALSE(loose.empty());
    call("star", "id=" + loose);
    const std::string playlist = find(call("createPlaylist", "name=Moves&songId=" + loose), "\"playlist\":\\{\"id\":\"(pl-\\d+)\"");
    // Renames within the share, then polls getSong up to 300 times at 100 ms. It looks for the new
    // relative path, without its leading "/", closed by a quote.
    const auto movedTo = [&](const std::string& from, const std::string& to) {
        boost::filesystem::rename(server_->media_ + from, server_->media_ + to);
        // The share is watched: the move reaches the library within seconds, as the same track.
        for (int i = 0; i < 300; ++i) {
            if (call("getSong", "id=" + loose).find(to.substr(1) + "\"") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    boost::filesystem::create_directories(server_->media_ + "/Moved");
    ASSERT_TRUE(movedTo("/Loose.mp3", "/Moved/Loose.mp3"));
    // After the move the same id is still starred and still in the playlist.
    EXPECT_NE(call("getStarred2").find("\"id\":\"" + loose + "\""), std::string::npos);
    EXPECT_NE(call("getPlaylist", "id=" + playlist).find("\"id\":\"" + loose + "\""), std::string::npos);
    // Moving back and then undoing the star and the playlist restore the shared server for the
    // other tests.
    EXPECT_TRUE(movedTo("/Moved/Loose.mp3", "/Loose.mp3"));
    call("unstar", "id=" + loose);
    call("deletePlaylist", "id=" + playlist);
}
