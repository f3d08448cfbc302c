// Script pages through the running server: real .zuna files in a temporary home, requested over
// loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <thread>

#include "ServerFixture.h"
#include "config/ConfigManager.h"
#include "http/HttpServer.h"
#include "http/Session.h"

namespace {

// The exact body sent when a page's directives fail to translate.
const char* const kParsingError = "Execution error on script parsing. Check for invalid directives.";

// Three sites: sub with its own root, bare with an empty root, and root taking the rest. Every
// site sends 403 to `/_public/error.zuna`.
class ScriptPages : public ServerFixture {
protected:
    void SetUp() override {
        writeUsers(userXml(kAliceGuid, "alice", "secret"));
        SiteXml sub;
        sub.name = "sub";
        sub.path = "/sub";
        sub.root = "subroot";
        SiteXml bare;
        bare.name = "bare";
        bare.path = "/bare";
        bare.root = "";
        SiteXml root;
        root.name = "root";
        root.root = "www";
        writeSites({sub, bare, root});
        writeSharedSiteXml(
            "<errorPages><errorPage><errorCode>403</errorCode><message></message><location>/_public/error.zuna"
            "</location></errorPage></errorPages>");
        Settings settings;
        settings.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
        startServer(settings);
    }

    void page(const std::string& path, const std::string& content) { writeHomeFile("www/" + path, content); }

    // Extra headers follow alice's authorization, so each must end with its own CRLF, as the
    // cookie line below does.
    HttpReply run(const std::string& uri, const std::string& headers = "") { return get(uri, alice_ + headers); }

    // The whole set-cookie value must match: 36 lowercase hex digits and dashes, then `";"`.
    // Anything else gives an empty string.
    static std::string sessionGuidOf(const HttpReply& reply) {
        static const std::regex cookie("sessionguid=([0-9a-f-]{36});.*");
        std::smatch match;
        const std::string value = reply.header("set-cookie");
        return std::regex_match(value, match, cookie) ? match[1].str() : std::string();
    }

    const std::string alice_ = basicAuthorization("alice", "secret");
};

TEST_F(ScriptPages, SendsTheOutputAsAnUncachedHtmlPage) {
    page("hello.zuna", "a<? response.write('b'); ?>c");
    const HttpReply reply = run("/hello.zuna");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "abc");
    EXPECT_EQ(reply.header("content-type"), "text/html;charset=utf-8");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(reply.header("cache-control"), "no-store,no-cache,must-revalidate,max-age=0");
    EXPECT_EQ(reply.header("pragma"), "no-cache");
    EXPECT_EQ(reply.header("expires"), "-1000");
    EXPECT_TRUE(std::regex_match(reply.header("last-modified"),
                                 std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|"
                                            "Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT")))
        << reply.header("last-modified");

    // The `allowcaching` parameter, in any case and with any value (even `"no"`), drops all four
    // caching headers but keeps the content type.
    for (const char* query : {"?allowcaching", "?AllowCaching=", "?ALLOWCACHING=no"}) {
        const HttpReply cached = run(std::string("/hello.zuna") + query);
        EXPECT_EQ(cached.body, "abc") << query;
        EXPECT_EQ(cached.header("content-type"), "text/html;charset=utf-8") << query;
        for (const char* header : {"cache-control", "pragma", "last-modified", "expires"})
            EXPECT_FALSE(cached.hasHeader(header)) << query << " " << header;
    }
}

TEST_F(ScriptPages, MissingPagesAreNotFound) {
    writeHomeFile("www/folder.zuna/inside.txt", "x");
    writeHomeFile("subroot/x.zuna", "x");
    // A directory named like a page, a FIFO and a page on the bare site with its empty root all
    // give 404.
    ASSERT_EQ(0, ::mkfifo((home_.path() + "/www/fifo.zuna").c_str(), 0600));
    for (const char* uri : {"/missing.zuna", "/folder.zuna", "/fifo.zuna", "/bare/x.zuna"})
        EXPECT_EQ(run(uri).status, 404) << uri;
}

TEST_F(ScriptPages, LiteralTextComesBackByteForByte) {
    // Backslashes, quotes, CRLF, tab and multi-byte UTF-8 must survive the escaping into the
    // script unchanged.
    const std::string literal = "back\\slash \\n \"quoted\" 'single'\r\nline\ttab\n\xc3\xa9t\xc3\xa9 \xe2\x82\xac\n";
    // The two script characters `'\xc3'` and `'\xa9'` come out as exactly those two bytes.
    page("literal.zuna", literal + "<? response.write('\\xc3\\xa9'); ?>" + literal);
    const HttpReply reply = run("/literal.zuna");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, literal + "\xc3\xa9" + literal);
}

