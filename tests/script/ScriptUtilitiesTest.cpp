// The file, database, indexer, log and HTTP client objects of pages, through the running server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "ServerFixture.h"
#include "Mp3Fixture.h"
#include "db/DatabaseManager.h"
#include "media/Indexer.h"
#include "media/MetadataMappings.h"
#include "support/StubHttpServer.h"

namespace {

class ScriptUtilities : public ServerFixture {
protected:
    // The server reads the users and sites when it starts, so they are written before startServer.
    // Anonymous access with the guest account lets run() fetch pages without sending credentials.
    void SetUp() override {
        SiteXml root;
        root.name = "root";
        root.root = "www";
        root.anonymousAccess = true;
        root.anonymousUserGuid = kGuestGuid;
        writeUsers(userXml(kGuestGuid, "guest", "secret"));
        writeSites({root});
        Settings settings;
        // Pages whose URL ends in .zuna are handed to JsHandler, so both page.zuna and
        // picture.zuna below run as scripts.
        settings.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
        startServer(settings);
    }

    // Each call overwrites the same page, wrapping the script in <? ?> so the whole file is
    // script. Only the body is returned and the status is dropped, so a failing page shows up as
    // an unexpected body.
    std::string run(const std::string& script) {
        writeHomeFile("www/page.zuna", "<? " + script + " ?>");
        return get("/page.zuna").body;
    }
};

// Lines reach the server log with their percent signs kept literal, while the newline and the 0x7f
// character are written as %0A and %7F. Debug lines are dropped, and isDebug reports false, until
// the log manager's debug flag is set.
TEST_F(ScriptUtilities, LogManagerWritesPlainTextLines) {
    EXPECT_EQ(run("var log = server.getLogManager(); log.info('100% done %s'); log.warning('a\\nb\\x7f');"
                  "log.debug('hidden'); response.write(log.isDebug());"),
              "false");
    // On failure the captured log lines are printed to help find the mismatch.
    EXPECT_TRUE(log_.has(kLogInfo, "JsLogManager", "100% done %s")) << ::testing::PrintToString(log_.lines());
    EXPECT_TRUE(log_.has(kLogWarning, "JsLogManager", "a%0Ab%7F"));
    EXPECT_EQ(log_.count("JsLogManager", "hidden"), 0);

    // The log manager is a singleton shared with the running server, so turning debug on here
    // changes what the next page sees and logs.
    LogManager::instance()->setDebug(true);
    EXPECT_EQ(run("var log = server.getLogManager(); log.debug('shown'); response.write(log.isDebug());"), "true");
    EXPECT_TRUE(log_.has(kLogDebug, "JsLogManager", "shown"));
}

TEST_F(ScriptUtilities, HttpClientRequestFromAPage) {
    // The peer answers 201, echoes the request target in an X-Seen header and sends back the
    // request body. The reply therefore shows how the client built the URI and the body.
    StubHttpServer peer([](const StubRequest& request) {
        return "HTTP/1.1 201 Made\r\nX-Seen: " + request.target + "\r\n\r\n" + request.body;
    });
    const std::string port = std::to_string(peer.port());
    // With POST, setQueryString ends up on the target as /x?q=1 while setParameter becomes the
    // body a=1. getHeader returns the status line and headers up to and including the blank line.
    EXPECT_EQ(run("var r = new HttpClientRequest('127.0.0.1', '/x', " + port + ");"
                  "r.setMethod('POST'); r.setQueryString('q=1'); r.setParameter('a', '1');"
                  "var answer = r.execute();"
                  "response.write([r.getHost(), r.getUri(), r.getPort() == " + port + ", answer.getStatusCode(),"
                  " answer.getBody(), answer.getHeader()].join('|'));"),
              "127.0.0.1|/x|true|201|a=1|HTTP/1.1 201 Made\r\nX-Seen: /x?q=1\r\n\r\n");

    // A closed port gives undefined; misuse raises the invalid usage.
    const std::string closed = [] {
        // The stub is destroyed when the lambda returns, so the page connects to a port it no
        // longer serves.
        StubHttpServer gone([](const StubRequest&) { return std::string(); });
        return std::to_string(gone.port());
    }();
    // A failed connection makes execute return undefined instead of throwing.
    EXPECT_EQ(run("response.write(typeof new HttpClientRequest('127.0.0.1', '/', " + closed + ").execute());"),
              "undefined");
    // Calling without new, port 0 or 65536, and execute on a plain object each throw. The message
    // names the constructor or the method that was misused.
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

// Pages that make the items table of the "server" database, a real file of the home.
constexpr const char* kItems =
    "var db = server.getDatabaseManager(); var c = db.getConnection('server');"
    "c.executeNonQuery('CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT)');";

// Each executeNonQuery returns true on success. The third insert uses literal values, and
// getInsertId then gives its id, 3. The second run is a fresh page, yet the rows are still there
// because the database outlives the page.
TEST_F(ScriptUtilities, DatabaseQueriesInThreeFormats) {
    EXPECT_EQ(run(std::string(kItems) +
                  "var done = [c.executeNonQuery('INSERT INTO items VALUES (?, ?)', 1, 'a'),"
                  " c.executeNonQuery('INSERT INTO items VALUES (?, ?)', 2, 'b'),"
                  " c.executeNonQuery('INSERT INTO items VALUES (3, \\'c\\')')];"
                  "response.write(done.join(',') + '|' + c.getInsertId()); db.releaseConnection(c);"),
              "true,true,true|3");
    // executeString separates columns with ';' and rows with '|'. executeXml gives one item per
    // row with the columns as attributes, laid out with tabs and CRLF. executeJson quotes every
    // value, so id 1 comes out as "1".
    EXPECT_EQ(run(std::string(kItems) +
                  "var q = 'SELECT id, name FROM items ORDER BY id';"
                  "response.write([c.executeString(q), c.executeXml(q), c.executeJson(q)].join('#'));"),
              "1;a|2;b|3;c#"
              "<result>\r\n\t<item id=\"1\" name=\"a\" />\r\n\t<item id=\"2\" name=\"b\" />\r\n"
              "\t<item id=\"3\" name=\"c\" />\r\n</result>\r\n#"
              "[{ \"id\" : \"1\",\"name\" : \"a\" },\r\n{ \"id\" : \"2\",\"name\" : \"b\" },\r\n"
              "{ \"id\" : \"3\",\"name\" : \"c\" }]");
    // No rows: null, the bare envelopes; a bound parameter selects.
    EXPECT_EQ(run(std::string(kItems) +
                  "var q = 'SELECT id, name FROM items WHERE id > ?';"
                  "response.write([c.executeString(q, 9) === null, c.executeXml(q, 9), c.executeJson(q, 9),"
                  " c.executeJson('SELECT name FROM items WHERE id = ?', 2.0)].join('#'));"),
              "true#<result>\r\n</result>\r\n#[]#[{ \"name\" : \"b\" }]");
}

// Bound values are stored as text and never run, so the DROP TABLE string comes back intact. XML
// escapes quotes, ampersand and angle brackets, while JSON escapes only the quote, backslash and
// newline. A null argument is stored as SQL NULL (typeof gives null), yet both formats render it
// as an empty string.
TEST_F(ScriptUtilities, DatabaseValuesAreBoundAndEscaped) {
    EXPECT_EQ(run(std::string(kItems) +
                  "c.executeNonQuery('INSERT INTO items VALUES (?, ?)', 1, '\\'; DROP TABLE items; --');"
                  "c.executeNonQuery('INSERT INTO items VALUES (?, ?)', 2, 'say \"R&R\" <b>\\\\\\n');"
                  "c.executeNonQuery('INSERT INTO items VALUES (?, ?)', 3, null);"
                  "var q = 'SELECT name FROM items ORDER BY id';"
                  "response.write([c.executeXml(q), c.executeJson(q),"
                  " c.executeString('SELECT count(*), typeof(name) FROM items WHERE id = 3')].join('#'));"),
              "<result>\r\n\t<item name=\"'; DROP TABLE items; --\" />\r\n"
              "\t<item name=\"say &quot;R&amp;R&quot; &lt;b&gt;\\\n\" />\r\n\t<item name=\"\" />\r\n</result>\r\n#"
              "[{ \"name\" : \"'; DROP TABLE items; --\" },\r\n{ \"name\" : \"say \\\"R&R\\\" <b>\\\\\\n\" },\r\n"
              "{ \"name\" : \"\" }]#1;null");
}

// A failing statement gives false from executeNonQuery and undefined from the executeX calls. An
// unknown connection name also gives undefined.
TEST_F(ScriptUtilities, DatabaseFailuresAndReleasedConnections) {
    EXPECT_EQ(run(std::string(kItems) +
                  "response.write([c.executeNonQuery('INSERT INTO nowhere VALUES (1)'),"
                  " typeof c.executeJson('SELEKT 1'), typeof db.getConnection('nosuch')].join('|'));"),
              "false|undefined|undefined");
    EXPECT_TRUE(log_.has(kLogWarning, "JsDatabaseConnection", "Failed to execute query [no such table: nowhere]"))
        << ::testing::PrintToString(log_.lines());
    // There are exactly two warnings, from the insert into nowhere and from SELEKT. The unknown
    // connection name adds none. In the next page, releasing twice is accepted and a released
    // connection answers undefined to every call. Its DROP TABLE has no effect, so the final count
    // over the still-present items table is 0.
    EXPECT_EQ(log_.count("JsDatabaseConnection", "Failed to execute query"), 2);

    // A released connection does nothing; wrong arguments raise the invalid usage.
    EXPECT_EQ(run(std::string(kItems) +
                  "db.releaseConnection(c); db.releaseConnection(c);"
                  "var out = [typeof c.executeNonQuery('DROP TABLE items'), typeof c.executeString('SELECT 1'),"
                  " typeof c.getInsertId()];"
                  "[function() { db.releaseConnection(); }, function() { db.releaseConnection({}); },"
                  " function() { db.releaseConnection(c, c); }, function() { db.getConnection('server').getInsertId(1); },"
                  " function() { c.executeJson.call(db, 'SELECT 1'); }].forEach(function(f) {"
                  "  try { f(); out.push('no error'); } catch (e) { out.push(e.message); } });"
                  "var again = db.getConnection('server');"
                  "response.write(out.join('|') + '|' + again.executeString('SELECT count(*) FROM items'));"),
              "undefined|undefined|undefined|Invalid usage of releaseConnection|Invalid usage of releaseConnection|"
              "Invalid usage of releaseConnection|Invalid usage of getInsertId|Invalid usage of executeJson|0");
}

// The existing comment covers the loop. Passing true as the second argument of getConnection asks
// for the exclusive mode.
TEST_F(ScriptUtilities, ExclusiveLockOfAForgottenConnectionIsFreedAfterTheRun) {
    // Each page takes the exclusive lock and never releases it: the collection after the run gives
    // connection and lock back, so the next pages (on any worker) get them again.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(run("var c = server.getDatabaseManager().getConnection('server', true);"
                      "response.write(c.executeString('SELECT 1'));"),
                  "1");
    }
    // After the pages, the test process itself can still take the exclusive connection, which
    // shows that none of the pages kept it.
    ScopedConnection writer("server", ConnectionMode::kExclusive);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->executeInt64("SELECT 2"), 2);
}

