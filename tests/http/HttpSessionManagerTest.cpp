/*
 * Tests session GUID generation and attribute handling, then drive an HttpSessionManager backed by
 * a real config, log and database that are built per test. Each manager test calls startWith to
 * set the session cap and idle timeout before start(), adds sessions, and then checks three views
 * together: the in-memory list, the rows of the [sessions] table, and what the log recorder and
 * the listener saw. TearDown stops the manager and resets the test clock before destroying the
 * singletons, in the reverse of the order SetUp created them.
 */
#include "http/HttpSessionManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config/ConfigManager.h"
#include "core/Home.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "support/LogRecorder.h"
#include "support/TempDir.h"

namespace {

// Records each listener callback as one string, with a removal's reason as its number, so a test
// can compare the whole ordered history; logout and stop give reason 0 here, and an idle time-out
// gives 2.
class SessionCollector : public HttpSessionListener {
public:
    void sessionAdded(const Event&, const std::shared_ptr<Session>& session) override {
        events.push_back("added " + session->getGuid());
    }
    void sessionRemoved(const Event&, const std::shared_ptr<Session>& session, SessionRemoveReason reason) override {
        events.push_back("removed " + session->getGuid() + " " + std::to_string(reason));
    }
    std::vector<std::string> events;
};

class HttpSessionManagerTest : public ::testing::Test {
protected:
    // The listener is registered once per test, so its events accumulate across every start/stop
    // cycle in that test until a test clears them.
    void SetUp() override {
        ConfigManager::createInstance()->setFileName("conf/server.xml");
        ConfigManager::instance()->load();
        LogManager::createInstance()->setPath("logs/server.log");
        LogManager::instance()->addListener(&log_);
        std::string error;
        ASSERT_TRUE(Home::prepare(Home::distDirectory(""), error)) << error;
        DatabaseManager::createInstance()->addDatabase("server", "db/server.db", false);
        ASSERT_TRUE(DatabaseManager::instance()->initialize());
        UserManager::createInstance();
        manager_.addListener(&listener_);
    }

    void TearDown() override {
        manager_.stop();
        setClockForTesting(nullptr);
        UserManager::destroyInstance();
        DatabaseManager::destroyInstance();
        LogManager::instance()->removeListener(&log_);
        LogManager::destroyInstance();
        ConfigManager::destroyInstance();
    }

    // Both values are written to config before start(), so each start uses them. The timeout is in
    // milliseconds: 45000 is the 45 s boundary checked in the expiry test. The limit test calls
    // this again after stop() to restart with a new cap.
    void startWith(int maxSessions, int sessionTimeout) {
        ConfigManager::instance()->setInt(HttpSessionManager::kMaxSessionsKey, maxSessions);
        ConfigManager::instance()->setInt(HttpSessionManager::kSessionTimeoutKey, sessionTimeout);
        ASSERT_TRUE(manager_.start());
    }

    // Counts rows through a shared connection so a test can check that the table mirrors the
    // manager's in-memory list.
    static int64_t rowCount() {
        ScopedConnection connection("server", ConnectionMode::kShared);
        return connection->executeInt64("SELECT COUNT(*) FROM [sessions]");
    }

    static std::shared_ptr<Session> newSession(const std::string& userGuid, const std::string& address) {
        return std::make_shared<Session>(userGuid, "agent", address);
    }

    TempHome home_;
    LogRecorder log_;
    SessionCollector listener_;
    HttpSessionManager manager_;
};

}  // namespace

// Checks 200 GUIDs against the lowercase version-4 layout, where the third group begins with 4 and
// the fourth with 8, 9, a or b. Collecting them in a set shows that none repeated in this run.
TEST(SessionTest, GuidsAreRandomVersion4InLowercase) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const Guid guid = Session::generateSessionGuid();
        ASSERT_TRUE(std::regex_match(guid, form)) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(200u, seen.size());
}