TEST_F(ScriptPages, IncludesResolveAgainstTheRequestsDirectory) {
    page("top.zuna", "[top]");
    page("dir/page.zuna",
         "<?@ include file=\"x.zuna\" ?>|<?@ include file=\"/top.zuna\" ?>|<?@ include file=\"missing.zuna\" ?>|"
         "<?@ include file=\"sub/nested.zuna\" ?>");
    page("dir/x.zuna", "[dir x]");
    // Relative paths in an included file still start from the requested page's directory.
    page("dir/sub/nested.zuna", "<?@ include file=\"y.zuna\" ?>");
    page("dir/y.zuna", "[dir y]");
    page("dir/sub/y.zuna", "[sub y]");
    const HttpReply reply = run("/dir/page.zuna");
    EXPECT_EQ(reply.status, 200);
    // Traced: `x.zuna` comes from `dir`, and `/top.zuna` from the root. A missing include adds
    // nothing without failing the page. `nested.zuna`'s `y.zuna` resolves against `dir`, not
    // `dir/sub`.
    EXPECT_EQ(reply.body, "[dir x]|[top]||[dir y]");

    // On a site with a path of its own only the part below that path counts.
    writeHomeFile("subroot/top.zuna", "[sub top]");
    writeHomeFile("subroot/dir/x.zuna", "[sub dir x]");
    writeHomeFile("subroot/dir/page.zuna", "<?@ include file=\"x.zuna\" ?>|<?@ include file=\"/top.zuna\" ?>");
    // `"/sub/dir/page.zuna"` resolves below `"/sub"`, so `"dir"` and the root are taken in
    // `subroot`.
    const HttpReply sub = run("/sub/dir/page.zuna");
    EXPECT_EQ(sub.status, 200);
    EXPECT_EQ(sub.body, "[sub dir x]|[sub top]");
}

TEST_F(ScriptPages, FailingDirectivesFailThePage) {
    page("x.zuna", "x");
    page("self.zuna", "<?@ include file=\"self.zuna\" ?>");
    page("empty.zuna", "");
    const struct {
        const char* name;
        const char* directive;
    } cases[] = {
        {"dotdot", "<?@ include file=\"../x.zuna\" ?>"},
        {"backslash", "<?@ include file=\"a\\x.zuna\" ?>"},
        {"empty", "<?@ include file=\"\" ?>"},
        {"nofile", "<?@ include ?>"},
        {"unknown", "<?@ import file=\"x.zuna\" ?>"},
        {"noquote", "<?@ include file=\"x.zuna ?>"},
        {"twoblanks", "<?@ include  file=\"x.zuna\" ?>"},
        {"toodeep", "<?@ include file=\"self.zuna\" ?>"},
    };
    // Each case is refused as a whole: the body holds only the parsing error, with neither
    // `"before"` nor `"ran"`. Two blanks before `file`, a missing closing quote and a self-include
    // nested too deep all count as failures.
    for (const auto& c : cases) {
        page(std::string("fail-") + c.name + ".zuna", std::string("before") + c.directive + "<? response.write('ran'); ?>");
        const HttpReply reply = run(std::string("/fail-") + c.name + ".zuna");
        EXPECT_EQ(reply.status, 500) << c.name;
        EXPECT_EQ(reply.body, kParsingError) << c.name;
    }
    // A good directive beside them works, also on an empty file.
    page("good.zuna", "<?@include file=\"x.zuna\"?><?@ include file=\"empty.zuna\" ?>");
    // `"<?@include"` with no blank and `"?>"` directly after the quote are accepted; the empty
    // file adds nothing.
    EXPECT_EQ(run("/good.zuna").body, "x");
}

