// The shipped browser interface's server side: the default site of dist/ (form log-on, its pages
// under /api/) over a home with real tagged MP3 files, requested over loopback as several users
// from several addresses.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "Mp3Fixture.h"
#include "PictureFixture.h"
#include "ServerFixture.h"
#include "core/Home.h"
#include "http/HttpServer.h"
#include "http/Session.h"
#include "imaging/ImageCodec.h"
#include "imaging/Thumbnailer.h"
#include "media/ShareManager.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Json = boost::property_tree::ptree;

// A fourth user whom no share's permission lists, so dave can log on but sees and streams nothing.
const char* const kDaveGuid = "00000000-0000-1000-8000-00000000000d";
// The markup title and artist sit in the tags of markup.mp3, so that the JSON answers can be
// checked to carry them as text.
const char* const kMarkupTitle = "<script>alert(1)</script>";
// Beginning with a double quote, this artist sorts ahead of every letter, lands under the "#"
// letter, and lets the test see that the quote is escaped inside the JSON string.
const char* const kMarkupArtist = "\"><img src=x onerror=alert(2)>";

std::string permission(const std::string& userGuid, const std::string& address = "") {
    return "<permission><userGuid>" + userGuid + "</userGuid><groupGuid></groupGuid><remoteAddress>" + address +
           "</remoteAddress><allowed>true</allowed></permission>";
}

std::string shareXml(const std::string& guid, const std::string& name, const std::string& path,
                     const std::string& permissions) {
    // lastIndexedTime starts at 0, so waitUntilIndexed can tell when the indexer has run over the
    // share.
    return "<share><guid>" + guid + "</guid><dbId>0</dbId><name>" + name + "</name><path>" + path +
           "</path><autoIndex>false</autoIndex><autoIndexInterval>60</autoIndexInterval>"
           "<lastIndexedTime>0</lastIndexedTime><permissions>" + permissions + "</permissions></share>";
}

// The year and genre defaults, 1999 and Rock, are where the 1999 entry of the years list and the
// Rock genre come from for tracks given no year or genre.
Mp3Tags tags(const std::string& title, const std::string& artist, const std::string& album, unsigned track,
             unsigned year = 1999, const std::string& genre = "Rock") {
    Mp3Tags tags;
    tags.title = title;
    tags.artist = artist;
    tags.album = album;
    tags.track = track;
    tags.year = year;
    tags.genre = genre;
    return tags;
}

// These exact bytes are used both as every embedded picture and as the cover file, so a picture
// answer can be compared with them byte for byte.
const std::vector<char> kJpeg = {'\xFF', '\xD8', '\xFF', '\xE0', 'J', 'F', 'I', 'F', '\0', '\x01', '\xFF', '\xD9'};

// On bad JSON, records a failure and returns an empty tree; the later lookups with defaults then
// show the mismatch instead of throwing.
Json parse(const HttpReply& reply) {
    Json tree;
    std::istringstream in(reply.body);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not JSON (" << error.what() << "): " << reply.body;
    }
    return tree;
}

// The values of `field` of each element of the array `path` (the elements themselves for "").
std::vector<std::string> column(const Json& tree, const std::string& path, const std::string& field) {
    // A missing array gives an empty vector, and a missing field gives "?". An empty field reads
    // each element's own value, as used for the plain string array "letters".
    std::vector<std::string> values;
    if (const auto array = tree.get_child_optional(path))
        for (const auto& element : *array)
            values.push_back(field.empty() ? element.second.data() : element.second.get<std::string>(field, "?"));
    return values;
}

