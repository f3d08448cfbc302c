// The share handler through the running server: a tree of real MP3 files indexed at start-up,
// then streamed by hash over loopback as logged-on users.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <regex>
#include <thread>

#include "IndexerFixture.h"
#include "Mp3Fixture.h"
#include "ServerFixture.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/Session.h"
#include "media/ShareHandler.h"
#include "media/ShareManager.h"
#include "media/StatisticsManager.h"
#include "security/User.h"
#include "security/UserManager.h"

namespace {

// GUIDs for two users added in SetUp, beside the fixture's kAliceGuid, kBobGuid and kCarolGuid.
const char* const kDaveGuid = "00000000-0000-1000-8000-00000000000d";
const char* const kFrankGuid = "00000000-0000-1000-8000-00000000000f";

// One rule for a single user with empty group and remote address; allowed defaults to true.
std::string permission(const std::string& userGuid, bool allowed = true) {
    return "<permission><userGuid>" + userGuid + "</userGuid><groupGuid></groupGuid><remoteAddress></remoteAddress>"
           "<allowed>" + (allowed ? "true" : "false") + "</allowed></permission>";
}

// A share entry as stored in shares.xml, with dbId and lastIndexedTime both 0 and auto-indexing
// off.
std::string shareXml(const std::string& guid, const std::string& name, const std::string& path,
                     const std::string& permissions) {
    return "<share><guid>" + guid + "</guid><dbId>0</dbId><name>" + name + "</name><path>" + path +
           "</path><autoIndex>false</autoIndex><autoIndexInterval>60</autoIndexInterval>"
           "<lastIndexedTime>0</lastIndexedTime><permissions>" + permissions + "</permissions></share>";
}

class ShareHandlerEndToEnd : public ServerFixture {
protected:
    // Order matters: media tree, users, site, shares and handler routes must all be on disk before
    // startServer reads them, and every test needs the index filled before it looks up hashes.
    void SetUp() override {
        media_ = home_.path() + "/media";
        makeMediaTree(media_);
        // The last user has a 1000-byte download cap enabled; the refusal cases expect 403 with
        // the quota page for that user.
        writeUsers(userXml(kAliceGuid, "alice", "secret") +
                   userXml(kBobGuid, "bob", "secret", "<browser>true</browser>") +
                   userXml(kCarolGuid, "carol", "secret") + userXml(kDaveGuid, "dave", "secret") +
                   userXml(kFrankGuid, "frank", "secret",
                           "<maxDownloadBytes>1000</maxDownloadBytes><maxDownloadEnabled>true</maxDownloadEnabled>"
                           "<maxDownloadPeriod>1</maxDownloadPeriod>"));
        SiteXml root;
        root.name = "root";
        root.root = "www";
        writeSites({root});
        // Error page 403.4 gives the body "quota" that the cap test checks. MP3 in upper case maps
        // to audio/mpeg, and no jpg mapping exists.
        writeSharedSiteXml(
            "<errorPages><errorPage><errorCode>403.4</errorCode><message>quota</message><location></location>"
            "</errorPage></errorPages>"
            "<mimeMappings><mimeMapping><extension>MP3</extension><mimeType>audio/mpeg</mimeType></mimeMapping>"
            "</mimeMappings>");
        writeHomeFile("www/index.html", "index");
        // Music admits alice, bob and frank; Mirror (the Album folder again) admits carol only.
        writeHomeFile("conf/shares.xml",
                      "<shares>" +
                          shareXml("11111111-0000-1000-8000-000000000001", "Music", media_,
                                   permission(kAliceGuid) + permission(kBobGuid) + permission(kFrankGuid)) +
                          shareXml("11111111-0000-1000-8000-000000000002", "Mirror", media_ + "/Album",
                                   permission(kCarolGuid)) +
                          "</shares>");

        Settings settings;
        // Paths ending in .zuna go to JsHandler and paths under /share/ to ShareHandler; tests use
        // both.
        settings.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>"
            "<requestHandler><handler>ShareHandler</handler><urlPattern>^/share/</urlPattern></requestHandler>";
        startServer(settings);
        // Both shares were never indexed, so the indexer's first idle check takes them.
        ASSERT_TRUE(waitUntilIndexed());
    }