TEST_F(ScriptPages, ScriptErrorsAreReportedInThePage) {
    page("syntax.zuna", "<? var = ; ?>");
    const HttpReply syntax = run("/syntax.zuna");
    EXPECT_EQ(syntax.status, 500);
    EXPECT_EQ(syntax.body.rfind("Script Error in syntax.zuna at line 1: 'SyntaxError: ", 0), 0u) << syntax.body;

    page("line5.zuna", "one\ntwo\n<? var a = 1;\n?>four\n<? undefinedThing(); ?>");
    const HttpReply runtime = run("/line5.zuna");
    EXPECT_EQ(runtime.status, 500);
    EXPECT_EQ(runtime.body,
              "one\ntwo\nfour\nScript Error in line5.zuna at line 5: 'ReferenceError: undefinedThing is not defined'");

    page("markup.zuna", "<? throw new Error('no <b>' + request.getParameter('id') + '</b> & more'); ?>");
    const HttpReply markup = run("/markup.zuna?id=%3Cscript%3E");
    EXPECT_EQ(markup.status, 500);
    // The message is HTML-escaped, including the part taken from the request parameter.
    EXPECT_EQ(markup.body,
              "Script Error in markup.zuna at line 1: 'Error: no &lt;b&gt;&lt;script&gt;&lt;/b&gt; &amp; more'");

    page("long.zuna", "<? throw new Error('x'.repeat(5000)); ?>");
    // A long message is cut, so the whole body is 1023 bytes.
    EXPECT_EQ(run("/long.zuna").body.size(), 1023u);
}

TEST_F(ScriptPages, FlushThenFailureKeepsTheFirstStatus) {
    page("flushed.zuna", "<? response.write('sent'); response.flush(); null.x; ?>");
    const HttpReply reply = run("/flushed.zuna");
    // Once `flush` has sent the 200 head, the later failure cannot change the status; the error
    // text is appended to what was sent.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.rfind("sentScript Error in flushed.zuna at line 1: 'TypeError: ", 0), 0u) << reply.body;
}

TEST_F(ScriptPages, ResponseWritesAndInvalidUsages) {
    page("writes.zuna",
         "<? response.write('a'); response.writeLine('b'); response.write(42);\n"
         "response.write('A\\0B'); response.binaryWrite('A\\0B'); response.writeLine('');\n"
         "var misuse = [function() { response.writeLine(); }, function() { response.writeLine('a', 'b'); },\n"
         "  function() { response.binaryWrite(42); }, function() { response.write(); },\n"
         "  function() { Session.prototype.getGuid.call({}); }, function() { Session.prototype.getGuid(); },\n"
         "  function() { response.write.call(request, 'x'); }, function() { new HttpServerResponse(); }];\n"
         "for (var i = 0; i < misuse.length; ++i) {\n"
         "  try { misuse[i](); response.writeLine('no error'); } catch (e) { response.writeLine(e.message); } } ?>");
    const HttpReply reply = run("/writes.zuna");
    EXPECT_EQ(reply.status, 200);
    // `write(42)` writes `"42"`, `write('A\0B')` stops at the NUL, `binaryWrite` sends all three
    // bytes, and `writeLine('')` adds only the newline. Hence the 10-byte prefix.
    EXPECT_EQ(reply.body, std::string("ab\n42AA\0B\n", 10) +
                              "Invalid usage of writeLine\nInvalid usage of writeLine\nInvalid usage of binaryWrite\n"
                              "Invalid usage of write\nInvalid usage of getGuid\nInvalid usage of getGuid\n"
                              "Invalid usage of write\nInvalid usage of HttpServerResponse\n");
}

TEST_F(ScriptPages, RedirectKeepsLaterWritesAndTypesCanBeReplaced) {
    page("redirect.zuna", "<? response.redirect('/x'); response.write('after'); ?>");
    const HttpReply redirected = run("/redirect.zuna");
    // `redirect` sets 302 and the location, but the page keeps running and its later writes form
    // the body.
    EXPECT_EQ(redirected.status, 302);
    EXPECT_EQ(redirected.header("location"), "/x");
    EXPECT_EQ(redirected.body, "after");

    page("typed.zuna", "<? response.setContentType('text/plain'); response.setContentLength('2'); ?>ok");
    const HttpReply typed = run("/typed.zuna");
    // The page's content type and length replace the defaults; the length is passed as a string.
    EXPECT_EQ(typed.header("content-type"), "text/plain");
    EXPECT_EQ(typed.header("content-length"), "2");
    EXPECT_EQ(typed.body, "ok");
}

TEST_F(ScriptPages, RequestObjectReadsTheRequest) {
    page("request.zuna",
         "<? var r = request;\n"
         "response.writeLine([r.getMethod(), r.getParameter('NAME'), String(r.getParameter('none')), r.getRemoteAddress(),\n"
         "  r.getParameterNames().join(',')].join('|'));\n"
         "response.writeLine(String(r.getAttribute('k'))); r.setAttribute('k', 'v'); response.writeLine(r.getAttribute('k'));\n"
         "r.removeAttribute('k'); response.writeLine(String(r.getAttribute('k'))); ?>");
    const HttpReply reply = run("/request.zuna?name=value&b=%C3%A9");
    EXPECT_EQ(reply.status, 200);
    // Parameter names are matched regardless of case (`'NAME'` finds `name`), and a missing one
    // gives null. Names are listed as `b,name`, not in query order.
    EXPECT_EQ(reply.body, "GET|value|null|127.0.0.1|b,name\nnull\nv\nnull\n");

    // Parameter values cross as bytes: UTF-8 goes through unchanged.
    page("echo.zuna", "<? response.write(request.getParameter('b').length + ':' + request.getParameter('b')); ?>");
    // The two bytes of `"é"` arrive as two script characters and are written back as the same two
    // bytes.
    EXPECT_EQ(run("/echo.zuna?b=%C3%A9").body, "2:\xc3\xa9");
}

