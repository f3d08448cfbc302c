// The server, site, user, group and share objects of script pages, through the running server:
// real pages in a temporary home with users, groups, shares and sites, requested over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ServerFixture.h"
#include "http/HttpServer.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/HttpStream.h"
#include "media/ShareManager.h"
#include "script/Engine.h"
#include "script/PageFile.h"
#include "security/UserManager.h"
#include "site/SiteManager.h"

namespace {

// Fixed group GUIDs, used both in the group records and, for admins, in the Music share's
// permission.
const char* const kOldGroupGuid = "00000000-0000-1000-8000-0000000000a1";
const char* const kAdminsGroupGuid = "00000000-0000-1000-8000-0000000000a2";

// Builds one group record for `users.xml`. The admin element is always `true`; the disabled flag
// is given. Options are inserted as raw elements, and there is one `userGuid` per member in the
// given order.
std::string groupXml(const std::string& guid, const std::string& name, bool disabled, const std::string& options,
                     const std::vector<std::string>& members) {
    std::string xml = "<group><guid>" + guid + "</guid><name>" + name + "</name><disabled>" +
                      (disabled ? "true" : "false") + "</disabled><admin>true</admin><options>" + options +
                      "</options><members>";
    for (const std::string& member : members) xml += "<userGuid>" + member + "</userGuid>";
    return xml + "</members></group>";
}

// Reads a whole file as raw bytes into a string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts the updates the manager announces for bob (alice's log-ons update her) and for groups.
class UpdateCounter : public UserManagerListener {
public:
    // Only bob's updates are counted, since the requests log alice on and so update her record.
    void userUpdated(const Event&, const User& user) override {
        if (user.name() == "bob") ++bobs;
    }
    void groupUpdated(const Event&, const Group&) override { ++groups; }
    // Atomic because the counters are read by the test thread while pages run on the server's
    // threads.
    std::atomic<int> bobs{0};
    std::atomic<int> groups{0};
};

// Three users, two groups, two shares and two sites, served with `JsHandler` for `.zuna`. Every
// page is requested as alice.
class ScriptObjects : public ServerFixture {
protected:
    void SetUp() override {
        // bob is an administrator through "admins" only: "old", first in his group order, is
        // disabled, so neither its role nor its options count.
        writeUsers(userXml(kAliceGuid, "alice", "secret", "<options><option name=\"color\">red</option></options>") +
                       userXml(kBobGuid, "bob", "secret",
                               "<logins>7</logins><lastKnownIp>10.1.2.3</lastKnownIp><lastLoginTime>1700000000"
                               "</lastLoginTime><options><option name=\"color\">blue</option></options>") +
                       userXml(kCarolGuid, "carol", "secret", "<browser>true</browser>"),
                   groupXml(kOldGroupGuid, "old", true,
                            "<option name=\"size\">big</option><option name=\"theme\">light</option>",
                            {kBobGuid, kCarolGuid}) +
                       groupXml(kAdminsGroupGuid, "admins", false,
                                "<option name=\"color\">green</option><option name=\"theme\">dark</option>", {kBobGuid}));
        // The Music share allows only members of the admins group coming from `127.0.0.*`. The
        // Open share has no permissions element at all.
        writeHomeFile("conf/shares.xml",
                      "<shares><share><guid>00000000-0000-1000-8000-0000000000b1</guid><name>Music</name><path>" +
                          home_.path() + "/music</path><permissions><permission><userGuid></userGuid><groupGuid>" +
                          kAdminsGroupGuid +
                          "</groupGuid><remoteAddress>127.0.0.*</remoteAddress><allowed>true</allowed></permission>"
                          "</permissions></share><share><guid>00000000-0000-1000-8000-0000000000b2</guid><name>Open"
                          "</name><path>" +
                          home_.path() + "/open</path></share></shares>");
        writeHomeFile("music/a.mp3", "not really audio");
        writeHomeFile("open/b.txt", "b");
        SiteXml sub;
        sub.name = "sub";
        sub.path = "/sub";
        sub.root = "subroot";
        SiteXml root;
        root.name = "root";
        root.root = "www";
        // The sub site, with path `"/sub"`, is listed before root, which has no path of its own.
        writeSites({sub, root});
        settings_.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
        startServer(settings_);
    }