    // Polls up to 1000 times at 20 ms, about 20 seconds, until both shares have a nonzero
    // lastIndexedTime; false makes SetUp fail.
    static bool waitUntilIndexed() {
        for (int i = 0; i < 1000; ++i) {
            const std::vector<Share> shares = ShareManager::instance()->getShares();
            // Requiring exactly two shares also waits until the shares are loaded at all.
            bool indexed = shares.size() == 2;
            for (const Share& share : shares) indexed = indexed && share.lastIndexedTime() != 0;
            if (indexed) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // A file under both shares, since Mirror is the Album folder itself.
    std::string first() const { return media_ + "/Album/01 First.mp3"; }

    // The hash stored for the path in the index.
    std::string storedHash(const std::string& path) {
        ScopedConnection connection("index", ConnectionMode::kShared);
        return connection->executeString("SELECT hash FROM [items] WHERE path='" + path + "' LIMIT 1");
    }

    // Takes the 36-character GUID from the sessionguid value of Set-Cookie and finds that session
    // in the running server; nullptr when the header does not match.
    std::shared_ptr<Session> sessionOf(const HttpReply& reply) {
        static const std::regex cookie("sessionguid=([0-9a-f-]{36});.*");
        std::smatch match;
        const std::string value = reply.header("set-cookie");
        if (!std::regex_match(value, match, cookie)) return nullptr;
        return HttpServer::instance()->getSessionManager().findSessionByGuid(match[1].str());
    }

    std::string media_;
    const std::string alice_ = basicAuthorization("alice", "secret");
};

TEST_F(ShareHandlerEndToEnd, StreamsAnIndexedFileByItsHashWithTheSitesMimeType) {
    // The index must hold the same hash the fixture computes, or the URLs below would point at
    // something else.
    const std::string hash = storedHash(first());
    ASSERT_EQ(hash, expectedHash(first()));

    const HttpReply reply = get("/share/" + hash, alice_);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "audio/mpeg");
    EXPECT_EQ(reply.header("content-length"), toString(static_cast<long>(readFile(first()).size())));
    EXPECT_TRUE(reply.body == readFile(first())) << "the body differs from the file";
    std::string value;
    const std::shared_ptr<Session> session = sessionOf(reply);
    ASSERT_TRUE(session);
    // A plain GET counts as a download: the download attribute holds the hash and the played one
    // stays unset.
    EXPECT_TRUE(session->getAttribute(ShareHandler::kLastDownloadAttribute, value));
    EXPECT_EQ(value, hash);
    EXPECT_FALSE(session->getAttribute(ShareHandler::kLastPlayedAttribute, value));

    // The site maps no "jpg": the handler's own default type.
    const std::string cover = media_ + "/Album/cover.jpg";
    const HttpReply picture = get("/share/" + storedHash(cover), alice_);
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.header("content-type"), "text/plain;charset=iso-8859-1");
    EXPECT_EQ(picture.body, readFile(cover));
}

TEST_F(ShareHandlerEndToEnd, StreamsByHashAreNeverAnsweredFromACacheButSeek) {
    const std::string hash = storedHash(first());
    const std::string content = readFile(first());
    const HttpReply whole = get("/share/" + hash + "?play", alice_);
    ASSERT_EQ(200, whole.status);
    EXPECT_EQ("no-store,no-cache,must-revalidate,max-age=0", whole.header("cache-control"));

    // Conditional headers that could allow a 304 still get the full 200 body.
    const HttpReply again = get("/share/" + hash + "?play", alice_ + "If-None-Match: *\r\nIf-Modified-Since: " +
                                                             "Fri, 01 Jan 2100 00:00:00 GMT\r\n");
    EXPECT_EQ(200, again.status);
    EXPECT_TRUE(again.body == content);

    // A player seeking into the file.
    const HttpReply seek = get("/share/" + hash + "?play", alice_ + "Range: bytes=100-\r\n");
    // Worked case: for a 5000-byte file, bytes=100- gives content-range bytes 100-4999/5000 and a
    // 4900-byte body.
    EXPECT_EQ(206, seek.status);
    EXPECT_EQ("bytes 100-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()),
              seek.header("content-range"));
    EXPECT_TRUE(seek.body == content.substr(100));
}

TEST_F(ShareHandlerEndToEnd, PlayInAnyCaseIsRecordedAndLogged) {
    const std::string hash = storedHash(first());
    // ?PLAY=1 still counts as play: upper case and a value are both accepted.
    const HttpReply reply = get("/share/" + hash + "?PLAY=1", alice_);
    EXPECT_EQ(reply.status, 200);
    std::string value;
    const std::shared_ptr<Session> session = sessionOf(reply);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->getAttribute(ShareHandler::kLastPlayedAttribute, value));
    EXPECT_EQ(value, hash);
    // The request records a play and not a download.
    EXPECT_FALSE(session->getAttribute(ShareHandler::kLastDownloadAttribute, value));
    EXPECT_TRUE(log_.contains("ShareHandler", "User \"alice\" playing \"" + first() + "\""));

