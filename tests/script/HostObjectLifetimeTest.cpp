// The lifetimes of host objects with native data: made, dropped and collected while their run goes
// on, kept to its end, kept across an execute, and left on the global of a run that ended.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ServerFixture.h"
#include "script/Engine.h"
#include "security/UserManager.h"
#include "site/SiteManager.h"
#include "support/StubHttpServer.h"

namespace {

// One host class with native data: the script that makes an object of it (named `x` by the loop)
// and an expression that uses a kept object `k`, with what that expression gives for every one.
struct MadeInALoop {
    const char* name;
    const char* setup;
    const char* make;
    const char* use;
    const char* expected;
};

const MadeInALoop kClasses[] = {
    {"user", "", "request.getUser()", "k.getName()", "alice"},
    {"group", "var users = server.getUserManager();", "users.findGroupByName('admins')", "k.getName()", "admins"},
    {"share", "var shares = server.getShareManager();", "shares.findShareByName('music')", "k.getName()", "Music"},
    {"session", "var sessions = server.getHttpServer().getSessionManager();", "sessions.getSessions()[0]",
     "k.getUserGuid().length", "36"},
    {"file", "", "new File('ok.zuna')", "k.exists()", "true"},
    {"image", "var indexer = server.getIndexer(); weight = 256;", "indexer.readImageFile(cover)", "k.getMimeType()", "image/png"},
    {"connection", "var db = server.getDatabaseManager();",
     // Most are given back at once, some are left to the collector, the kept ones are used.
     "db.getConnection('server'); if (n % 500 != 0 && n % 97 != 1) db.releaseConnection(x)",
     "k.executeString('SELECT 6 * 7')", "42"},
    {"client request", "", "new HttpClientRequest('127.0.0.1', '/x', peerPort)", "k.getUri()", "/x"},
    // Each answer takes a round trip: more garbage per object brings the collections in time.
    {"client response", "var ask = new HttpClientRequest('127.0.0.1', '/x', peerPort); weight = 256;", "ask.execute()",
     "k.getStatusCode()", "200"},
};

class HostObjectLifetime : public ServerFixture {
protected:
    void SetUp() override {
        writeUsers(userXml(kAliceGuid, "alice", "secret") + userXml(kBobGuid, "bob", "secret"),
                   "<group><guid>00000000-0000-1000-8000-0000000000a2</guid><name>admins</name><disabled>false"
                   "</disabled><admin>true</admin><members><userGuid>" +
                       std::string(kBobGuid) + "</userGuid></members></group>");
        writeHomeFile("conf/shares.xml", "<shares><share><guid>00000000-0000-1000-8000-0000000000b1</guid><name>Music"
                                         "</name><path>" +
                                             home_.path() + "/music</path></share></shares>");
        writeHomeFile("music/a.txt", "a");
        // The smallest PNG a reader accepts by its name: readImageFile checks the type and the size only.
        writeHomeFile("www/cover.png", std::string("\x89PNG\r\n\x1a\n", 8) + "not really a picture");
        writeHomeFile("www/ok.zuna", "ok");
        SiteXml root;
        root.name = "root";
        root.root = "www";
        writeSites({root});
    }

    void start(int workers) {
        Settings settings;
        settings.maxWorkers = workers;
        settings.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
        startServer(settings);
    }

    void page(const std::string& name, const std::string& script) { writeHomeFile("www/" + name, "<? " + script + " ?>"); }

    // A page that makes objects of `made` until the site attribute `go` is set (or 8 s passed),
    // keeping every 500th (up to 40), then writes what each kept one answers, each distinct answer once.
    void loopPage(const std::string& name, const MadeInALoop& made, const std::string& go) {
        page(name, std::string("var peerPort = ") + std::to_string(peer_.port()) + ", cover = '" + home_.path() +
                       "/www/cover.png', weight = 1;\n" + made.setup +
                       "\nvar kept = [], junk = [], n = 0;\n"
                       "for (var end = Date.now() + 8000; site.getAttribute('" + go +
                       "') === null && Date.now() < end; n++) {\n"
                       "  var x = " + made.make + ";\n"
                       "  if (n % 500 == 0 && kept.length < 40) kept.push(x);\n"
                       // Plain garbage besides, living long enough to be tenured, so full collections come sooner.
                       "  for (var j = 0; j < weight; j++) junk[(n * weight + j) % 16384] = [n, String(j)];\n"
                       "}\n"
                       "var seen = {};\n"
                       "kept.forEach(function(k) { seen[" + made.use + "] = 1; });\n"
                       "response.write(Object.keys(seen).join(','));");
    }