// Attribute names are case-sensitive. Setting "a" twice replaces its value rather than adding a
// name, "A" is a separate attribute, and removing "a" leaves only "A".
TEST(SessionTest, AttributesAreReplacedAndRemovedByExactName) {
    Session session("user", "agent", "127.0.0.1");
    session.setAttribute("a", "1");
    session.setAttribute("a", "2");
    session.setAttribute("A", "3");
    std::string value;
    ASSERT_TRUE(session.getAttribute("a", value));
    EXPECT_EQ("2", value);
    session.removeAttribute("a");
    EXPECT_FALSE(session.getAttribute("a", value));
    EXPECT_EQ(std::vector<std::string>{"A"}, session.getAttributeNames());
}

// A user GUID with no matching user still gets a row and log lines, with the GUID shown where a
// name would be. Lookup by address needs an exact match. A second logout returns false.
TEST_F(HttpSessionManagerTest, AddAndLogoutKeepRowsAndLogWithTheUserGuidWhenTheUserIsUnknown) {
    startWith(10, 45000);
    auto session = newSession("no-such-user", "10.0.0.7");
    ASSERT_TRUE(manager_.addSession(session));
    EXPECT_NE(0, session->getDbId());
    EXPECT_EQ(1, rowCount());
    EXPECT_EQ(session, manager_.findSessionByGuid(session->getGuid()));
    EXPECT_EQ(session, manager_.findSessionByGuidAndAddress(session->getGuid(), "10.0.0.7"));
    EXPECT_EQ(nullptr, manager_.findSessionByGuidAndAddress(session->getGuid(), "10.0.0.8"));

    ASSERT_TRUE(manager_.logout(session));
    EXPECT_FALSE(manager_.logout(session));
    EXPECT_EQ(0, rowCount());
    EXPECT_EQ(nullptr, manager_.findSessionByGuid(session->getGuid()));
    EXPECT_EQ((std::vector<std::string>{"User \"no-such-user\" (10.0.0.7) logged on",
                                        "User \"no-such-user\" (10.0.0.7) logged out"}),
              log_.messages("HttpSessionManager"));
    EXPECT_EQ((std::vector<std::string>{"added " + session->getGuid(), "removed " + session->getGuid() + " 0"}),
              listener_.events);
}

// With a registered user, the log lines show the user's name instead of the GUID.
TEST_F(HttpSessionManagerTest, LogLinesNameTheUser) {
    startWith(10, 45000);
    User user;
    user.setName("alice");
    ASSERT_TRUE(UserManager::instance()->addUser(user));
    auto session = newSession(user.guid(), "10.0.0.7");
    ASSERT_TRUE(manager_.addSession(session));
    ASSERT_TRUE(manager_.kick(session));
    EXPECT_EQ((std::vector<std::string>{"User \"alice\" (10.0.0.7) logged on",
                                        "User \"alice\" (10.0.0.7) was kicked"}),
              log_.messages("HttpSessionManager"));
}

// Each case restarts with a new cap: 1 admits one of two adds, 0 admits none, -1 sets no cap
// across 12 adds, and 3 admits three of five. A refused add leaves no row, and stop() deletes the
// rows that remain.
TEST_F(HttpSessionManagerTest, ServerWideLimitRefusesWithoutLeavingARow) {
    struct Case {
        int maxSessions;
        int attempts;
        size_t added;
    };
    for (const Case& c : {Case{1, 2, 1}, Case{0, 2, 0}, Case{-1, 12, 12}, Case{3, 5, 3}}) {
        SCOPED_TRACE("maxSessions " + std::to_string(c.maxSessions));
        startWith(c.maxSessions, 45000);
        for (int i = 0; i < c.attempts; ++i) manager_.addSession(newSession("u", "10.0.0.1"));
        EXPECT_EQ(c.added, manager_.getSessionCount());
        EXPECT_EQ(static_cast<int64_t>(c.added), rowCount());
        manager_.stop();
        EXPECT_EQ(0, rowCount());
    }
}