    void page(const std::string& path, const std::string& content) { writeHomeFile("www/" + path, content); }
    // Every run logs on as alice with basic authorization.
    HttpReply run(const std::string& uri) { return get(uri, alice_); }

    static std::shared_ptr<Site> rootSite() { return SiteManager::instance()->findSiteByName("root"); }

    // Waits (bounded) until a page has set the root site's attribute `name`.
    static bool waitForAttribute(const std::string& name) {
        // Polls up to 1000 times, 10 ms apart (about ten seconds), matching the ten-second limit
        // `kHold` gives itself.
        for (int i = 0; i < 1000; ++i) {
            if (rootSite()->getAttribute(name)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Reads the manager's current record, not a page's copy. `"(no user)"` and `"(none)"` mark a
    // missing user or option so they cannot be mistaken for stored values.
    static std::string liveOption(const std::string& userName, const std::string& option) {
        User user;
        std::string value = "(none)";
        if (!UserManager::instance()->findUserByName(userName, &user)) return "(no user)";
        user.getOption(option, value);
        return value;
    }

    // The script of a page that holds its copies until the test sets the site attribute "go".
    static constexpr const char* kHold =
        "site.setAttribute('holding', '1'); var end = Date.now() + 10000;\n"
        "while (site.getAttribute('go') === null && Date.now() < end) {}\n";

    // Kept so a test can restart the server with the same settings.
    Settings settings_;
    const std::string alice_ = basicAuthorization("alice", "secret");
};

TEST_F(ScriptObjects, ManagersFindRecordsAndAnswerRoleQuestions) {
    // Each `line()` call writes one row of `|`-separated results, so a mismatch points to one
    // group of checks. Lookups are by name regardless of case (`'BOB'`, `'ADMINS'`, `'music'`).
    // Failed lookups give undefined rather than null, and `findUserByDbId` also takes the id as a
    // string.
    page("lookups.zuna",
         "<? var users = server.getUserManager(), shares = server.getShareManager();\n"
         "function line(values) { response.writeLine(values.join('|')); }\n"
         "function names(list) { return list.map(function(r) { return r.getName(); }).join(','); }\n"
         "var bob = users.findUserByName('BOB'), carol = users.findUserByName('carol');\n"
         "line([users.findUserByName('nobody') === undefined, users.findUserByName('nobody') === null,\n"
         "  users.findUserByGuid('x') === undefined, users.findUserByDbId(999999) === undefined,\n"
         "  users.findGroupByName('none') === undefined, shares.findShareByName('none') === undefined]);\n"
         "line([names(users.getUsers()), names(users.getGroups()), names(shares.getShares())]);\n"
         "line([bob.getName(), users.findUserByGuid(bob.getGuid()).getName(), users.findUserByDbId(bob.getDbId()).getName(),\n"
         "  users.findUserByDbId(String(bob.getDbId())).getName(), bob.getDbId() > 0]);\n"
         "var admins = users.findGroupByName('ADMINS');\n"
         "line([admins.getGuid(), users.findGroupByDbId(admins.getDbId()).getName(),\n"
         "  users.findGroupByGuid(admins.getGuid()).getName(), admins.getOption('theme'), admins.getOptionNames()]);\n"
         "line([bob.isRoleAdmin(), carol.isRoleAdmin(), carol.isRoleBrowser(), bob.isRoleBrowser(),\n"
         "  request.getUser().isRoleAdmin()]);\n"
         "line([bob.getOption('color'), String(bob.getOption('theme')), bob.getOptionNames(), bob.getRoleOption('color'),\n"
         "  bob.getRoleOption('theme'), String(bob.getRoleOption('size')), bob.getRoleOptionNames()]);\n"
         "line([bob.getLastLoginTime() instanceof Date, bob.getLastLoginTime().getTime(), bob.getLastKnownIp(),\n"
         "  bob.getLogins()]);\n"
         "var music = shares.findShareByName('music');\n"
         "line([music.getName(), shares.findShareByGuid(music.getGuid()).getName(),\n"
         "  shares.findShareByDbId(music.getDbId()).getName(), typeof music.getFiles(), typeof music.getDirectories()]);\n"
         "line([music.checkPermission(bob, '127.0.0.1'), music.checkPermission(bob, '10.0.0.1'),\n"
         "  music.checkPermission(carol, '127.0.0.1'), music.checkPermission(request.getUser(), '127.0.0.9')]);\n"
         "line([server.getUserManager() !== users, typeof request.getUser(), request.getUser().getName()]); ?>");
    const HttpReply reply = run("/lookups.zuna");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, std::string("true|false|true|true|true|true\n"
                                      "alice,bob,carol|old,admins|Music,Open\n"
                                      "bob|bob|bob|bob|true\n") +
                              kAdminsGroupGuid +
                              "|admins|admins|dark|color,theme\n"
                              "true|false|true|false|false\n"
                              "blue|null|color|blue|dark|null|color,theme\n"
                              "true|1700000000000|10.1.2.3|7\n"
                              "Music|Music|Music|number|number\n"
                              "true|false|false|false\n"
                              "true|object|alice\n");

    // Without a user, as on a public page, getUser leaves its result undefined.
    page("_public/nouser.zuna", "<? response.write(request.getUser() === undefined); ?>");
    // No credentials are sent on this `_public` path, so the page runs without a user.
    EXPECT_EQ(get("/_public/nouser.zuna").body, "true");
}

TEST_F(ScriptObjects, WrongArgumentsAreInvalidUsages) {
    // Each misuse runs in its own try block, so one error does not skip the rest. The message
    // names the function or constructor: wrong arity, wrong argument type, a wrong `this`
    // (`getName` on a share, `getUsers` on a plain object) and direct construction of `User` are
    // all rejected.
    page("misuse.zuna",
         "<? var users = server.getUserManager(), music = server.getShareManager().findShareByName('Music');\n"
         "var bob = users.findUserByName('bob');\n"
         "var misuse = [function() { music.checkPermission('bob', '127.0.0.1'); },\n"
         "  function() { music.checkPermission(bob); }, function() { music.checkPermission(bob, 42); },\n"
         "  function() { music.checkPermission(bob, '127.0.0.1', 1); }, function() { users.findUserByName(); },\n"
         "  function() { users.findUserByDbId(); }, function() { bob.setOption('a'); },\n"
         "  function() { User.prototype.getName.call(music); }, function() { new User(); },\n"
         "  function() { UserManager.prototype.getUsers.call({}); }, function() { server.execute(); },\n"
         "  function() { site.getOption(); }];\n"
         "for (var i = 0; i < misuse.length; ++i) {\n"
         "  try { misuse[i](); response.writeLine('no error'); } catch (e) { response.writeLine(e.message); } } ?>");
    const HttpReply reply = run("/misuse.zuna");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              "Invalid usage of checkPermission\nInvalid usage of checkPermission\nInvalid usage of checkPermission\n"
              "Invalid usage of checkPermission\nInvalid usage of findUserByName\nInvalid usage of findUserByDbId\n"
              "Invalid usage of setOption\nInvalid usage of getName\nInvalid usage of User\n"
              "Invalid usage of getUsers\nInvalid usage of execute\nInvalid usage of getOption\n");
}

TEST_F(ScriptObjects, OptionEditsReachTheLiveRecordAndTheFile) {
    // The listener counts announcements from here on; it is removed before the server stops.
    UpdateCounter updates;
    UserManager::instance()->addListener(&updates);

    // Reads through an object see its own edits at once.
    page("set.zuna",
         "<? var me = request.getUser(); me.setOption('lang', 'fr'); me.setOption('color', 'black');\n"
         "me.removeOption('color'); response.write(me.getOption('lang') + '/' + me.getOption('color') + '/' +\n"
         "  me.getOptionNames() + '/' + me.getRoleOption('lang')); ?>");
    // Color was set then removed, so it reads null. `getRoleOption` already sees the page's own
    // `lang` edit.
    EXPECT_EQ(run("/set.zuna").body, "fr/null/lang/fr");
    // The copy was written back before the response went out.
    EXPECT_EQ(liveOption("alice", "lang"), "fr");
    EXPECT_EQ(liveOption("alice", "color"), "(none)");

    // Removing an option the user lacks, or only reading, writes nothing.
    page("nothing.zuna",
         "<? var bob = server.getUserManager().findUserByName('bob'); bob.removeOption('missing'); bob.getOption('x');\n"
         "server.getUserManager().findGroupByName('old').removeOption('missing'); request.getUser().getName(); ?>");
    EXPECT_EQ(run("/nothing.zuna").status, 200);
    // Zero announcements: removing a missing option and only reading leave the records unwritten.
    EXPECT_EQ(updates.bobs, 0);
    EXPECT_EQ(updates.groups, 0);

    // Two objects for one user each bring their own edits; neither undoes the other's.
    page("two.zuna",
         "<? request.getUser().setOption('a', '1'); var again = server.getUserManager().findUserByName('alice');\n"
         "again.setOption('b', '2'); server.getUserManager().findGroupByName('admins').setOption('motto', 'hi'); ?>");
    EXPECT_EQ(run("/two.zuna").status, 200);
    // Both objects for alice wrote back, and the earlier `lang` survived: each write-back brings
    // only its own edits.
    EXPECT_EQ(liveOption("alice", "a"), "1");
    EXPECT_EQ(liveOption("alice", "b"), "2");
    EXPECT_EQ(liveOption("alice", "lang"), "fr");
    Group admins;
    ASSERT_TRUE(UserManager::instance()->findGroupByName("admins", &admins));
    std::string motto;
    EXPECT_TRUE(admins.getOption("motto", motto));
    EXPECT_EQ(motto, "hi");
    // The motto is the only group edit since the listener was added, so exactly one group update
    // was announced.
    EXPECT_EQ(updates.groups, 1);

    UserManager::instance()->removeListener(&updates);
    // The server is stopped before `users.xml` is read, which then must hold both new options and
    // no longer the removed red color.
    stopServer();
    const std::string users = readFile(home_.path() + "/conf/users.xml");
    EXPECT_NE(users.find("<option name=\"lang\">fr</option>"), std::string::npos) << users;
    EXPECT_NE(users.find("<option name=\"motto\">hi</option>"), std::string::npos) << users;
    EXPECT_EQ(users.find("<option name=\"color\">red</option>"), std::string::npos) << users;
}

TEST_F(ScriptObjects, AStaleCopyKeepsChangesMadeMeanwhile) {
    // The long page edits its copy, then holds in `kHold`'s loop. Meanwhile `quick.zuna` changes
    // color in the live record.
    page("long.zuna",
         std::string("<? var mine = server.getUserManager().findUserByName('alice'); mine.setOption('long', 'yes');\n") +
             kHold + "response.write(mine.getOption('color')); ?>");
    page("quick.zuna", "<? server.getUserManager().findUserByName('alice').setOption('color', 'changed'); ?>");
    auto held = std::async(std::launch::async, [this] { return run("/long.zuna"); });
    ASSERT_TRUE(waitForAttribute("holding"));
    EXPECT_EQ(run("/quick.zuna").status, 200);
    EXPECT_EQ(liveOption("alice", "color"), "changed");
    rootSite()->setAttribute("go", "1");
    // The long page still reads its own copy, but writes back only its own edit.
    EXPECT_EQ(held.get().body, "red");
    EXPECT_EQ(liveOption("alice", "color"), "changed");
    EXPECT_EQ(liveOption("alice", "long"), "yes");
}

TEST_F(ScriptObjects, RecordsDeletedWhileAPageHoldsACopyStayDeleted) {
    page("hold.zuna",
         std::string("<? var users = server.getUserManager(), bob = users.findUserByName('bob'),\n"
                     "  old = users.findGroupByName('old'); bob.setOption('x', '1'); old.setOption('x', '1');\n") +
             kHold + "response.write(bob.getOption('x') + old.getOption('x')); ?>");
    // While the page holds its edited copies, bob and old are removed; when it ends, its
    // write-back must not bring them back.
    auto held = std::async(std::launch::async, [this] { return run("/hold.zuna"); });
    ASSERT_TRUE(waitForAttribute("holding"));
    User bob;
    Group old;
    ASSERT_TRUE(UserManager::instance()->findUserByName("bob", &bob));
    ASSERT_TRUE(UserManager::instance()->findGroupByName("old", &old));
    ASSERT_TRUE(UserManager::instance()->removeUser(bob));
    ASSERT_TRUE(UserManager::instance()->removeGroup(old));
    rootSite()->setAttribute("go", "1");
    // The page still reads its own copies, `"1"` and `"1"`, after the records are gone.
    EXPECT_EQ(held.get().body, "11");
    EXPECT_FALSE(UserManager::instance()->findUserByName("bob"));
    EXPECT_FALSE(UserManager::instance()->findUserByGuid(kBobGuid));
    EXPECT_FALSE(UserManager::instance()->findGroupByName("old"));
}

TEST_F(ScriptObjects, SiteAttributesLastUntilRestartAndOptionsAreSaved) {
    page("site.zuna",
         "<? response.writeLine([site.getName(), site.getPath(), String(site.getAttribute('b')), String(site.getOption('o'))].join('|'));\n"
         "site.setAttribute('b', '2'); site.setAttribute('a', '1'); site.setOption('o', 'kept'); site.setOption('p', 'x');\n"
         "site.removeOption('p'); site.setAttribute('c', '3'); site.removeAttribute('c');\n"
         "response.write(site.getAttributeNames() + '|' + site.getOptionNames()); ?>");
    // First run: attribute and option are both null. Attribute names come out as `a,b` although b
    // was set first. The removed `c` and `p` are not listed.
    EXPECT_EQ(run("/site.zuna").body, "root||null|null\na,b|o");
    // The second run sees the first run's attribute and option.
    EXPECT_EQ(run("/site.zuna").body, "root||2|kept\na,b|o");

    writeHomeFile("subroot/dir/name.zuna", "<? response.write(site.getName() + '|' + site.getPath()); ?>");
    // A page under the sub site gets that site's name and path.
    EXPECT_EQ(run("/sub/dir/name.zuna").body, "sub|/sub");

    stopServer();
    startServer(settings_);
    // After a restart the attribute is gone while the option was saved and is read back.
    EXPECT_EQ(run("/site.zuna").body, "root||null|kept\na,b|o");
}

TEST_F(ScriptObjects, ExecuteRunsASiteFileWithTheServerAsItsScope) {
    // `'part.zuna'` resolves against `dir`, and `'/part.zuna'` against the root. `'../'`, a
    // missing file and a backslash return false. Part's `var` lands on `server`, not the page
    // global (`typeof` undefined, `server.fromPart` is `"GETroot"`). `bad.zuna`'s error is written
    // under `page.zuna`'s name, yet `execute` returns true and the page goes on. `broken.zuna`'s
    // failing directive writes the parsing error and also returns true.
    page("dir/page.zuna",
         "<? function say(v) { response.write('(' + v + ')'); }\n"
         "say(server.execute('part.zuna')); say(server.execute('/part.zuna')); say(server.execute('../part.zuna'));\n"
         "say(server.execute('missing.zuna')); say(server.execute('a\\\\part.zuna'));\n"
         "say(typeof fromPart); say(server.fromPart); say(server.execute('bad.zuna')); say('after');\n"
         "say(server.execute('broken.zuna')); ?>");
    page("dir/part.zuna", "[dir part <? var fromPart = request.getMethod() + site.getName(); ?>]");
    page("part.zuna", "[top part]");
    page("dir/bad.zuna", "bad <? nothing(); ?>never");
    page("dir/broken.zuna", "<?@ include file=\"../x.zuna\" ?>");
    const HttpReply reply = run("/dir/page.zuna");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body,
              "[dir part ](true)[top part](true)(false)(false)(false)(undefined)(GETroot)"
              "bad Script Error in page.zuna at line 1: 'ReferenceError: nothing is not defined'(true)(after)"
              "Execution error on script parsing. Check for invalid directives.(true)");
}

TEST_F(ScriptObjects, AFileThatExecutesItselfEndsInTheRecursionError) {
    page("self.zuna", "<? server.execute('self.zuna'); ?>");
    const HttpReply reply = run("/self.zuna");
    // Status stays 200 because the error arose inside `execute`.
    EXPECT_EQ(reply.status, 200);
    // Reported once, where the nesting gave out; every level above it then ends normally.
    EXPECT_EQ(reply.body, "Script Error in self.zuna at line 1: 'InternalError: too much recursion'");
    page("ok.zuna", "ok");
    // The worker still serves pages after the deep nesting.
    EXPECT_EQ(run("/ok.zuna").body, "ok");
}

// A response stream that keeps what is sent.
class MemoryStream : public HttpStream {
public:
    // Reading always yields 0 bytes, since a page run here never reads a request body.
    ssize_t receive(char*, size_t, bool) override { return 0; }
    // Accepts every byte and reports it all as sent, so the response sees no short writes.
    ssize_t send(const char* buffer, size_t length, bool) override {
        sent.append(buffer, length);
        return static_cast<ssize_t>(length);
    }
    std::string getRemoteAddress() const override { return "127.0.0.1"; }
    std::string sent;
};

// Runs a page straight through `Engine`, with no server and no site set on the request.
TEST(ScriptObjectsWithoutSite, SiteIsNullAndExecuteFails) {
    TempDir folder;
    const std::string path = folder.path() + "/page.zuna";
    std::ofstream(path) << "<? response.write(String(site) + '|' + server.execute('/page.zuna')); ?>";
    Engine engine;
    ASSERT_TRUE(engine.start());
    MemoryStream stream;
    HttpServerRequest request;
    request.setUri("/page.zuna");
    // 4096 is the response's buffer size; `flush` below pushes out whatever is still buffered.
    HttpServerResponse response(&stream, 4096);
    PageFile page(path);
    ASSERT_TRUE(page.isOpen());
    EXPECT_TRUE(engine.runPage(page, request, response));
    response.flush();
    // With no site, `site` is null and `execute` returns false.
    EXPECT_EQ(parseReply(stream.sent).body, "null|false");
    engine.stop();
}

}  // namespace