// The '../www/data' and '/data/../page.zuna' paths are refused even though both resolve inside the
// site, as are a backslash and an empty path. A trailing slash is accepted, and getName drops it.
TEST_F(ScriptUtilities, FilePathsOfTheSite) {
    writeHomeFile("www/data/a.mp3", "a");
    writeHomeFile("www/data/b.jpg", "b");
    // The nested folder makes sub appear as a directory in the listings.
    writeHomeFile("www/data/sub/c.txt", "c");
    // Accepted paths (relative to the page or to the site) and refused ones.
    EXPECT_EQ(run("var out = [];"
                  "['data', '/data/a.mp3', 'data/sub/', '../www/data', '/data/../page.zuna', 'data\\\\a.mp3', '']"
                  ".forEach(function(p) {"
                  "  try { var f = new File(p); out.push(f.getName() + ':' + f.exists() + f.isDirectory() + f.isFile()); }"
                  "  catch (e) { out.push(e.message); } });"
                  "try { File('data'); } catch (e) { out.push(e.message); }"
                  "response.write(out.join('|'));"),
              "data:truetruefalse|a.mp3:truefalsetrue|sub:truetruefalse|Invalid usage of File|Invalid usage of File|"
              "Invalid usage of File|Invalid usage of File|Invalid usage of File");

    // Listings with no pattern, unanchored patterns, two arguments (no filter) and a missing folder.
    EXPECT_EQ(run("function names(list) {"
                  "  return list === undefined ? 'undefined' : list.map(function(f) { return f.getName(); }).sort().join(','); }"
                  "var d = new File('data');"
                  "response.write([names(d.getFiles()), names(d.getFiles('jpg')), names(d.getFiles('^b')),"
                  " names(d.getFiles('\\\\.mp3$')), names(d.getFiles('zzz', 1)), names(new File('none').getFiles()),"
                  " d.getFiles('jpg')[0].isFile()].join('|'));"),
              "a.mp3,b.jpg,sub|b.jpg|b.jpg|a.mp3|a.mp3,b.jpg,sub|undefined|true");
    // A pattern that cannot be compiled throws instead of returning undefined. In the listings
    // above, a pattern matches anywhere in the name unless anchored, and a second argument turns
    // the filter off.
    EXPECT_EQ(run("try { new File('data').getFiles('(['); response.write('no error'); }"
                  "catch (e) { response.write(e.message); }"),
              "Invalid usage of getFiles");

    // A missing path is no directory, so it counts as a file; a folder is made once.
    EXPECT_EQ(run("var m = new File('data/missing'), n = new File('data/new');"
                  "response.write([m.exists(), m.isFile(), n.createDirectory(), n.createDirectory(), n.isDirectory(),"
                  " new File('data/none/deeper').createDirectory()].join('|'));"),
              "false|true|true|false|true|false");
    // Confirms on disk that createDirectory made the folder under the site root. Creating
    // data/none/deeper fails because its parent is missing.
    EXPECT_TRUE(std::filesystem::is_directory(home_.path() + "/www/data/new"));
}