    static void setSiteAttribute(const std::string& name) {
        SiteManager::instance()->findSiteByName("root")->setAttribute(name, "1");
    }

    // Waits (bounded) until the engine has collected `count` more times than `since`.
    static bool waitForCollections(uint64_t since, uint64_t count) {
        for (int i = 0; i < 800; ++i) {
            if (Engine::getCollectionCount() >= since + count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::future<HttpReply> request(const std::string& uri) {
        return std::async(std::launch::async, [this, uri] { return get(uri, alice_); });
    }

    StubHttpServer peer_{[](const StubRequest&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); }};
    const std::string alice_ = basicAuthorization("alice", "secret");
};

TEST_F(HostObjectLifetime, ObjectsOfEveryClassSurviveCollectionsDuringTheirRun) {
    start(2);
    // The session the session pages list.
    ASSERT_EQ(get("/ok.zuna", alice_).status, 200);
    for (const MadeInALoop& made : kClasses) {
        SCOPED_TRACE(made.name);
        const std::string go = std::string("go ") + made.name;
        loopPage("loop.zuna", made, go);
        const uint64_t before = Engine::getCollectionCount();
        std::future<HttpReply> reply = request("/loop.zuna");
        const bool collected = waitForCollections(before, 3);
        setSiteAttribute(go);
        const HttpReply answer = reply.get();
        EXPECT_TRUE(collected);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, made.expected);
    }
}

TEST_F(HostObjectLifetime, TwoPagesCollectAtOnceOnTwoWorkers) {
    start(2);
    loopPage("users.zuna", kClasses[0], "go");
    loopPage("files.zuna", kClasses[4], "go");
    const uint64_t before = Engine::getCollectionCount();
    std::future<HttpReply> users = request("/users.zuna");
    std::future<HttpReply> files = request("/files.zuna");
    const bool collected = waitForCollections(before, 6);
    setSiteAttribute("go");
    EXPECT_TRUE(collected);
    EXPECT_EQ(users.get().body, "alice");
    EXPECT_EQ(files.get().body, "true");
}

TEST_F(HostObjectLifetime, ObjectsKeptAcrossAnExecuteAndOnTheGlobalOfAnEndedRun) {
    // One worker: the later collections are of the context whose run left its objects behind.
    start(1);
    loopPage("churn.zuna", kClasses[4], "go inside");
    loopPage("later.zuna", kClasses[4], "go later");
    page("keep.zuna",
         "var me = request.getUser(), here = site, mine = session, f = new File('ok.zuna');\n"
         "var c = server.getDatabaseManager().getConnection('server');\n"
         "me.setOption('kept', 'yes');\n"
         "server.execute('churn.zuna');\n"
         "response.write('|' + [me.getName(), me.getOption('kept'), here.getName(), mine.getUserGuid().length,\n"
         "  f.exists(), c.executeString('SELECT 6 * 7')].join(','));");

    // Collections while the included file runs leave the page's objects alone.
    uint64_t before = Engine::getCollectionCount();
    std::future<HttpReply> kept = request("/keep.zuna");
    EXPECT_TRUE(waitForCollections(before, 2));
    setSiteAttribute("go inside");
    EXPECT_EQ(kept.get().body, "true|alice,yes,root,36,true,42");

    // The run ended with its objects on its global: their data went then (the edit applied),
    // and the collections of the next run free the objects without touching it again.
    before = Engine::getCollectionCount();
    std::future<HttpReply> later = request("/later.zuna");
    EXPECT_TRUE(waitForCollections(before, 2));
    setSiteAttribute("go later");
    EXPECT_EQ(later.get().body, "true");
    User alice;
    ASSERT_TRUE(UserManager::instance()->findUserByName("alice", &alice));
    std::string value;
    EXPECT_TRUE(alice.getOption("kept", value));
    EXPECT_EQ(value, "yes");
}

}  // namespace
