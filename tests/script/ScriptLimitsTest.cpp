// Pages that never end, recurse without end or fill the heap, on a server with two workers: each
// fails on its own and the server goes on serving.
#include <gtest/gtest.h>

#include <future>

#include "ServerFixture.h"
#include "config/ConfigManager.h"
#include "db/DatabaseManager.h"
#include "http/HttpServer.h"

namespace {

// One root site open to anonymous access as the guest user, so `get` needs no credentials. There
// are two workers, and `.zuna` files go to `JsHandler`. The script time-out is set from `timeout_`
// after the core is initialised and before the server starts.
class ScriptLimits : public ServerFixture {
protected:
    void SetUp() override {
        SiteXml root;
        root.name = "root";
        root.root = "www";
        root.anonymousAccess = true;
        root.anonymousUserGuid = kGuestGuid;
        writeUsers(userXml(kGuestGuid, "guest", "secret"));
        writeSites({root});
        writeHomeFile("www/ok.zuna", "<? response.write('ok'); ?>");
        Settings settings;
        settings.maxWorkers = 2;
        settings.requestHandlers =
            "<requestHandler><handler>JsHandler</handler><urlPattern>.zuna$</urlPattern></requestHandler>";
        // `initializeCore` can record fatal failures; checking `HasFatalFailure` keeps `SetUp`
        // from starting a server on a core that did not come up.
        initializeCore(settings);
        ASSERT_FALSE(HasFatalFailure());
        // Set after `initializeCore` and before `start`, so the server runs with this time-out;
        // the log text checked below quotes it as 300 ms.
        ConfigManager::instance()->setInt("jsHandler.scriptTimeout", timeout_);
        // Debug logging makes the engine log its `"Created new context"` lines, which the tests
        // count in `log_`.
        LogManager::instance()->setDebug(true);
        ASSERT_TRUE(HttpServer::instance()->start());
    }

    // Script time-out in milliseconds, read in `SetUp`. A subclass changes it in its constructor,
    // which runs before `SetUp`.
    int timeout_ = 300;
};

// Long enough for a page to fill its heap on a busy machine.
class ScriptLimitsGenerous : public ScriptLimits {
protected:
    // 20000 ms is long enough that recursion and heap limits, not the time-out, end the pages
    // below.
    ScriptLimitsGenerous() { timeout_ = 20000; }
};

// Two looping pages are requested together, so both workers spin at once and each must be stopped
// on its own.
TEST_F(ScriptLimits, EndlessLoopsAreStoppedAndTheWorkersGoOn) {
    writeHomeFile("www/loop.zuna", "before\n<? var i = 0;\nfunction spin() { for (;;) { ++i; } }\n\nspin(); ?>");
    // `std::launch::async` puts each request on its own thread, so the two run at the same time
    // rather than one after the other.
    auto first = std::async(std::launch::async, [this] { return get("/loop.zuna"); });
    auto second = std::async(std::launch::async, [this] { return get("/loop.zuna"); });
    for (HttpReply reply : {first.get(), second.get()}) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.body, "before\nScript Error in loop.zuna at line 3: 'Script timed out'");
    }
    // A count of exactly 2 shows each run was stopped separately; the message names the requested
    // path and the 300 ms limit.
    EXPECT_EQ(log_.count("Engine", "Script \"/loop.zuna\" ran longer than 300 ms and was stopped"), 2)
        << ::testing::PrintToString(log_.lines("Engine"));
    // One context per worker.
    EXPECT_EQ(log_.count("Engine", "Created new context"), 2);

    EXPECT_EQ(get("/ok.zuna").body, "ok");
    // The count staying at 2 after another page shows the stopped workers' contexts were reused,
    // not replaced.
    EXPECT_EQ(log_.count("Engine", "Created new context"), 2);

    // Nor inside a file run by server.execute: the stop ends the whole page.
    writeHomeFile("www/spin.zuna", "<? for (;;) {} ?>");
    writeHomeFile("www/outer.zuna", "<? server.execute('spin.zuna'); response.write('went on'); ?>");
    const HttpReply nested = get("/outer.zuna");
    // The error names `outer.zuna` and `'went on'` is never written: the stop inside the executed
    // file ends the outer page too.
    EXPECT_EQ(nested.status, 500);
    EXPECT_EQ(nested.body, "Script Error in outer.zuna at line 1: 'Script timed out'");

    // The stop cannot be caught.
    writeHomeFile("www/catch.zuna", "<? try { for (;;) {} } catch (e) {} response.write('escaped'); ?>");
    const HttpReply caught = get("/catch.zuna");
    // Status 500 and no `'escaped'`, so the catch block never took the time-out.
    EXPECT_EQ(caught.status, 500);
    EXPECT_EQ(caught.body, "Script Error in catch.zuna at line 1: 'Script timed out'");
}

TEST_F(ScriptLimitsGenerous, RecursionAndHeapExhaustionAreScriptErrors) {
    writeHomeFile("www/recurse.zuna", "<? function f(n) { return f(n + 1) + 1; } f(0); ?>");
    writeHomeFile("www/allocate.zuna", "<? var all = []; for (;;) all.push({ n: all.length }); ?>");
    writeHomeFile("www/double.zuna", "<? var s = 'x'; for (;;) s = s + s; ?>");
    const struct {
        const char* uri;
        const char* body;
    } cases[] = {
        {"/recurse.zuna", "Script Error in recurse.zuna at line 1: 'InternalError: too much recursion'"},
        {"/allocate.zuna", "Script Error in allocate.zuna at line 0: 'uncaught exception: out of memory'"},
        {"/double.zuna", "Script Error in double.zuna at line 1: 'InternalError: allocation size overflow'"},
    };
    for (const auto& c : cases) {
        const HttpReply reply = get(c.uri);
        EXPECT_EQ(reply.status, 500) << c.uri;
        EXPECT_EQ(reply.body, c.body) << c.uri;
        EXPECT_EQ(get("/ok.zuna").body, "ok") << "after " << c.uri;
    }
}

// Stopping and starting the server twice must leave the script handler able to run pages each
// time.
TEST_F(ScriptLimits, PagesRunAcrossServerRestarts) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(get("/ok.zuna").body, "ok") << i;
        ASSERT_TRUE(HttpServer::instance()->stop());
        ASSERT_TRUE(HttpServer::instance()->start());
    }
    EXPECT_EQ(get("/ok.zuna").body, "ok");
}

TEST_F(ScriptLimits, ExclusiveLockOfAStoppedPageIsFreed) {
    // The stopped page never releases its connection: the collection after its run does, lock and all.
    writeHomeFile("www/hold.zuna", "<? var c = server.getDatabaseManager().getConnection('server', true); for (;;) {} ?>");
    writeHomeFile("www/write.zuna",
                  "<? var c = server.getDatabaseManager().getConnection('server', true);"
                  "response.write(c.executeNonQuery('CREATE TABLE IF NOT EXISTS held (id INTEGER)')); ?>");
    // Run twice, so the second `hold.zuna` can only get its exclusive connection if the lock from
    // the first stopped run was freed. `write.zuna` printing `"true"` shows its exclusive
    // connection was granted as well.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(get("/hold.zuna").status, 500);
        EXPECT_EQ(get("/write.zuna").body, "true");
    }
    // The test's own exclusive connection also succeeds; a count of 0 shows `write.zuna`'s table
    // exists and is empty.
    ScopedConnection writer("server", ConnectionMode::kExclusive);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->executeInt64("SELECT count(*) FROM held"), 0);
}

}  // namespace