class InterfacePages : public ServerFixture {
protected:
    // The test home gets the shipped webroot and the shipped site configuration, so the tests run
    // the interface's own pages.
    void SetUp() override {
        const std::string dist = Home::distDirectory("");
        fs::copy(dist + "/webroot", home_.path() + "/webroot", fs::copy_options::recursive);
        writeHomeFile("conf/sites.xml", readFile(dist + "/conf/sites.xml"));
        writeHomeFile("site.xml", readFile(dist + "/site.xml"));
        // A page of the test's own on the shipped site, for the host methods the pages use.
        writeHomeFile("webroot/probe.zuna", "<? eval(request.getParameter('js')); ?>");

        // alice is an administrator. bob has a quota of 100000000 bytes with period 2, which
        // /api/me.zuna reports as "week", and a bandwidth of 500, reported as 500 kbps. carol is
        // marked browser, which /api/me.zuna reports as browseOnly. dave has nothing extra.
        writeUsers(userXml(kAliceGuid, "alice", "secret", "<admin>true</admin>") +
                   userXml(kBobGuid, "bob", "secret",
                           "<maxDownloadBytes>100000000</maxDownloadBytes><maxDownloadEnabled>true</maxDownloadEnabled>"
                           "<maxDownloadPeriod>2</maxDownloadPeriod><maxBandwidth>500</maxBandwidth>"
                           "<maxBandwidthEnabled>true</maxBandwidthEnabled>") +
                   userXml(kCarolGuid, "carol", "secret", "<browser>true</browser>") +
                   userXml(kDaveGuid, "dave", "secret"));

        const std::string media = home_.path() + "/media";
        for (const char* folder : {"music/Band/Live", "music/Band/Demo", "music/abba", "music/Loose", "music/Big",
                                   "private", "lan"})
            fs::create_directories(media + "/" + folder);
        // Music: an album with its tracks' numbers out of name order and a picture on one track,
        // an untagged file, a track with markup in its tags, a folder with a cover file, a folder
        // of 2,000 files.
        Mp3Tags third = tags("Third", "Band", "Live", 3, 2001);
        // The tracks are named a, b and c but numbered 3, 1 and 2, so a folder lists Third, First,
        // Second by file name while the track list gives First, Second, Third by number.
        third.pictures.push_back({"image/jpeg", kJpeg});
        writeMp3(media + "/music/Band/Live/a.mp3", 2, &third);
        Mp3Tags first = tags("First", "Band", "Live", 1, 2001);
        writeMp3(media + "/music/Band/Live/b.mp3", 2, &first);
        // The percent sign in the title lets the search check that "%" matches itself and nothing
        // else.
        Mp3Tags second = tags("Second 100%", "Band", "Live", 2, 2001);
        writeMp3(media + "/music/Band/Live/c.mp3", 2, &second);
        Mp3Tags early = tags("Early", "Band", "Demo", 1, 1990, "Jazz");
        writeMp3(media + "/music/Band/Demo/early.mp3", 2, &early);
        Mp3Tags other = tags("Zeta song", "abba", "Arrival", 1, 1976, "Pop");
        // A tag that claims its picture is a page: it must still go out as a picture.
        other.pictures.push_back({"text/html", kJpeg});
        writeMp3(media + "/music/abba/zeta.mp3", 2, &other);
        // The UTF-8 bytes are written raw; the queries later send the same bytes percent-encoded
        // one by one.
        Mp3Tags cafe = tags("Caf\xC3\xA9 song", "Caf\xC3\xA9", "D\xC3\xA9j\xC3\xA0", 1);
        writeMp3(media + "/music/abba/cafe.mp3", 2, &cafe);
        // An empty artist is still found through album=Solo&artist= with an empty value.
        Mp3Tags solo = tags("Solo track", "", "Solo", 1);  // an album without an artist
        writeMp3(media + "/music/abba/solo.mp3", 2, &solo);
        Mp3Tags markup = tags(kMarkupTitle, kMarkupArtist, "Markup", 1);
        writeMp3(media + "/music/markup.mp3", 2, &markup);
        // With no tags, the title falls back to the file name without its extension: "untagged
        // song".
        writeMp3(media + "/music/Loose/untagged song.mp3", 2);
        // The cover file gives the Loose folder its picture, and the untagged track inherits it.
        // It also appears in the listing as the item "cover".
        writeFile(media + "/music/Loose/cover.jpg", std::string(kJpeg.begin(), kJpeg.end()));
        // The names run file-0000.txt to file-1999.txt, and the four-digit padding makes name
        // order equal number order. Together with the 10 other files, the Music share holds 2,010
        // files.
        for (int i = 0; i < 2000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/music/Big/file-%04d.txt", i);
            writeFile(media + name, "x");
        }
        Mp3Tags secret = tags("Secret", "Hidden Artist", "Private Album", 1);
        writeMp3(media + "/private/secret.mp3", 2, &secret);
        Mp3Tags local = tags("Local only", "Lan Band", "Lan Album", 1);
        writeMp3(media + "/lan/local.mp3", 2, &local);

        // Music for everybody but dave; Private for alice; Lan for everybody but dave, from 127.0.0.1.
        const std::string people = permission(kAliceGuid) + permission(kBobGuid) + permission(kCarolGuid);
        // Shares are listed in this order, Music, Private, Lan, which is the order the home page
        // is expected to return.
        writeHomeFile("conf/shares.xml",
                      "<shares>" + shareXml("11111111-0000-1000-8000-000000000001", "Music", media + "/music", people) +
                          shareXml("11111111-0000-1000-8000-000000000002", "Private", media + "/private",
                                   permission(kAliceGuid)) +
                          shareXml("11111111-0000-1000-8000-000000000003", "Lan", media + "/lan",
                                   permission(kAliceGuid, "127.0.0.1") + permission(kBobGuid, "127.0.0.1")) +
                          "</shares>");
        Settings settings;
        // Pages ending in .zuna run as scripts, and paths under /share/ are served by the share
        // handler, which is where every track's "stream" URL points.
        settings.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>"
            "<requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>";
        // An override hook: the subclass without tags returns its indexer setting here.
        settings.moreSettings = moreSettings();
        startServer(settings);
        // An ASSERT in SetUp ends the test if the three shares are not indexed in time.
        ASSERT_TRUE(waitUntilIndexed());
    }

    virtual std::string moreSettings() const { return ""; }