namespace {

// A site without a root maps no file path: a page run for it (reachable only through the engine)
// may not name files through it.
TEST(ScriptObjectsOnRootlessSite, FilePathsAreRefused) {
    // A site with path `"/music"` and no root is attached with an empty root.
    TempDir folder;
    const std::string path = folder.path() + "/page.zuna";
    std::ofstream(path) << "<? var out = [];"
                           " try { new File('x'); out.push('made'); } catch (e) { out.push(String(e)); }"
                           " out.push(server.execute('/page.zuna'));"
                           " response.write(out.join('|')); ?>";
    Engine engine;
    ASSERT_TRUE(engine.start());
    MemoryStream stream;
    HttpServerRequest request;
    request.setUri("/music/page.zuna");
    auto site = std::make_shared<Site>();
    site->setPath("/music");
    request.setSite(site, "/page.zuna", "");
    HttpServerResponse response(&stream, 4096);
    PageFile page(path);
    ASSERT_TRUE(page.isOpen());
    EXPECT_TRUE(engine.runPage(page, request, response));
    response.flush();
    // The `File` constructor throws its invalid-usage error, and `execute` returns false, as no
    // file path can be mapped.
    EXPECT_EQ(parseReply(stream.sent).body, "Error: Invalid usage of File|false");
    engine.stop();
}

}  // namespace