// The fifo carries an .mp3 name, so the mapping applies to it. It still yields no pictures and an
// empty metadata object, because only regular files are read. Opening a fifo for reading would
// wait for a writer. A missing file also yields an empty list.
TEST_F(ScriptUtilities, IndexerReadsPicturesAndMetadataOfRegularFiles) {
    MetadataMappings mappings;
    mappings.add("\\.mp3$", "TagLibReader");
    // The indexer is a singleton used by the running server, so these mappings apply to the pages
    // below.
    Indexer::instance()->setMappings(mappings);
    Mp3Tags tags;
    tags.title = "Rock & Roll";
    const std::vector<char> front = {'\x89', 'P', 'N', 'G', '\0', '\xff', '\r', '\n'};
    // The pictures come back in this order, and getSize and the length of getData both equal the
    // byte counts, 5 and 8.
    tags.pictures = {{"image/jpeg", {'\xff', '\xd8', '\xff', '\0', 'j'}}, {"image/png", front}};
    const std::string mp3 = home_.path() + "/song.mp3";
    writeMp3(mp3, 10, &tags);
    const std::string fifo = home_.path() + "/blocked.mp3";
    // Creating the fifo must succeed, or the later checks would test nothing.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const std::string indexer = "var ix = server.getIndexer();";
    EXPECT_EQ(run(indexer + "var images = ix.readMetadataImages('" + mp3 + "');"
                  "response.write(images.map(function(i) {"
                  "  return i.getMimeType() + ':' + i.getSize() + ':' + i.getData().length; }).join(',')"
                  " + '|' + ix.readMetadata('" + mp3 + "').mdTitle"
                  " + '|' + ix.readMetadataImages('" + fifo + "').length"
                  " + '|' + JSON.stringify(ix.readMetadata('" + fifo + "'))"
                  " + '|' + ix.readMetadataImages('" + home_.path() + "/none.mp3').length);"),
              "image/jpeg:5:5,image/png:8:8|Rock & Roll|0|{}|0");
    // binaryWrite sends exactly the picture's bytes.
    writeHomeFile("www/picture.zuna",
                  "<? response.binaryWrite(server.getIndexer().readMetadataImages('" + mp3 + "')[1].getData()); ?>");
    // The picture holds a zero byte plus CR and LF, so an equal body shows that binaryWrite sends
    // the bytes unchanged.
    EXPECT_EQ(get("/picture.zuna").body, std::string(front.begin(), front.end()));
    EXPECT_EQ(run(indexer + "var out = [];"
                  "[function() { ix.readMetadata(); }, function() { MetadataImage.prototype.getData.call(ix); }]"
                  ".forEach(function(f) { try { f(); out.push('no error'); } catch (e) { out.push(e.message); } });"
                  "response.write(out.join('|'));"),
              "Invalid usage of readMetadata|Invalid usage of getData");
}

// This fixture has no SetUp, so the test writes its own users and a site without anonymous access
// before starting the server.
class ScriptSessions : public ServerFixture {};

// The page finds its own session by guid and gets undefined for an unknown guid. The second
// request, with the same credentials but from another client address, raises the session count
// from 1 to 2.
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