TEST_F(ScriptPages, ErrorPageReadsTheErrorStatus) {
    page("_public/error.zuna", "error <? response.write(request.getAttribute('zuna.httpconnector.error.statuscode')); ?>");
    // "/_private/" paths are refused with 403, which the site sends to its error page.
    const HttpReply reply = run("/_private/x.zuna");
    EXPECT_EQ(reply.body, "error 403");
}

TEST_F(ScriptPages, SessionObject) {
    page("_public/anonymous.zuna", "<? response.write(String(session)); ?>");
    // An anonymous request on a `_public` path has no session, so `session` is null.
    EXPECT_EQ(get("/_public/anonymous.zuna").body, "null");

    page("session.zuna",
         "<? response.writeLine([session.getGuid(), session.getUserGuid(), session.getRemoteAddress(),\n"
         "  session.getDbId() > 0, session.getCreationTime() instanceof Date, session.getCreationTime().getTime(),\n"
         "  String(session.getAttribute('color'))].join('|'));\n"
         "session.setAttribute('color', 'blue'); ?>");
    const HttpReply first = run("/session.zuna");
    const std::string guid = sessionGuidOf(first);
    ASSERT_FALSE(guid.empty()) << first.header("set-cookie");
    const std::shared_ptr<Session> session = HttpServer::instance()->getSessionManager().findSessionByGuid(guid);
    ASSERT_TRUE(session);
    // The creation time is kept in seconds; times 1000 it equals the Date's milliseconds.
    EXPECT_EQ(first.body, guid + "|" + kAliceGuid + "|127.0.0.1|true|true|" +
                              std::to_string(session->getCreationTime() * 1000) + "|null\n");

    const std::string cookie = "Cookie: sessionguid=" + guid + "\r\n";
    page("color.zuna", "<? response.write(session.getAttribute('color')); session.removeAttribute('color');\n"
                       "response.write('/' + session.getAttribute('color')); ?>");
    EXPECT_EQ(get("/color.zuna", cookie).body, "blue/null");

    page("logout.zuna", "<? session.invalidate(); response.write(session.getGuid() == '" + guid + "'); ?>");
    const HttpReply logout = get("/logout.zuna", cookie);
    // After `invalidate`, `getGuid` still gives the old GUID, but the manager no longer finds the
    // session.
    EXPECT_EQ(logout.body, "true");
    EXPECT_FALSE(HttpServer::instance()->getSessionManager().findSessionByGuid(guid));
    // The cookie names a dead session and no credentials are sent, so the request is refused with
    // 401.
    EXPECT_EQ(get("/color.zuna", cookie).status, 401);
}

TEST_F(ScriptPages, PromiseReactionsRunAfterThePageWithinItsRun) {
    page("promise.zuna",
         "<? Promise.resolve(1).then(function(v) { response.write('then' + v); }); response.write('main'); ?>");
    // Promise reactions run after the page's main script and before the response ends.
    EXPECT_EQ(run("/promise.zuna").body, "mainthen1");
    page("rejected.zuna", "<? Promise.resolve().then(function() { missing(); }); ?>ok");
    // A rejection nobody handles does not fail the page.
    EXPECT_EQ(run("/rejected.zuna").body, "ok");
}