// kick() returns false both before the session is added and after it has already been kicked, and
// the repeated kick writes no log line.
TEST_F(HttpSessionManagerTest, KickOfASessionNoLongerListedReturnsFalseAndLogsNothing) {
    startWith(10, 45000);
    auto session = newSession("u", "10.0.0.1");
    EXPECT_FALSE(manager_.kick(session));
    ASSERT_TRUE(manager_.addSession(session));
    ASSERT_TRUE(manager_.kick(session));
    log_.clear();
    EXPECT_FALSE(manager_.kick(session));
    EXPECT_TRUE(log_.messages("HttpSessionManager").empty());
}

// The test clock counts seconds against a 45000 ms timeout. At +45 s, idle is exactly at the limit
// and is kept. At +46 s it is removed with reason 2, while busy stays because its request is still
// open, and fresh has been idle only 1 s. After requestEnded, 46 more seconds leave busy idle for
// 46 s and fresh for 47 s, so both expire.
TEST_F(HttpSessionManagerTest, ExpiresIdleSessionsButNeverDuringARequest) {
    int64_t clock = 1000000;
    setClockForTesting([&clock] { return clock; });
    startWith(10, 45000);
    auto idle = newSession("u", "10.0.0.1");
    auto busy = newSession("u", "10.0.0.2");
    ASSERT_TRUE(manager_.addSession(idle));
    ASSERT_TRUE(manager_.addSession(busy));
    manager_.requestStarted(*busy);
    clock += 45;
    auto fresh = newSession("u", "10.0.0.3");
    ASSERT_TRUE(manager_.addSession(fresh));
    manager_.expireSessions();  // idle exactly 45 s: kept
    EXPECT_EQ(3u, manager_.getSessionCount());

    clock += 1;
    log_.clear();
    listener_.events.clear();
    manager_.expireSessions();
    EXPECT_EQ((std::vector<std::shared_ptr<Session>>{busy, fresh}), manager_.getSessions());
    EXPECT_EQ(std::vector<std::string>{"User \"u\" (10.0.0.1) timed out"}, log_.messages("HttpSessionManager"));
    EXPECT_EQ(std::vector<std::string>{"removed " + idle->getGuid() + " 2"}, listener_.events);
    EXPECT_EQ(2, rowCount());

    manager_.requestEnded(*busy);  // last access now: idle again from here
    clock += 46;
    manager_.expireSessions();
    EXPECT_TRUE(manager_.getSessions().empty());
}

// Uses the real clock with a 1000 ms timeout, and waits up to 5 s for the background expiry to log
// the time-out.
TEST_F(HttpSessionManagerTest, ExpiryThreadRemovesAnIdleSession) {
    startWith(10, 1000);
    auto session = newSession("u", "10.0.0.1");
    ASSERT_TRUE(manager_.addSession(session));
    // Dropped between one and two time-outs after its last use, at a whole-second granularity.
    const std::string line = "User \"u\" (10.0.0.1) timed out";
    EXPECT_TRUE(log_.waitFor("HttpSessionManager", line, 5000));
    EXPECT_EQ(0u, manager_.getSessionCount());
}

// stop() removes the sessions in the order they were added, each with reason 0 and without log
// lines. Afterwards start() succeeds once, and a second call returns false while the manager is
// running.
TEST_F(HttpSessionManagerTest, StopRemovesEverySessionAndTellsListenersWithoutLogLines) {
    startWith(10, 45000);
    auto first = newSession("u", "10.0.0.1");
    auto second = newSession("v", "10.0.0.2");
    ASSERT_TRUE(manager_.addSession(first));
    ASSERT_TRUE(manager_.addSession(second));
    log_.clear();
    listener_.events.clear();
    manager_.stop();
    EXPECT_EQ(0u, manager_.getSessionCount());
    EXPECT_EQ(0, rowCount());
    EXPECT_TRUE(log_.messages("HttpSessionManager").empty());
    EXPECT_EQ((std::vector<std::string>{"removed " + first->getGuid() + " 0", "removed " + second->getGuid() + " 0"}),
              listener_.events);
    EXPECT_FALSE(manager_.isStarted());
    EXPECT_TRUE(manager_.start());
    EXPECT_FALSE(manager_.start());
}