    // A script page of the same session sees what was played.
    writeHomeFile("www/played.zuna", "<? response.write(session.getAttribute('zuna.sharehandler.lastplayed')); ?>");
    // Only the session cookie is sent, with no log-on, and the script reads the attribute the
    // handler set.
    EXPECT_EQ(get("/played.zuna", "Cookie: sessionguid=" + session->getGuid() + "\r\n").body, hash);
}

TEST_F(ShareHandlerEndToEnd, RefusesWhatTheUserMayNotHave) {
    const std::string inBoth = storedHash(first());
    // plain.mp3 lies outside Album, so only Music holds it.
    const std::string onlyInMusic = storedHash(media_ + "/plain.mp3");
    const std::string carol = basicAuthorization("carol", "secret");
    // Each case names the reason for the outcome and the status the handler must answer.
    struct Case {
        const char* what;
        std::string uri;
        std::string authorization;
        int status;
    } cases[] = {
        {"no log-on", "/share/" + inBoth, "", 401},
        {"browse-only user", "/share/" + inBoth, basicAuthorization("bob", "secret"), 401},
        {"empty hash", "/share/", alice_, 500},
        {"no share admits dave", "/share/" + inBoth, basicAuthorization("dave", "secret"), 403},
        {"hash in a share carol may not use", "/share/" + onlyInMusic, carol, 404},
        {"same file through carol's own share", "/share/" + inBoth, carol, 200},
        {"quote in the hash", "/share/ab'c", alice_, 404},
        {"hash of a folder", "/share/" + storedHash(media_ + "/Album"), alice_, 500},
        {"unknown hash", "/share/0123456789abcdef0123456789abcdef", alice_, 404},
        {"quota exceeded", "/share/" + inBoth, basicAuthorization("frank", "secret"), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpReply reply = get(c.uri, c.authorization);
        EXPECT_EQ(reply.status, c.status);
        // Only the capped user's 403 must carry the body of error page 403.4.
        if (c.status == 403 && c.authorization == basicAuthorization("frank", "secret")) {
            EXPECT_EQ(reply.body, "quota");
        }
    }
}

TEST_F(ShareHandlerEndToEnd, HeadOfAStreamTellsItsLengthButCountsAndRecordsNothing) {
    const std::string hash = storedHash(first());
    // A HEAD request gives the headers of the full stream with an empty body.
    const HttpReply head = ::exchange(port_, "HEAD /share/" + hash + "?play HTTP/1.1\r\nHost: localhost\r\n" + alice_ + "\r\n");
    EXPECT_EQ(200, head.status);
    EXPECT_EQ("audio/mpeg", head.header("content-type"));
    EXPECT_EQ(toString(static_cast<long>(readFile(first()).size())), head.header("content-length"));
    EXPECT_EQ("", head.body);
    std::string value;
    const std::shared_ptr<Session> session = sessionOf(head);
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->getAttribute(ShareHandler::kLastPlayedAttribute, value));
    EXPECT_FALSE(session->getAttribute(ShareHandler::kLastDownloadAttribute, value));
    EXPECT_FALSE(log_.contains("ShareHandler", "playing"));
    User alice;
    ASSERT_TRUE(UserManager::instance()->findUserByGuid(kAliceGuid, &alice));
    // No bytes counted today: a HEAD uses none of the user's download statistics.
    EXPECT_EQ(0, StatisticsManager::instance()->getTotals(alice).todayBytes);
}

TEST_F(ShareHandlerEndToEnd, FileDeletedAfterIndexingIsNotFound) {
    const std::string hash = storedHash(media_ + "/plain.mp3");
    // The index still holds the hash but the file is gone, and the handler answers 404.
    boost::filesystem::remove(media_ + "/plain.mp3");
    EXPECT_EQ(get("/share/" + hash, alice_).status, 404);
}

}  // namespace

namespace {

// The handler's own guards, on requests that never met the pipeline.
TEST(ShareHandlerGuards, AnswersWithoutSessionOrPath) {
    ShareHandler handler;
    HttpServerRequest bare;
    HttpServerResponse bareResponse(nullptr, 2048);
    // Without a session the handler answers 401 and returns false.
    EXPECT_FALSE(handler.handle(bare, bareResponse));
    EXPECT_EQ(bareResponse.getStatus(), 401);

    // A session but no site: the path has no "/" at all.
    HttpServerRequest pathless;
    // A session and user pass the log-on check, but the empty path holds no "/", so no site is
    // found and the handler answers 500.
    pathless.setSession(std::make_shared<Session>("user-guid", "agent", "127.0.0.1"));
    pathless.setUser(std::make_shared<User>());
    HttpServerResponse response(nullptr, 2048);
    EXPECT_FALSE(handler.handle(pathless, response));
    EXPECT_EQ(response.getStatus(), 500);
}

}  // namespace
