// The log and HTTP client objects of pages, through the running server.
#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "support/StubHttpServer.h"

namespace {

class ScriptUtilities : public ServerFixture {
protected:
    void SetUp() override {
        SiteXml root;
        root.name = "root";
        root.root = "www";
        root.anonymousAccess = true;
        root.anonymousUserGuid = kGuestGuid;
        writeUsers(userXml(kGuestGuid, "guest", "secret"));
        writeSites({root});
        Settings settings;
        settings.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
        startServer(settings);
    }

    std::string run(const std::string& script) {
        writeHomeFile("www/page.zuna", "<? " + script + " ?>");
        return get("/page.zuna").body;
    }
};

TEST_F(ScriptUtilities, LogManagerWritesPlainTextLines) {
    EXPECT_EQ(run("var log = server.getLogManager(); log.info('100% done %s'); log.warning('a\\nb\\x7f');"
                  "log.debug('hidden'); response.write(log.isDebug());"),
              "false");
    EXPECT_TRUE(log_.has(kLogInfo, "JsLogManager", "100% done %s")) << ::testing::PrintToString(log_.lines());
    EXPECT_TRUE(log_.has(kLogWarning, "JsLogManager", "a%0Ab%7F"));
    EXPECT_EQ(log_.count("JsLogManager", "hidden"), 0);

    LogManager::instance()->setDebug(true);
    EXPECT_EQ(run("var log = server.getLogManager(); log.debug('shown'); response.write(log.isDebug());"), "true");
    EXPECT_TRUE(log_.has(kLogDebug, "JsLogManager", "shown"));
}

TEST_F(ScriptUtilities, HttpClientRequestFromAPage) {
    StubHttpServer peer([](const StubRequest& request) {
        return "HTTP/1.1 201 Made\r\nX-Seen: " + request.target + "\r\n\r\n" + request.body;
    });
    const std::string port = std::to_string(peer.port());
    EXPECT_EQ(run("var r = new HttpClientRequest('127.0.0.1', '/x', " + port + ");"
                  "r.setMethod('POST'); r.setQueryString('q=1'); r.setParameter('a', '1');"
                  "var answer = r.execute();"
                  "response.write([r.getHost(), r.getUri(), r.getPort() == " + port + ", answer.getStatusCode(),"
                  " answer.getBody(), answer.getHeader()].join('|'));"),
              "127.0.0.1|/x|true|201|a=1|HTTP/1.1 201 Made\r\nX-Seen: /x?q=1\r\n\r\n");

    // A closed port gives undefined; misuse raises the invalid usage.
    const std::string closed = [] {
        StubHttpServer gone([](const StubRequest&) { return std::string(); });
        return std::to_string(gone.port());
    }();
    EXPECT_EQ(run("response.write(typeof new HttpClientRequest('127.0.0.1', '/', " + closed + ").execute());"),
              "undefined");
    EXPECT_EQ(run("var out = [];"
                  "[function() { HttpClientRequest('127.0.0.1', '/', 80); },"
                  " function() { new HttpClientRequest('127.0.0.1', '/', 0); },"
                  " function() { new HttpClientRequest('127.0.0.1', '/', 65536); },"
                  " function() { HttpClientRequest.prototype.execute.call({}); }].forEach(function(f) {"
                  "  try { f(); out.push('no error'); } catch (e) { out.push(e.message); } });"
                  "response.write(out.join('|'));"),
              "Invalid usage of HttpClientRequest|Invalid usage of HttpClientRequest|"
              "Invalid usage of HttpClientRequest|Invalid usage of execute");
}

class ScriptSessions : public ServerFixture {};

TEST_F(ScriptSessions, SessionManagerFindsAndListsSessions) {
    writeUsers(userXml(kAliceGuid, "alice", "secret"));
    SiteXml root;
    root.name = "root";
    root.root = "www";
    writeSites({root});
    Settings settings;
    settings.requestHandlers =
        "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
    startServer(settings);
    writeHomeFile("www/sessions.zuna",
                  "<? var manager = server.getHttpServer().getSessionManager();"
                  "var own = manager.findSessionByGuid(session.getGuid());"
                  "response.write([own.getGuid() == session.getGuid(), manager.getSessions().length,"
                  " typeof manager.findSessionByGuid('no-such-guid')].join('|')); ?>");
    const std::string alice = basicAuthorization("alice", "secret");
    const HttpReply first = get("/sessions.zuna", alice, "127.0.0.2");
    EXPECT_EQ(first.body, "true|1|undefined") << first.status;
    EXPECT_EQ(get("/sessions.zuna", alice, "127.0.0.3").body, "true|2|undefined");
}

}  // namespace