TEST_F(ScriptPages, EachRunHasAFreshGlobal) {
    page("global.zuna", "<? response.write(typeof counter); counter = 1; Object.prototype.leak = 1; ?>");
    // Neither the global `counter` nor the `Object.prototype` addition carries over to the next
    // run.
    EXPECT_EQ(run("/global.zuna").body, "undefined");
    EXPECT_EQ(run("/global.zuna").body, "undefined");

    // Classes and predefined objects are made as pages name them, yet a page that lists the
    // global's names sees them all, the predefined objects in their order.
    page("names.zuna",
         "<? var names = Object.getOwnPropertyNames(this);\n"
         "response.write([Object.keys(this).join(), typeof File, typeof Site, names.indexOf('UserManager') >= 0,\n"
         "  names.indexOf('DatabaseConnection') >= 0, names.indexOf('Array') >= 0, site !== null, delete response,\n"
         "  (response = 1, typeof response)].join('|')); ?>");
    // The page's own `var` is listed before the predefined objects. `File` and `Site` are
    // functions. `delete response` fails, and assigning to `response` leaves it an object.
    EXPECT_EQ(run("/names.zuna").body, "names,response,request,server,session,site|function|function|true|true|true|"
                                       "true|false|object");
    page("_public/names.zuna", "<? response.write(Object.keys(this).join() + '|' + session); ?>");
    // A public page lists the same predefined objects, with `session` null.
    EXPECT_EQ(run("/_public/names.zuna").body, "response,request,server,session,site|null");
}

TEST_F(ScriptPages, EditedPagesAndIncludesAreServedAtOnce) {
    page("_public/cache/inc.zuna", "[inc 1]");
    page("_public/cache/a.zuna", "a<?@ include file=\"inc.zuna\" ?>");
    page("_public/cache/b.zuna", "b<?@ include file=\"inc.zuna\" ?><?@ include file=\"later.zuna\" ?>");
    // Every page here is public, so no session ties the requests to one worker.
    const auto expectPages = [this](const std::string& a, const std::string& b, const char* step) {
        // Several times, so that more than one worker has run each page (no log-on: no sessions).
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(get("/_public/cache/a.zuna").body, a) << step;
            EXPECT_EQ(get("/_public/cache/b.zuna").body, b) << step;
        }
    };
    expectPages("a[inc 1]", "b[inc 1]", "first");
    // Edits within the same moment that keep the size.
    page("_public/cache/inc.zuna", "[inc 2]");
    expectPages("a[inc 2]", "b[inc 2]", "include edited");
    page("_public/cache/a.zuna", "A<?@ include file=\"inc.zuna\" ?>");
    expectPages("A[inc 2]", "b[inc 2]", "page edited");
    page("_public/cache/later.zuna", "[later]");
    expectPages("A[inc 2]", "b[inc 2][later]", "missing include made");

    // Once the files are old enough for their stamps alone to tell a change.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    expectPages("A[inc 2]", "b[inc 2][later]", "settled");
    const std::string include = home_.path() + "/www/_public/cache/inc.zuna";
    struct stat before;
    ASSERT_EQ(0, ::stat(include.c_str(), &before));
    page("_public/cache/inc.zuna", "[inc 3]");
    // Even with its old modification time put back.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, include.c_str(), times, 0));
    expectPages("A[inc 3]", "b[inc 3][later]", "settled include edited");
    ASSERT_EQ(0, std::remove((home_.path() + "/www/_public/cache/later.zuna").c_str()));
    ASSERT_EQ(0, std::remove((home_.path() + "/www/_public/cache/a.zuna").c_str()));
    EXPECT_EQ(get("/_public/cache/a.zuna").status, 404);
    // With `later.zuna` gone, that include adds nothing again, while the deleted page itself is
    // 404.
    EXPECT_EQ(get("/_public/cache/b.zuna").body, "b[inc 3]");
}

// No setup of its own; the test writes its home and starts the server itself.
class DefaultHandlers : public ServerFixture {};

TEST_F(DefaultHandlers, TheDefaultConfigurationServesScriptPages) {
    SiteXml root;
    root.name = "root";
    root.root = "www";
    root.anonymousAccess = true;
    root.anonymousUserGuid = kGuestGuid;
    writeUsers(userXml(kGuestGuid, "guest", "secret"));
    writeSites({root});
    writeHomeFile("www/page.zuna", "<? response.write('from the default entry'); ?>");
    initializeCore(Settings());
    ASSERT_FALSE(HasFatalFailure());

    // The shipped handler list, with the fixture's address and port.
    ConfigManager* config = ConfigManager::instance();
    // The shipped defaults replace the core's settings, and only the address and port are then
    // overridden. `configLoaded` makes the server take up the new configuration before `start`.
    config->restoreDefaults();
    config->setString("httpServer.connector.serverAddress", "127.0.0.1");
    config->setInt("httpServer.connector.serverPort", port_);
    HttpServer::instance()->configLoaded(Event());
    ASSERT_TRUE(HttpServer::instance()->start());
    EXPECT_EQ(get("/page.zuna").body, "from the default entry");
    // The time-out is read with its default and never written into the file.
    EXPECT_FALSE(config->has("jsHandler.scriptTimeout"));
}

}  // namespace