    static bool waitUntilIndexed() {
        // Waits for at most 1500 × 20 ms. It needs exactly three shares, each with a nonzero
        // lastIndexedTime.
        for (int i = 0; i < 1500; ++i) {
            const std::vector<Share> shares = ShareManager::instance()->getShares();
            bool indexed = shares.size() == 3;
            for (const Share& share : shares) indexed = indexed && share.lastIndexedTime() != 0;
            if (indexed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Logs on through the form; returns the "Cookie:" header line of the new session.
    std::string logOn(const std::string& name, const std::string& address = "127.0.0.1") {
        // The address is the one the server sees the request come from, which is how the share
        // rules with an address are tested.
        const HttpReply reply = post("/auth/", "auth_username=" + name + "&auth_password=secret",
                                     "Content-Type: application/x-www-form-urlencoded\r\n", address);
        // regex_match must cover the whole header value, so ".*" takes the attributes after the
        // guid. On a mismatch, the group is empty and the returned cookie carries an empty guid.
        static const std::regex cookie("sessionguid=([0-9a-f-]{36});.*");
        std::smatch match;
        const std::string value = reply.header("set-cookie");
        EXPECT_TRUE(std::regex_match(value, match, cookie)) << name << ": " << reply.status;
        return "Cookie: sessionguid=" + match[1].str() + "\r\n";
    }

    Json json(const std::string& uri, const std::string& cookie, const std::string& address = "127.0.0.1",
              int status = 200) {
        // Status and content type are checked for error answers too, so every JSON refusal must
        // still be sent as application/json;charset=utf-8.
        const HttpReply reply = get(uri, cookie, address);
        EXPECT_EQ(status, reply.status) << uri << ": " << reply.body;
        EXPECT_EQ("application/json;charset=utf-8", reply.header("content-type")) << uri;
        return parse(reply);
    }

    std::string tokenOf(const std::string& cookie, const std::string& address = "127.0.0.1") {
        // Gives "" when the answer has no token.
        return json("/api/me.zuna", cookie, address).get<std::string>("token", "");
    }

    HttpReply postForm(const std::string& uri, const std::string& body, const std::string& cookie,
                       const std::string& address = "127.0.0.1") {
        // The cookie argument must be empty or end with "\r\n", as logOn's lines do, because the
        // Content-Type line is appended right after it.
        return post(uri, body, cookie + "Content-Type: application/x-www-form-urlencoded\r\n", address);
    }

    // The id and share of the first track titled `title` the user can find.
    std::pair<std::string, std::string> trackOf(const std::string& title, const std::string& cookie) {
        std::string query = title;
        // Only spaces are encoded, and each pass searches again from the start, because a replaced
        // space no longer matches. "untagged song" becomes "untagged%20song".
        for (size_t at = query.find(' '); at != std::string::npos; at = query.find(' ')) query.replace(at, 1, "%20");
        // Only the first match by exact title counts; on none, a failure is recorded and two empty
        // strings are returned.
        const Json found = json("/api/search.zuna?q=" + query, cookie);
        for (const auto& track : found.get_child("tracks"))
            if (track.second.get<std::string>("title") == title)
                return {track.second.get<std::string>("id"), track.second.get<std::string>("share")};
        ADD_FAILURE() << "no track " << title;
        return {};
    }

    std::string shareId(const std::string& name, const std::string& cookie) {
        const Json home = json("/api/home.zuna", cookie);
        for (const auto& share : home.get_child("shares"))
            if (share.second.get<std::string>("name") == name) return share.second.get<std::string>("id");
        ADD_FAILURE() << "no share " << name;
        return "";
    }

    std::string folderId(const std::string& share, const std::string& parent, const std::string& name,
                         const std::string& cookie) {
        // The parent "0" is a share's top folder. Only the first page of items is searched, which
        // is enough for the folders these tests look up.
        const Json folder = json("/api/folder.zuna?share=" + share + "&id=" + parent, cookie);
        for (const auto& item : folder.get_child("items"))
            if (item.second.get<std::string>("name") == name) return item.second.get<std::string>("id");
        ADD_FAILURE() << "no folder " << name;
        return "";
    }
};

TEST_F(InterfacePages, LogOnPageKeepsTheTargetAndShowsTheFailure) {
    // Without a session: the page for "/" carries no target, an endpoint gets 401 JSON at the form.
    HttpReply reply = get("/");
    EXPECT_EQ(302, reply.status);
    EXPECT_EQ("/logon.zuna", reply.header("location"));
    reply = get("/api/home.zuna");
    EXPECT_EQ(302, reply.status);
    EXPECT_EQ("/logon.zuna?target=/api/home.zuna", reply.header("location"));
    // Following that redirect for an endpoint gives a 401 JSON answer instead of the form page.
    reply = get(reply.header("location"));
    EXPECT_EQ(401, reply.status);
    EXPECT_EQ("logged-out", parse(reply).get<std::string>("error", ""));

    // The form keeps a target (escaped where it lands) and posts it back.
    reply = get("/logon.zuna?target=/%23/album/%22%3E%3Cscript%3E");
    EXPECT_EQ(200, reply.status);
    EXPECT_NE(std::string::npos, reply.body.find("action=\"/auth/\""));
    EXPECT_NE(std::string::npos,
              reply.body.find("name=\"auth_target\" value=\"/#/album/&quot;&gt;&lt;script&gt;\""));
    // Without the error flag, the page shows no error text.
    EXPECT_EQ(std::string::npos, reply.body.find("wrong"));

    // A wrong password comes back to the form with the error and the target.
    reply = post("/auth/", "auth_username=alice&auth_password=nope&auth_target=/%23/artists",
                 "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(302, reply.status);
    // The failure keeps the target still percent-encoded and adds the bare "error" flag.
    EXPECT_EQ("/logon.zuna?error&target=/%23/artists", reply.header("location"));
    reply = get(reply.header("location"));
    EXPECT_NE(std::string::npos, reply.body.find("The user name or password is wrong."));
    EXPECT_NE(std::string::npos, reply.body.find("value=\"/#/artists\""));

    // The right one goes to the target with a session.
    reply = post("/auth/", "auth_username=alice&auth_password=secret&auth_target=/%23/artists",
                 "Content-Type: application/x-www-form-urlencoded\r\n");
    EXPECT_EQ(302, reply.status);
    // Success redirects to the decoded target and sets the session cookie.
    EXPECT_EQ("/#/artists", reply.header("location"));
    EXPECT_NE(std::string::npos, reply.header("set-cookie").find("sessionguid="));
}

TEST_F(InterfacePages, EveryKindOfResponseCarriesTheSecurityHeaders) {
    const std::string alice = logOn("alice");
    const struct {
        std::string uri;
        std::string cookie;
        int status;
    } cases[] = {
        {"/logon.zuna", "", 200},        {"/_public/logon.css", "", 200}, {"/api/home.zuna", "", 302},
        {"/api/home.zuna", alice, 200},  {"/index.zuna", alice, 200},     {"/missing.js", alice, 404},
        {"/api/sessions.zuna", alice, 200},
    };
    // The cases cover the form, a public stylesheet, a redirect, a JSON answer, the shell page, a
    // 404 and the administrator list. The policy header must begin with default-src 'self', so
    // find must return 0.
    for (const auto& c : cases) {
        const HttpReply reply = get(c.uri, c.cookie);
        EXPECT_EQ(c.status, reply.status) << c.uri;
        EXPECT_EQ("nosniff", reply.header("x-content-type-options")) << c.uri;
        EXPECT_EQ("same-origin", reply.header("referrer-policy")) << c.uri;
        EXPECT_EQ(0u, reply.header("content-security-policy").find("default-src 'self'")) << c.uri;
    }
    // The shell hands the page the session's token, the same that /api/me.zuna gives.
    const std::string token = tokenOf(alice);
    // The 32-character token is the one embedded in the meta tag of the "/" page.
    EXPECT_EQ(32u, token.size());
    EXPECT_NE(std::string::npos, get("/", alice).body.find("<meta name=\"zuna-token\" content=\"" + token + "\">"));
}

TEST_F(InterfacePages, HomeShowsOnlyTheSharesTheRulesAdmitFromThisAddress) {
    const struct {
        std::string user;
        std::string address;
        std::vector<std::string> shares;
    } cases[] = {
        {"alice", "127.0.0.1", {"Music", "Private", "Lan"}},
        {"bob", "127.0.0.1", {"Music", "Lan"}},
        {"bob", "127.0.0.2", {"Music"}},
        {"dave", "127.0.0.1", {}},
    };
    // Each case logs on afresh from its own address. Even the recent list must hold nothing from a
    // share that user or address is not admitted to.
    for (const auto& c : cases) {
        const Json home = json("/api/home.zuna", logOn(c.user, c.address), c.address);
        EXPECT_EQ(c.shares, column(home, "shares", "name")) << c.user << " " << c.address;
        for (const std::string& artist : column(home, "recent", "artist")) {
            if (c.user != "alice") {
                EXPECT_NE("Hidden Artist", artist) << c.user;
            }
            if (c.address != "127.0.0.1") {
                EXPECT_NE("Lan Band", artist);
            }
        }
        if (c.user == "alice") {
            // Music comes first for alice and holds 2,010 files, and with that many files, recent
            // lists exactly 20 entries.
            EXPECT_EQ("2010", home.get_child("shares").begin()->second.get<std::string>("files"));
            EXPECT_NE("0", home.get_child("shares").begin()->second.get<std::string>("indexed"));
            EXPECT_EQ(20u, column(home, "recent", "id").size());
        }
    }
}

TEST_F(InterfacePages, FoldersListSubFoldersThenFilesWithCrumbsAndPages) {
    const std::string bob = logOn("bob");
    const std::string music = shareId("Music", bob);
    Json top = json("/api/folder.zuna?share=" + music, bob);
    // Folders come before files, and names compare without case, so abba comes before Band.
    EXPECT_EQ((std::vector<std::string>{"abba", "Band", "Big", "Loose", "markup.mp3"}), column(top, "items", "name"));
    EXPECT_EQ((std::vector<std::string>{"folder", "folder", "folder", "folder", "file"}), column(top, "items", "kind"));
    EXPECT_EQ("Music", top.get<std::string>("folder.name"));
    EXPECT_EQ("4", top.get<std::string>("folder.folders"));

    const std::string band = folderId(music, "0", "Band", bob);
    const std::string live = folderId(music, band, "Live", bob);
    Json folder = json("/api/folder.zuna?share=" + music + "&id=" + live, bob);
    // Crumbs run from the share, whose id is "0", down to the folder itself.
    EXPECT_EQ((std::vector<std::string>{"Music", "Band", "Live"}), column(folder, "crumbs", "name"));
    EXPECT_EQ((std::vector<std::string>{"0", band, live}), column(folder, "crumbs", "id"));
    EXPECT_EQ((std::vector<std::string>{"Third", "First", "Second 100%"}), column(folder, "items", "title"));
    EXPECT_EQ("3", folder.get<std::string>("folder.files"));
    EXPECT_EQ("0", folder.get<std::string>("folder.folders"));
    const Json& track = folder.get_child("items").begin()->second;
    EXPECT_EQ("/share/" + track.get<std::string>("hash"), track.get<std::string>("stream"));
    EXPECT_EQ("true", track.get<std::string>("audio"));
    EXPECT_EQ("2001", track.get<std::string>("year"));

    // An untagged file is named by its file name.
    const Json loose = json("/api/folder.zuna?share=" + music + "&id=" + folderId(music, "0", "Loose", bob), bob);
    EXPECT_EQ((std::vector<std::string>{"cover", "untagged song"}), column(loose, "items", "title"));

    // 2,000 files arrive in pages, at most 500 at once, one after the other without a gap.
    const std::string big = folderId(music, "0", "Big", bob);
    // A limit above 500 is cut to 500, and the answer reports the limit actually used.
    Json page = json("/api/folder.zuna?share=" + music + "&id=" + big + "&limit=100000", bob);
    EXPECT_EQ("2000", page.get<std::string>("total"));
    EXPECT_EQ("500", page.get<std::string>("limit"));
    EXPECT_EQ(500u, column(page, "items", "id").size());
    // An offset of 1990 gives the last 10 of the 2,000 names, in order and without a gap.
    page = json("/api/folder.zuna?share=" + music + "&id=" + big + "&offset=1990", bob);
    EXPECT_EQ((std::vector<std::string>{"file-1990.txt", "file-1991.txt", "file-1992.txt", "file-1993.txt",
                                        "file-1994.txt", "file-1995.txt", "file-1996.txt", "file-1997.txt",
                                        "file-1998.txt", "file-1999.txt"}),
              column(page, "items", "name"));
    EXPECT_EQ("false", page.get_child("items").begin()->second.get<std::string>("audio"));

    // A share bob may not use, or a folder of another share, is not found; bad numbers are refused.
    const std::string hidden = shareId("Private", logOn("alice"));
    EXPECT_EQ("not-found", json("/api/folder.zuna?share=" + hidden, bob, "127.0.0.1", 404).get<std::string>("error"));
    const std::string lan = shareId("Lan", bob);
    // A folder id from Music is not found under Lan, and Lan is not found for bob from 127.0.0.2.
    json("/api/folder.zuna?share=" + lan + "&id=" + live, bob, "127.0.0.1", 404);
    json("/api/folder.zuna?share=" + lan, logOn("bob", "127.0.0.2"), "127.0.0.2", 404);
    // A share parameter that is not a plain number is refused with 400, and so is a negative
    // offset.
    EXPECT_EQ("bad-request", json("/api/folder.zuna?share=1%20OR%201=1", bob, "127.0.0.1", 400).get<std::string>("error"));
    json("/api/folder.zuna?share=" + music + "&offset=-1", bob, "127.0.0.1", 400);
}

TEST_F(InterfacePages, TagsLeadFromArtistsToAlbumsToTracksInTrackOrder) {
    const std::string bob = logOn("bob");
    Json artists = json("/api/artists.zuna", bob);
    // bob sees Lan Band because he comes from 127.0.0.1. The markup artist sorts first but falls
    // under "#", which comes after the letters.
    EXPECT_EQ((std::vector<std::string>{kMarkupArtist, "abba", "Band", "Caf\xC3\xA9", "Lan Band"}),
              column(artists, "items", "name"));
    EXPECT_EQ((std::vector<std::string>{"A", "B", "C", "L", "#"}), column(artists, "letters", ""));
    // Index 2 is Band: 2 albums (Demo, Live) and 4 tracks (1 + 3).
    EXPECT_EQ((std::vector<std::string>{"2", "4"}),
              std::vector<std::string>({column(artists, "items", "albums")[2], column(artists, "items", "tracks")[2]}));
    // UTF-8 names go out as they are and come back percent-encoded byte by byte.
    const Json cafe = json("/api/albums.zuna?artist=Caf%C3%A9", bob);
    EXPECT_EQ((std::vector<std::string>{"D\xC3\xA9j\xC3\xA0"}), column(cafe, "items", "album"));
    EXPECT_EQ((std::vector<std::string>{"/api/picture.zuna?albumId=" + column(cafe, "items", "id").at(0)}),
              column(cafe, "items", "picture"));
    EXPECT_EQ((std::vector<std::string>{"Caf\xC3\xA9 song"}),
              column(json("/api/tracks.zuna?artist=Caf%C3%A9&album=D%C3%A9j%C3%A0", bob), "items", "title"));
    // The letter is matched without case; %23 selects the "#" group, and a two-letter value is
    // refused.
    EXPECT_EQ((std::vector<std::string>{"abba"}), column(json("/api/artists.zuna?letter=a", bob), "items", "name"));
    EXPECT_EQ((std::vector<std::string>{kMarkupArtist}), column(json("/api/artists.zuna?letter=%23", bob), "items", "name"));
    // With limit 2 and offset 2, the total stays 5 while only the third and fourth artists come
    // back.
    const Json second = json("/api/artists.zuna?limit=2&offset=2", bob);
    EXPECT_EQ("5", second.get<std::string>("total"));
    EXPECT_EQ((std::vector<std::string>{"Band", "Caf\xC3\xA9"}), column(second, "items", "name"));
    json("/api/artists.zuna?letter=AB", bob, "127.0.0.1", 400);

    const Json albums = json("/api/albums.zuna?artist=Band", bob);
    EXPECT_EQ((std::vector<std::string>{"Demo", "Live"}), column(albums, "items", "album"));
    EXPECT_EQ((std::vector<std::string>{"1990", "2001"}), column(albums, "items", "year"));
    // The last album, Live, carries a picture URL built from its own albumId.
    EXPECT_EQ("/api/picture.zuna?albumId=" + column(albums, "items", "id").at(1),
              albums.get_child("items").rbegin()->second.get<std::string>("picture"));

    const Json tracks = json("/api/tracks.zuna?artist=Band&album=Live", bob);
    EXPECT_EQ((std::vector<std::string>{"First", "Second 100%", "Third"}), column(tracks, "items", "title"));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), column(tracks, "items", "track"));

    EXPECT_EQ((std::vector<std::string>{"Jazz", "Pop", "Rock"}), column(json("/api/genres.zuna", bob), "items", "name"));
    EXPECT_EQ((std::vector<std::string>{"Early"}), column(json("/api/tracks.zuna?genre=Jazz", bob), "items", "title"));
    EXPECT_EQ((std::vector<std::string>{"2001", "1999", "1990", "1976"}), column(json("/api/years.zuna", bob), "items", "year"));
    EXPECT_EQ((std::vector<std::string>{"Early"}), column(json("/api/tracks.zuna?year=1990", bob), "items", "title"));
    // Tracks with no artist, album, genre or year are refused with 400.
    json("/api/tracks.zuna", bob, "127.0.0.1", 400);
    EXPECT_EQ((std::vector<std::string>{"Solo track"}), column(json("/api/tracks.zuna?album=Solo&artist=", bob), "items", "title"));

    // Nothing of the private share reaches bob through the tags.
    EXPECT_EQ("0", json("/api/albums.zuna?artist=Hidden%20Artist", bob).get<std::string>("total"));
    EXPECT_EQ("0", json("/api/tracks.zuna?album=Private%20Album", bob).get<std::string>("total"));
}

TEST_F(InterfacePages, MarkupInTagsComesBackAsJsonText) {
    const std::string bob = logOn("bob");
    const HttpReply reply = get("/api/search.zuna?q=script", bob);
    EXPECT_EQ("application/json;charset=utf-8", reply.header("content-type"));
    EXPECT_EQ("nosniff", reply.header("x-content-type-options"));
    const Json found = parse(reply);
    EXPECT_EQ((std::vector<std::string>{kMarkupTitle}), column(found, "tracks", "title"));
    EXPECT_EQ((std::vector<std::string>{kMarkupArtist}), column(found, "tracks", "artist"));
    // The quote in the artist cannot end the JSON string.
    EXPECT_NE(std::string::npos, reply.body.find("\"artist\":\"\\\"><img src=x onerror=alert(2)>\""));
}

TEST_F(InterfacePages, SearchFindsEveryGroupOnlyInTheUsersShares) {
    const std::string bob = logOn("bob");
    // The search ignores case: "LIVE" finds both the album and the folder.
    Json found = json("/api/search.zuna?q=LIVE", bob);
    EXPECT_EQ((std::vector<std::string>{"Live"}), column(found, "albums", "album"));
    EXPECT_EQ((std::vector<std::string>{"Live"}), column(found, "folders", "name"));
    found = json("/api/search.zuna?q=band", bob);
    // Words match where they start, so "band" finds "Lan Band" through its second word.
    EXPECT_EQ((std::vector<std::string>{"Band", "Lan Band"}), column(found, "artists", "name"));
    // File names count; words match at their start, and "%" and "_" are no wildcards.
    EXPECT_EQ((std::vector<std::string>{"untagged song"}), column(json("/api/search.zuna?q=untagged", bob), "tracks", "title"));
    EXPECT_EQ((std::vector<std::string>{"Second 100%"}), column(json("/api/search.zuna?q=second%20100%25", bob), "tracks", "title"));
    // "%econd" matches nothing: "%" is taken literally, and "econd" starts no word. "__" finds
    // nothing either.
    EXPECT_TRUE(column(json("/api/search.zuna?q=%25econd", bob), "tracks", "title").empty());
    EXPECT_TRUE(column(json("/api/search.zuna?q=__", bob), "tracks", "title").empty());
    // Plain file names are searched too, and limit caps the answer at 3 of the ten file-19xx
    // names.
    EXPECT_EQ(3u, column(json("/api/search.zuna?q=file-19&limit=3", bob), "tracks", "id").size());
    // Too short, or another user's share: nothing.
    EXPECT_TRUE(column(json("/api/search.zuna?q=e", bob), "tracks", "title").empty());
    EXPECT_TRUE(column(json("/api/search.zuna?q=secret", bob), "tracks", "title").empty());
    EXPECT_EQ((std::vector<std::string>{"Secret"}), column(json("/api/search.zuna?q=secret", logOn("alice")), "tracks", "title"));
    EXPECT_EQ((std::vector<std::string>{"Local only"}), column(json("/api/search.zuna?q=local", bob), "tracks", "title"));
    EXPECT_TRUE(column(json("/api/search.zuna?q=local", logOn("bob", "127.0.0.2"), "127.0.0.2"), "tracks", "title").empty());
}

TEST_F(InterfacePages, PicturesComeFromTagsOrCoverFilesAndAreValidated) {
    const std::string bob = logOn("bob");
    const std::string jpeg(kJpeg.begin(), kJpeg.end());
    const auto [third, music] = trackOf("Third", bob);
    const std::string uri = "/api/picture.zuna?share=" + music + "&id=" + third;
    HttpReply reply = get(uri, bob);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("image/jpeg", reply.header("content-type"));
    EXPECT_EQ(jpeg, reply.body);
    EXPECT_EQ("private, max-age=604800", reply.header("cache-control"));
    EXPECT_FALSE(reply.hasHeader("pragma"));
    const std::string etag = reply.header("etag");
    ASSERT_FALSE(etag.empty());
    // Sending the ETag back gives 304 with an empty body.
    reply = get(uri, bob + "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(304, reply.status);
    EXPECT_EQ("", reply.body);

    // The album's picture is its picture track's; the untagged folder shows its cover file.
    EXPECT_EQ(jpeg, get("/api/picture.zuna?artist=Band&album=Live", bob).body);
    const std::string loose = folderId(music, "0", "Loose", bob);
    EXPECT_EQ(jpeg, get("/api/picture.zuna?share=" + music + "&folder=" + loose, bob).body);
    const auto [untagged, unused] = trackOf("untagged song", bob);
    EXPECT_EQ(jpeg, get("/api/picture.zuna?share=" + music + "&id=" + untagged, bob).body) << "its folder's cover";

    // A tag's own type never makes the answer a page.
    const auto [zeta, again] = trackOf("Zeta song", bob);
    // Declared as text/html in the tag, the picture still goes out as image/jpeg.
    reply = get("/api/picture.zuna?share=" + music + "&id=" + zeta, bob);
    EXPECT_EQ("image/jpeg", reply.header("content-type"));

    // No picture, or nothing bob may see: the placeholder, which tells nothing.
    const auto [first, same] = trackOf("First", bob);
    const HttpReply none = get("/api/picture.zuna?share=" + music + "&id=" + first, bob);
    // A track with no picture gets the SVG placeholder.
    EXPECT_EQ("image/svg+xml", none.header("content-type"));
    const auto [secret, hidden] = trackOf("Secret", logOn("alice"));
    reply = get("/api/picture.zuna?share=" + hidden + "&id=" + secret, bob);
    EXPECT_EQ("image/svg+xml", reply.header("content-type"));
    // A track bob may not see, and a private album, get exactly the same placeholder bytes, so the
    // answer does not tell whether they exist.
    EXPECT_EQ(none.body, reply.body);
    EXPECT_EQ(none.body, get("/api/picture.zuna?artist=Hidden%20Artist&album=Private%20Album", bob).body);
}

TEST_F(InterfacePages, PicturesAtASizeAreScaledOnceAndValidated) {
    const std::string bob = logOn("bob");
    const auto [untagged, music] = trackOf("untagged song", bob);
    // A real 600 × 400 picture replaces the cover file, so it can be scaled.
    const std::string cover = bytesOf(makePicture("jpeg", 600, 400));
    writeFile(home_.path() + "/media/music/Loose/cover.jpg", cover);
    const std::string uri = "/api/picture.zuna?share=" + music + "&folder=" + folderId(music, "0", "Loose", bob);
    const HttpReply original = get(uri, bob);
    EXPECT_EQ(cover, original.body) << "without a size the picture goes out as it is";

    Thumbnailer& thumbnailer = Thumbnailer::instance();
    const uint64_t made = thumbnailer.made();
    const uint64_t served = thumbnailer.served();
    // Scaling to 300 keeps the proportions: 600 / 300 = 2, so the height is 400 / 2 = 200. The
    // scaled copy gets its own ETag and is made once, leaving one file in cache/pictures.
    HttpReply reply = get(uri + "&size=300", bob);
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("image/jpeg", reply.header("content-type"));
    EXPECT_EQ("private, max-age=604800", reply.header("cache-control"));
    imaging::ImageInfo info;
    std::string error;
    ASSERT_TRUE(imaging::probe(reply.body.data(), reply.body.size(), info, error)) << error;
    EXPECT_EQ(300, info.width);
    EXPECT_EQ(200, info.height);
    const std::string etag = reply.header("etag");
    EXPECT_NE(original.header("etag"), etag);
    EXPECT_EQ(made + 1, thumbnailer.made());
    EXPECT_EQ(1u, std::distance(fs::directory_iterator(home_.path() + "/cache/pictures"), fs::directory_iterator()));

    // Again: from the cache, not decoded again; with the validator: 304 without a body.
    EXPECT_EQ(reply.body, get(uri + "&size=300", bob).body);
    EXPECT_EQ(made + 1, thumbnailer.made());
    EXPECT_EQ(served + 1, thumbnailer.served());
    reply = get(uri + "&size=300", bob + "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(304, reply.status);
    EXPECT_EQ("", reply.body);
    // The ETag of the size-300 picture does not match a size-64 request, so that gives 200; a size
    // that is not a number gives 400.
    EXPECT_EQ(200, get(uri + "&size=64", bob + "If-None-Match: " + etag + "\r\n").status) << "another size";
    EXPECT_EQ(400, get(uri + "&size=big", bob).status);

    // A damaged picture (the tag of Third holds a cut one) shows the placeholder at any size.
    const auto [third, same] = trackOf("Third", bob);
    // The bytes in Third's tag cannot be decoded, so asking for a size falls back to the
    // placeholder.
    reply = get("/api/picture.zuna?share=" + music + "&id=" + third + "&size=64", bob);
    EXPECT_EQ("image/svg+xml", reply.header("content-type"));
}

TEST_F(InterfacePages, StreamsFollowTheShareRulesAndTheBrowseOnlyRole) {
    const std::string alice = logOn("alice");
    const Json found = json("/api/search.zuna?q=secret", alice);
    const std::string stream = found.get_child("tracks").begin()->second.get<std::string>("stream");
    // alice streams from her private share. dave gets 403 because he may use no share, bob gets
    // 404 because the share is not among his, and carol, who may only browse, gets 401.
    EXPECT_EQ(200, get(stream + "?play", alice).status);
    EXPECT_EQ(403, get(stream, logOn("dave")).status) << "dave may use no share at all";
    EXPECT_EQ(404, get(stream, logOn("bob")).status) << "not among bob's shares";
    const std::string carol = logOn("carol");
    EXPECT_EQ("true", json("/api/me.zuna", carol).get<std::string>("user.browseOnly"));
    EXPECT_EQ(401, get(json("/api/search.zuna?q=first", carol).get_child("tracks").begin()->second.get<std::string>("stream"),
                       carol).status);
    EXPECT_TRUE(column(json("/api/home.zuna", logOn("dave")), "shares", "name").empty());
}

TEST_F(InterfacePages, ChangesNeedPostAndTheSessionsToken) {
    const std::string bob = logOn("bob");
    const std::string token = tokenOf(bob);
    // The same user on a second session gets a different token.
    const std::string other = tokenOf(logOn("bob", "127.0.0.2"), "127.0.0.2");
    EXPECT_NE(token, other) << "each session has its own";

    // A GET is refused with 405 before the token is looked at. A POST without a token gives
    // bad-token, and another session's token gives 403 and leaves bob logged on.
    EXPECT_EQ(405, get("/api/logout.zuna?token=" + token, bob).status);
    EXPECT_EQ("bad-token", parse(postForm("/api/logout.zuna", "", bob)).get<std::string>("error"));
    HttpReply reply = postForm("/api/logout.zuna", "token=" + other, bob);
    EXPECT_EQ(403, reply.status);
    EXPECT_EQ(200, get("/api/home.zuna", bob).status) << "still logged on";

    // The right token ends the session; the JSON answer names the form as the location, and bob's
    // next request is redirected.
    reply = postForm("/api/logout.zuna", "token=" + token, bob);
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ("/logon.zuna", parse(reply).get<std::string>("location"));
    EXPECT_EQ(302, get("/api/home.zuna", bob).status);
}

TEST_F(InterfacePages, AdministratorsSeeAndEndSessions) {
    const std::string alice = logOn("alice");
    const std::string bob = logOn("bob");
    const Json found = json("/api/search.zuna?q=First", bob);
    // Streaming with ?play fills in bob's lastPlayed in the session list.
    EXPECT_EQ(200, get(found.get_child("tracks").begin()->second.get<std::string>("stream") + "?play", bob).status);

    // Only an administrator lists and ends sessions.
    EXPECT_EQ("forbidden", json("/api/sessions.zuna", bob, "127.0.0.1", 403).get<std::string>("error"));
    const Json sessions = json("/api/sessions.zuna", alice);
    // Sessions are listed in the order they were made, and current marks the asker's own.
    EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), column(sessions, "items", "user"));
    EXPECT_EQ((std::vector<std::string>{"true", "false"}), column(sessions, "items", "current"));
    const Json& bobs = std::next(sessions.get_child("items").begin())->second;
    EXPECT_EQ("First", bobs.get<std::string>("lastPlayed.title"));
    EXPECT_EQ("127.0.0.1", bobs.get<std::string>("address"));
    EXPECT_EQ("0", bobs.get<std::string>("rate"));
    const std::string id = bobs.get<std::string>("id");

    // Ending a session needs an administrator (bob gets 403) and a token (403 without one); an
    // unknown id gives 404.
    EXPECT_EQ(403, postForm("/api/endsession.zuna", "id=" + id + "&token=" + tokenOf(bob), bob).status);
    EXPECT_EQ(403, postForm("/api/endsession.zuna", "id=" + id, alice).status) << "no token";
    EXPECT_EQ(404, postForm("/api/endsession.zuna", "id=999999&token=" + tokenOf(alice), alice).status);
    HttpReply reply = postForm("/api/endsession.zuna", "id=" + id + "&token=" + tokenOf(alice), alice);
    EXPECT_EQ(200, reply.status) << reply.body;
    // The ended session is logged as kicked, and bob's next request is sent back to the log-on
    // page.
    EXPECT_TRUE(log_.has(kLogInfo, "HttpSessionManager", "User \"bob\" (127.0.0.1) was kicked"));
    reply = get("/api/home.zuna", bob);
    EXPECT_EQ(302, reply.status) << "bob is sent to the log-on page";
    EXPECT_EQ(200, get("/api/home.zuna", alice).status);
}

TEST_F(InterfacePages, OwnPageShowsDownloadsQuotaBandwidthAndSessions) {
    const std::string bob = logOn("bob");
    logOn("bob", "127.0.0.2");
    const Json found = json("/api/search.zuna?q=First", bob);
    const Json& track = found.get_child("tracks").begin()->second;
    // This stream without ?play counts as bob's one download today, and its body size becomes both
    // today's bytes and the quota used.
    const HttpReply stream = get(track.get<std::string>("stream"), bob);
    ASSERT_EQ(200, stream.status);

    const Json me = json("/api/me.zuna", bob);
    EXPECT_EQ("bob", me.get<std::string>("user.name"));
    EXPECT_EQ("false", me.get<std::string>("user.admin"));
    EXPECT_EQ("1", me.get<std::string>("downloads.today.files"));
    EXPECT_EQ(std::to_string(stream.body.size()), me.get<std::string>("downloads.today.bytes"));
    EXPECT_EQ("1", me.get<std::string>("downloads.total.files"));
    EXPECT_EQ("true", me.get<std::string>("quota.enabled"));
    // The stored period 2 is shown as "week", and the bandwidth 500 as kbps.
    EXPECT_EQ("week", me.get<std::string>("quota.period"));
    EXPECT_EQ("100000000", me.get<std::string>("quota.bytes"));
    EXPECT_EQ(std::to_string(stream.body.size()), me.get<std::string>("quota.used"));
    EXPECT_EQ("500", me.get<std::string>("bandwidth.kbps"));
    EXPECT_EQ((std::vector<std::string>{"127.0.0.1", "127.0.0.2"}), column(me, "sessions", "address"));
    EXPECT_EQ((std::vector<std::string>{"true", "false"}), column(me, "sessions", "current"));

    const Json alice = json("/api/me.zuna", logOn("alice"));
    // alice has no quota and no bandwidth limit, so both show as disabled.
    EXPECT_EQ("false", alice.get<std::string>("quota.enabled"));
    EXPECT_EQ("false", alice.get<std::string>("bandwidth.enabled"));
    EXPECT_EQ("true", alice.get<std::string>("user.admin"));
}

TEST_F(InterfacePages, PagesSetHeadersStatusesButNoLineBreaks) {
    const std::string alice = logOn("alice");
    const auto probe = [&](const std::string& js) {
        std::string query;
        for (const unsigned char c : js) {
            char hex[4];
            // Every byte becomes %XX, so any character of the script survives the query string.
            // The buffer holds "%", two hex digits and the terminator, and reading each byte as
            // unsigned char keeps bytes of 0x80 and above to two digits.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            query += hex;
        }
        return get("/probe.zuna?js=" + query, alice + "X-Asked: yes\r\n");
    };
    HttpReply reply = probe("response.setHeader('X-One', 'a b'); response.removeHeader('Pragma'); response.setStatus(418);"
                            "response.write(request.getHeader('x-asked') + '|' + request.getHeader('x-none'));");
    EXPECT_EQ(418, reply.status);
    EXPECT_EQ("a b", reply.header("x-one"));
    EXPECT_FALSE(reply.hasHeader("pragma"));
    EXPECT_EQ("yes|null", reply.body);
    // A line break in a value, a space in a name, an empty name, a status of 42 and a missing
    // status each throw "Invalid usage of ...". None of the failed calls leaves a header or
    // changes the status from 200.
    reply = probe("var out = [];"
                  "[function () { response.setHeader('X-Two', 'a\\r\\nSet-Cookie: x=1'); },"
                  " function () { response.setHeader('X-Two', 'a\\nb'); },"
                  " function () { response.setHeader('X Two', 'a'); },"
                  " function () { response.setHeader('', 'a'); },"
                  " function () { response.setStatus(42); },"
                  " function () { response.setStatus(); }].forEach(function (f) {"
                  "  try { f(); out.push('no error'); } catch (e) { out.push(e.message); } });"
                  "response.write(out.join('|'));");
    EXPECT_EQ("Invalid usage of setHeader|Invalid usage of setHeader|Invalid usage of setHeader|"
              "Invalid usage of setHeader|Invalid usage of setStatus|Invalid usage of setStatus",
              reply.body);
    EXPECT_FALSE(reply.hasHeader("x-two"));
    EXPECT_EQ(200, reply.status);
}

// A home whose index has no metadata columns: no reader is configured.
class InterfacePagesWithoutTags : public InterfacePages {
protected:
    // Empty mappings give the index no metadata columns, so tags are not read at all.
    std::string moreSettings() const override { return "<indexer><mappings></mappings></indexer>"; }
};

TEST_F(InterfacePagesWithoutTags, FilesAreListedFoundAndPicturedByName) {
    const std::string bob = logOn("bob");
    const std::string music = shareId("Music", bob);
    const Json live = json("/api/folder.zuna?share=" + music + "&id=" +
                               folderId(music, folderId(music, "0", "Band", bob), "Live", bob), bob);
    // Titles fall back to file names, and artists are empty.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), column(live, "items", "title"));
    EXPECT_EQ((std::vector<std::string>{"", "", ""}), column(live, "items", "artist"));
    // The tag views are empty, while name search, the recent list and the cover file picture still
    // work.
    EXPECT_EQ("0", json("/api/artists.zuna", bob).get<std::string>("total"));
    EXPECT_EQ("0", json("/api/tracks.zuna?genre=Rock", bob).get<std::string>("total"));
    const Json found = json("/api/search.zuna?q=untagged", bob);
    EXPECT_EQ((std::vector<std::string>{"untagged song"}), column(found, "tracks", "title"));
    EXPECT_EQ(20u, column(json("/api/home.zuna", bob), "recent", "id").size());
    const std::string loose = folderId(music, "0", "Loose", bob);
    EXPECT_EQ("image/jpeg", get("/api/picture.zuna?share=" + music + "&folder=" + loose, bob).header("content-type"));
}

}  // namespace
