/*
 * Tests UserManager, which keeps user and group records in memory, saves and loads them as an XML
 * file, and gives each account a row in the server database. Fixture helpers register records and
 * read stored copies back by name. Tests then inspect the file with TinyXML, the rows with SQL,
 * and the recorded log. Updates apply only the fields a copy has marked as changed and keep
 * memberOf and members in step on both sides. Listeners hear one notification per accepted change,
 * and the revision-checked updates refuse edits made on an outdated copy.
 */
#include "security/UserManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>
#include <vector>

#include "db/DatabaseManager.h"
#include "media/StatisticsManager.h"
#include "support/TestHome.h"

namespace {

// Returns the tag names of an element's child elements in document order. A null element yields an
// empty list, so a missing node fails the comparison instead of crashing.
std::vector<std::string> childNames(const TiXmlElement* element) {
    std::vector<std::string> names;
    for (const TiXmlElement* child = element ? element->FirstChildElement() : nullptr; child;
         child = child->NextSiblingElement())
        names.push_back(child->Value());
    return names;
}

// Only elements are visited, so the XML declaration is not listed.
std::vector<std::string> topLevelNames(TiXmlDocument& document) {
    std::vector<std::string> names;
    for (const TiXmlElement* child = document.FirstChildElement(); child; child = child->NextSiblingElement())
        names.push_back(child->Value());
    return names;
}

// Records each notification as event plus record name, in the order received.
class Recorder : public UserManagerListener {
public:
    void userUpdated(const Event&, const User& user) override { calls.push_back("userUpdated " + user.name()); }
    void userRemoved(const Event&, const User& user) override { calls.push_back("userRemoved " + user.name()); }
    void userAdded(const Event&, const User& user) override { calls.push_back("userAdded " + user.name()); }
    void groupUpdated(const Event&, const Group& group) override { calls.push_back("groupUpdated " + group.name()); }
    void groupRemoved(const Event&, const Group& group) override { calls.push_back("groupRemoved " + group.name()); }
    void groupAdded(const Event&, const Group& group) override { calls.push_back("groupAdded " + group.name()); }
    std::vector<std::string> calls;
};

class UserManagerTest : public ::testing::Test {
protected:
    UserManager& users() { return *UserManager::instance(); }

    // The manager's addUser fills in the guid, the database id and the reconciled memberOf on the
    // passed record, so the returned copy carries them.
    User addUser(const std::string& name, const std::vector<Guid>& groups = {}) {
        User user;
        user.setName(name);
        user.setMemberOf(groups);
        EXPECT_TRUE(users().addUser(user)) << name;
        return user;
    }

    Group addGroup(const std::string& name) {
        Group group;
        group.setName(name);
        EXPECT_TRUE(users().addGroup(group)) << name;
        return group;
    }

    // A miss fails the expectation and returns a default-constructed record.
    User storedUser(const std::string& name) {
        User user;
        EXPECT_TRUE(users().findUserByName(name, &user)) << name;
        return user;
    }

    Group storedGroup(const std::string& name) {
        Group group;
        EXPECT_TRUE(users().findGroupByName(name, &group)) << name;
        return group;
    }

    // Loads `xml` as conf/users.xml into the manager.
    void loadFile(const std::string& xml) {
        writeFile(UserManager::kFileName, xml);
        ASSERT_EQ(0, users().load());
    }

    TestHome home_;
};

// Exact child order of a saved user element. The group list differs by lacking password, logins
// and the last-login fields and by ending with members.
const char* const kUserElements[] = {"guid", "dbId", "name", "disabled", "password", "logins", "lastKnownIp",
                                     "lastLoginTime", "admin", "browser", "bypassLimits", "maxBandwidth",
                                     "maxBandwidthEnabled", "maxDownloadBytes", "maxDownloadEnabled",
                                     "maxDownloadPeriod", "maxSessions", "maxSessionsEnabled", "maxSessionsPerIp",
                                     "maxSessionsPerIpEnabled", "maxBitRate", "maxBitRateEnabled", "options"};
const char* const kGroupElements[] = {"guid", "dbId", "name", "disabled", "admin", "browser", "bypassLimits",
                                      "maxBandwidth", "maxBandwidthEnabled", "maxDownloadBytes",
                                      "maxDownloadEnabled", "maxDownloadPeriod", "maxSessions",
                                      "maxSessionsEnabled", "maxSessionsPerIp", "maxSessionsPerIpEnabled",
                                      "maxBitRate", "maxBitRateEnabled", "options",
                                      "members"};

// Round-trips one fully set user and group through a second manager reading the same file. The
// group's 5,000,000,000-byte quota checks that 64-bit values survive.
TEST_F(UserManagerTest, SavesEveryFieldInOrderAndLoadsItBack) {
    Group friends = addGroup("friends");
    friends.setMaxDownloadBytes(5000000000LL);
    friends.setOption("theme", "dark");
    ASSERT_TRUE(users().updateGroup(friends));

    User alice;
    alice.setName("alice");
    alice.setPassword("secret");
    alice.setDisabled(true);
    alice.setLogins(7);
    alice.setLastKnownIp("10.0.0.5");
    alice.setLastLoginTime(4102444800LL);  // 2100-01-01: past 32-bit seconds
    alice.setBrowser(true);
    alice.setMaxBandwidth(250);
    alice.setMaxBandwidthEnabled(true);
    alice.setMaxDownloadPeriod(DownloadPeriod::Week);
    alice.setMaxSessionsPerIp(3);
    alice.setMaxBitRate(96);
    alice.setMaxBitRateEnabled(true);
    alice.setOption("zeta", "last");
    alice.setOption("alpha", "");
    alice.setMemberOf({friends.guid()});
    ASSERT_TRUE(users().addUser(alice));
    ASSERT_EQ(0, users().save());

    struct stat info;
    ASSERT_EQ(0, ::stat(UserManager::kFileName, &info));
    // The saved file is readable and writable only by its owner.
    EXPECT_EQ(0600u, info.st_mode & 0777);

    TiXmlDocument document;
    ASSERT_TRUE(document.LoadFile(UserManager::kFileName));
    EXPECT_EQ((std::vector<std::string>{"users", "groups"}), topLevelNames(document));
    const TiXmlElement* user = document.FirstChildElement("users")->FirstChildElement("user");
    EXPECT_EQ(std::vector<std::string>(std::begin(kUserElements), std::end(kUserElements)), childNames(user));
    const TiXmlElement* group = document.FirstChildElement("groups")->FirstChildElement("group");
    EXPECT_EQ(std::vector<std::string>(std::begin(kGroupElements), std::end(kGroupElements)), childNames(group));
    // Options are written sorted by name: alpha comes first though zeta was set first, and alpha's
    // empty value is kept.
    const TiXmlElement* option = user->FirstChildElement("options")->FirstChildElement("option");
    ASSERT_NE(nullptr, option);
    EXPECT_STREQ("alpha", option->Attribute("name"));
    EXPECT_STREQ("zeta", option->NextSiblingElement("option")->Attribute("name"));
    EXPECT_STREQ("last", option->NextSiblingElement("option")->GetText());
    // The group's members list is filled from alice's memberOf, though the group was never given
    // her directly.
    EXPECT_STREQ(alice.guid().c_str(), group->FirstChildElement("members")->FirstChildElement("userGuid")->GetText());

    // A separate manager instance, so every value checked below comes from the file alone.
    UserManager reloaded;
    ASSERT_EQ(0, reloaded.load());
    User loaded;
    ASSERT_TRUE(reloaded.findUserByGuid(alice.guid(), &loaded));
    EXPECT_EQ(alice.dbId(), loaded.dbId());
    EXPECT_EQ("alice", loaded.name());
    // The password reads back as the MD5 hex digest that setPassword stored.
    EXPECT_EQ(md5Hex("secret"), loaded.password());
    EXPECT_TRUE(loaded.disabled());
    EXPECT_EQ(7, loaded.logins());
    EXPECT_EQ("10.0.0.5", loaded.lastKnownIp());
    EXPECT_EQ(4102444800LL, loaded.lastLoginTime());
    EXPECT_TRUE(loaded.browser());
    EXPECT_FALSE(loaded.admin());
    EXPECT_EQ(250, loaded.maxBandwidth());
    EXPECT_TRUE(loaded.maxBandwidthEnabled());
    EXPECT_EQ(DownloadPeriod::Week, loaded.maxDownloadPeriod());
    // maxSessions was never set, so 1 is its default.
    EXPECT_EQ(1, loaded.maxSessions());
    EXPECT_EQ(3, loaded.maxSessionsPerIp());
    EXPECT_EQ(96, loaded.getMaxBitRate());
    EXPECT_EQ((OptionMap{{"alpha", ""}, {"zeta", "last"}}), loaded.options());
    EXPECT_EQ(std::vector<Guid>{friends.guid()}, loaded.memberOf());
    // Loaded records carry no change markers and point to the manager that loaded them.
    EXPECT_FALSE(loaded.hasChanges());
    EXPECT_EQ(&reloaded, loaded.manager());

    Group loadedGroup;
    ASSERT_TRUE(reloaded.findGroupByGuid(friends.guid(), &loadedGroup));
    EXPECT_EQ(5000000000LL, loadedGroup.maxDownloadBytes());
    EXPECT_EQ((OptionMap{{"theme", "dark"}}), loadedGroup.options());
    EXPECT_EQ(std::vector<Guid>{alice.guid()}, loadedGroup.members());
}

TEST_F(UserManagerTest, SaveKeepsOtherTopLevelContent) {
    // An unknown top-level element keeps its place through a save, and groups is appended after
    // users.
    loadFile("<extra>kept</extra><users><user><name>bob</name></user></users>");
    ASSERT_EQ(0, users().save());
    TiXmlDocument document;
    ASSERT_TRUE(document.LoadFile(UserManager::kFileName));
    EXPECT_EQ((std::vector<std::string>{"extra", "users", "groups"}), topLevelNames(document));
}

TEST_F(UserManagerTest, FileWithoutGroupsLoadsUsersAndSavesEmptyGroupsAfterThem) {
    loadFile("<?xml version=\"1.0\" ?><users><user><guid>u-1</guid><name>bob</name></user></users>");
    const User bob = storedUser("bob");
    EXPECT_TRUE(bob.memberOf().empty());
    EXPECT_TRUE(users().getGroups().empty());
    ASSERT_EQ(0, users().save());
    const std::string text = readFile(UserManager::kFileName);
    // The save writes an empty groups element on the line after the users element.
    EXPECT_NE(std::string::npos, text.find("</users>\n<groups />")) << text;
}

TEST_F(UserManagerTest, DropsMembersThatAreNoUser) {
    // Members that name no known user, including an empty guid, are dropped at load. The surviving
    // membership is copied into bob's memberOf, which the file left empty.
    loadFile("<users><user><guid>u-1</guid><name>bob</name></user></users>"
             "<groups><group><guid>g-1</guid><name>band</name>"
             "<members><userGuid>gone</userGuid><userGuid>u-1</userGuid><userGuid /></members></group></groups>");
    EXPECT_EQ(std::vector<Guid>{"u-1"}, storedGroup("band").members());
    EXPECT_EQ(std::vector<Guid>{"g-1"}, storedUser("bob").memberOf());
    ASSERT_EQ(0, users().save());
    EXPECT_EQ(std::string::npos, readFile(UserManager::kFileName).find("gone"));
}

// Booleans need the exact text true. A number must be wholly numeric, or it reads as 0 (many,
// 12x). An empty or absent element keeps the default (maxSessionsPerIp 1, maxBandwidth 100).
// Options without a name are dropped, and a repeated name keeps its last value.
TEST_F(UserManagerTest, ConvertsFieldTextsStrictly) {
    loadFile("<users><user><name>bob</name><admin>TRUE</admin><browser>true</browser>"
             "<maxSessions>many</maxSessions><maxSessionsPerIp></maxSessionsPerIp><logins>12x</logins>"
             "<options><option>no name</option><option name=\"a\">1</option><option name=\"b\" />"
             "<option name=\"a\">2</option></options></user></users>");
    const User bob = storedUser("bob");
    EXPECT_FALSE(bob.admin());
    EXPECT_TRUE(bob.browser());
    EXPECT_EQ(0, bob.maxSessions());
    EXPECT_EQ(1, bob.maxSessionsPerIp());  // no content: the default
    EXPECT_EQ(0, bob.logins());
    EXPECT_EQ(100, bob.maxBandwidth());
    EXPECT_EQ((OptionMap{{"a", "2"}, {"b", ""}}), bob.options());
}

// Name lookup ignores case and returns the earlier of Alice and ALICE. Neither a guid missing its
// first character nor a name prefix matches anything.
TEST_F(UserManagerTest, FindsNamesWithoutCaseAndTheFirstMatchWins) {
    const User first = addUser("Alice");
    addUser("ALICE");
    User found;
    ASSERT_TRUE(users().findUserByName("alice", &found));
    EXPECT_EQ(first.guid(), found.guid());
    EXPECT_TRUE(users().findUserByDbId(first.dbId()));
    EXPECT_FALSE(users().findUserByGuid(first.guid().substr(1)));
    EXPECT_FALSE(users().findUserByName("alic"));
}

TEST_F(UserManagerTest, AddCreatesARowPerRecordAndAFreshIdentity) {
    const User alice = addUser("alice");
    const Group band = addGroup("band");
    // A new guid is 36 characters long.
    EXPECT_EQ(36u, alice.guid().size());
    EXPECT_EQ(alice.dbId(), home_.serverScalar("SELECT userId FROM [users] WHERE guid='" + alice.guid() + "'"));
    EXPECT_EQ(band.dbId(), home_.serverScalar("SELECT groupId FROM [groups] WHERE guid='" + band.guid() + "'"));
    EXPECT_EQ(UserManager::instance(), alice.manager());

    // A copy of a stored record added again is a new account with a row of its own.
    User copy = alice;
    ASSERT_TRUE(users().addUser(copy));
    EXPECT_NE(alice.guid(), copy.guid());
    EXPECT_NE(alice.dbId(), copy.dbId());
    EXPECT_EQ(2, home_.serverScalar("SELECT COUNT(*) FROM [users]"));
}

// The file's dbId 77 has no row, so load makes a new row, keeps its id and logs this exact
// warning.
TEST_F(UserManagerTest, LoadReplacesAMissingRowAndWarns) {
    loadFile("<users><user><guid>u-1</guid><dbId>77</dbId><name>bob</name></user></users>");
    const User bob = storedUser("bob");
    EXPECT_NE(77, bob.dbId());
    EXPECT_EQ(bob.dbId(), home_.serverScalar("SELECT userId FROM [users] WHERE guid='u-1'"));
    EXPECT_TRUE(home_.logged(kLogWarning, "UserManager", "Could not find database entry for user 'bob' [nothing to read]"));

    // Known rows are kept as they are.
    home_.clearLog();
    ASSERT_EQ(0, users().save());
    ASSERT_EQ(0, users().load());
    EXPECT_EQ(bob.dbId(), storedUser("bob").dbId());
    // The second load finds the row, so only the two debug lines appear.
    EXPECT_TRUE(home_.entries("UserManager") == (std::vector<std::string>{"DEBUG Saving", "DEBUG Loading"}));
}

// Other tables refer to accounts by their row ids, so ids given at load reach the file at once: a
// crash before the next save must not give the same accounts new rows at the next start.
TEST_F(UserManagerTest, RowsMadeAtLoadAreWrittenToTheFileAtOnce) {
    loadFile("<users><user><guid>u-1</guid><name>ann</name></user>"
             "<user><guid>u-2</guid><dbId>77</dbId><name>bob</name></user></users>"
             "<groups><group><guid>g-1</guid><name>band</name></group></groups>");
    // ann had no dbId and bob's 77 had no row, so both got new rows at load.
    const int64_t ann = storedUser("ann").dbId(), bob = storedUser("bob").dbId(), band = storedGroup("band").dbId();
    ASSERT_NE(0, ann);
    ASSERT_NE(77, bob);

    // No save: the process dies here and starts again.
    ASSERT_EQ(0, users().load());
    EXPECT_EQ(ann, storedUser("ann").dbId());
    EXPECT_EQ(bob, storedUser("bob").dbId());
    EXPECT_EQ(band, storedGroup("band").dbId());
    // The repeated load made no duplicate rows: still two users and one group.
    EXPECT_EQ(2, home_.serverScalar("SELECT COUNT(*) FROM [users]"));
    EXPECT_EQ(1, home_.serverScalar("SELECT COUNT(*) FROM [groups]"));

    // When the file cannot take them, the accounts still load, and the failure is logged.
    writeFile(UserManager::kFileName, "<users><user><guid>u-3</guid><name>cy</name></user></users>");
    // A directory placed at the temporary name with the process id makes the write-back of new ids
    // fail.
    const std::string blocker = std::string(UserManager::kFileName) + ".tmp-" + std::to_string(::getpid());
    ASSERT_EQ(0, ::mkdir(blocker.c_str(), 0700));
    // Load still returns 0 and cy still gets a row.
    ASSERT_EQ(0, users().load());
    ::rmdir(blocker.c_str());
    EXPECT_NE(0, storedUser("cy").dbId());
    EXPECT_TRUE(home_.logged(kLogWarning, "UserManager", "Could not write the new database ids to 'conf/users.xml'"))
        << ::testing::PrintToString(home_.entries("UserManager"));
}

// A declaration the library reads leniently (here a quote that does not match) but would print so
// that it swallows what follows: saved as the standard one, the accounts survive the next start.
TEST_F(UserManagerTest, AnOddDeclarationDoesNotSwallowTheAccountsWhenSaved) {
    loadFile("<?xml version=\"1.0\" encoding='iso\"8859' ?>\n"
             "<users><user><guid>u-1</guid><name>ann</name></user></users><groups><group><guid>g-1</guid>"
             "<name>band</name><members><userGuid>u-1</userGuid></members></group></groups>");
    ASSERT_EQ(1u, users().getUsers().size());
    ASSERT_EQ(0, users().save());
    ASSERT_EQ(0, users().load());
    EXPECT_EQ(1u, users().getUsers().size()) << readFile(UserManager::kFileName);
    EXPECT_EQ(1u, users().getGroups().size());
    // After the save the file starts, at offset 0, with the standard declaration instead of the
    // odd one.
    EXPECT_EQ(0u, readFile(UserManager::kFileName).find("<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>"));
}

TEST_F(UserManagerTest, AddIsRefusedWithoutTheDatabase) {
    // Replaces the database manager with one that has no database registered, so no row can be
    // made.
    DatabaseManager::destroyInstance();
    DatabaseManager::createInstance();  // knows no database
    Recorder recorder;
    users().addListener(&recorder);
    User user;
    user.setName("nobody");
    // The refused add keeps no record and tells no listener.
    EXPECT_FALSE(users().addUser(user));
    EXPECT_TRUE(users().getUsers().empty());
    EXPECT_TRUE(recorder.calls.empty());
    users().removeListener(&recorder);

    // Loading keeps the records even though their rows cannot be made.
    loadFile("<users><user><guid>u-1</guid><dbId>5</dbId><name>bob</name></user></users>");
    // Without the database, the file's dbId 5 is kept rather than replaced.
    EXPECT_EQ(5, storedUser("bob").dbId());
}

// Two copies of one record each carry only the fields they set. Updating one after the other
// merges both changes instead of the second overwriting the first.
TEST_F(UserManagerTest, UpdateAppliesOnlyMarkedFields) {
    const User alice = addUser("alice");
    User first = storedUser("alice");
    User second = storedUser("alice");
    first.setAdmin(true);
    second.setLastKnownIp("10.1.1.1");
    second.setLogins(3);

    Recorder recorder;
    users().addListener(&recorder);
    ASSERT_TRUE(users().updateUser(first));
    ASSERT_TRUE(users().updateUser(second));
    // A successful update clears the markers on the passed copy.
    EXPECT_FALSE(first.hasChanges());
    const User stored = storedUser("alice");
    EXPECT_TRUE(stored.admin());  // the second copy did not carry its stale admin flag
    EXPECT_EQ("10.1.1.1", stored.lastKnownIp());
    EXPECT_EQ(3, stored.logins());
    EXPECT_FALSE(stored.hasChanges());

    // A copy without markers, or of a record that is gone, changes nothing and tells nobody.
    User unmarked = storedUser("alice");
    // A copy with no marked field is refused and nothing is announced.
    EXPECT_FALSE(users().updateUser(unmarked));
    User stranger;
    stranger.setName("stranger");
    EXPECT_FALSE(users().updateUser(stranger));
    EXPECT_EQ((std::vector<std::string>{"userUpdated alice", "userUpdated alice"}), recorder.calls);
    users().removeListener(&recorder);
}

// Each setter marks its own field, and updateUser carries exactly that field over.
TEST_F(UserManagerTest, EachSetterChangesItsOwnFieldThroughAnUpdate) {
    struct Field {
        const char* name;
        std::function<void(User&)> change;
        std::function<bool(const User&)> changed;
    };
    const Field fields[] = {
        {"name", [](User& u) { u.setName("renamed"); }, [](const User& u) { return u.name() == "renamed"; }},
        {"disabled", [](User& u) { u.setDisabled(true); }, [](const User& u) { return u.disabled(); }},
        {"admin", [](User& u) { u.setAdmin(true); }, [](const User& u) { return u.admin(); }},
        {"browser", [](User& u) { u.setBrowser(true); }, [](const User& u) { return u.browser(); }},
        {"bypassLimits", [](User& u) { u.setBypassLimits(true); }, [](const User& u) { return u.bypassLimits(); }},
        {"maxBandwidth", [](User& u) { u.setMaxBandwidth(7); }, [](const User& u) { return u.maxBandwidth() == 7; }},
        {"maxBandwidthEnabled", [](User& u) { u.setMaxBandwidthEnabled(true); },
         [](const User& u) { return u.maxBandwidthEnabled(); }},
        {"maxDownloadBytes", [](User& u) { u.setMaxDownloadBytes(9); },
         [](const User& u) { return u.maxDownloadBytes() == 9; }},
        {"maxDownloadEnabled", [](User& u) { u.setMaxDownloadEnabled(true); },
         [](const User& u) { return u.maxDownloadEnabled(); }},
        {"maxDownloadPeriod", [](User& u) { u.setMaxDownloadPeriod(DownloadPeriod::Month); },
         [](const User& u) { return u.maxDownloadPeriod() == DownloadPeriod::Month; }},
        {"maxSessions", [](User& u) { u.setMaxSessions(5); }, [](const User& u) { return u.maxSessions() == 5; }},
        {"maxSessionsEnabled", [](User& u) { u.setMaxSessionsEnabled(true); },
         [](const User& u) { return u.maxSessionsEnabled(); }},
        {"maxSessionsPerIp", [](User& u) { u.setMaxSessionsPerIp(4); },
         [](const User& u) { return u.maxSessionsPerIp() == 4; }},
        {"maxSessionsPerIpEnabled", [](User& u) { u.setMaxSessionsPerIpEnabled(true); },
         [](const User& u) { return u.maxSessionsPerIpEnabled(); }},
        {"maxBitRate", [](User& u) { u.setMaxBitRate(64); }, [](const User& u) { return u.maxBitRate() == 64; }},
        {"maxBitRateEnabled", [](User& u) { u.setMaxBitRateEnabled(true); },
         [](const User& u) { return u.maxBitRateEnabled(); }},
        {"options", [](User& u) { u.setOption("k", "v"); }, [](const User& u) { return !u.options().empty(); }},
        {"password", [](User& u) { u.setPassword("pw"); }, [](const User& u) { return u.checkPassword("pw"); }},
        {"logins", [](User& u) { u.setLogins(3); }, [](const User& u) { return u.logins() == 3; }},
        {"lastKnownIp", [](User& u) { u.setLastKnownIp("10.0.0.9"); },
         [](const User& u) { return u.lastKnownIp() == "10.0.0.9"; }},
        {"lastLoginTime", [](User& u) { u.setLastLoginTime(1234); },
         [](const User& u) { return u.lastLoginTime() == 1234; }},
    };
    // Each field gets a fresh user, and every predicate is false on a new user, so checking all
    // the others shows that only the one field changed.
    int index = 0;
    for (const Field& field : fields) {
        const User added = addUser("user" + toString(index++));
        User copy;
        ASSERT_TRUE(users().findUserByGuid(added.guid(), &copy));
        field.change(copy);
        ASSERT_TRUE(users().updateUser(copy)) << field.name;
        User stored;
        ASSERT_TRUE(users().findUserByGuid(added.guid(), &stored));
        EXPECT_TRUE(field.changed(stored)) << field.name;
        for (const Field& other : fields) {
            if (&other == &field) continue;
            EXPECT_FALSE(other.changed(stored)) << other.name << " changed with " << field.name;
        }
    }

    // Removing what is not there marks nothing.
    User copy = storedUser("user1");
    copy.leaveGroup("no-such-group");
    EXPECT_FALSE(copy.removeOption("no-such-option"));
    EXPECT_FALSE(copy.hasChanges());
    Group group;
    group.removeMember("no-such-user");
    EXPECT_FALSE(group.hasChanges());
}

TEST_F(UserManagerTest, UpdatesReconcileMembershipOnBothSides) {
    const Group a = addGroup("a");
    const Group b = addGroup("b");
    // The unknown group guid is dropped from memberOf, and group a lists alice among its members.
    const User alice = addUser("alice", {a.guid(), "unknown"});
    EXPECT_EQ(std::vector<Guid>{a.guid()}, alice.memberOf());
    EXPECT_EQ(std::vector<Guid>{alice.guid()}, storedGroup("a").members());

    User copy = storedUser("alice");
    copy.leaveGroup(a.guid());
    copy.joinGroup(b.guid());
    // Leaving and joining through the user update rewrites both groups' members lists.
    ASSERT_TRUE(users().updateUser(copy));
    EXPECT_TRUE(storedGroup("a").members().empty());
    EXPECT_EQ(std::vector<Guid>{alice.guid()}, storedGroup("b").members());

    const User bob = addUser("bob");
    Group group = storedGroup("a");
    // Setting a group's members updates each member's memberOf; alice's list gets a appended after
    // b.
    group.setMembers({bob.guid(), alice.guid()});
    ASSERT_TRUE(users().updateGroup(group));
    EXPECT_EQ((std::vector<Guid>{b.guid(), a.guid()}), storedUser("alice").memberOf());
    EXPECT_EQ(std::vector<Guid>{a.guid()}, storedUser("bob").memberOf());
}

TEST_F(UserManagerTest, RemovalReconcilesMembershipAndDeletesTheRow) {
    const Group a = addGroup("a");
    const Group b = addGroup("b");
    const User alice = addUser("alice", {a.guid(), b.guid()});
    const User bob = addUser("bob", {a.guid()});
    Recorder recorder;
    users().addListener(&recorder);

    // Removing a group strips its guid from every member's memberOf and deletes its row.
    ASSERT_TRUE(users().removeGroup(a));
    EXPECT_EQ(std::vector<Guid>{b.guid()}, storedUser("alice").memberOf());
    EXPECT_TRUE(storedUser("bob").memberOf().empty());
    EXPECT_EQ(0, home_.serverScalar("SELECT COUNT(*) FROM [groups] WHERE groupId=" + toString(a.dbId())));

    ASSERT_TRUE(users().removeUser(alice));
    EXPECT_TRUE(storedGroup("b").members().empty());
    EXPECT_EQ(0, home_.serverScalar("SELECT COUNT(*) FROM [users] WHERE userId=" + toString(alice.dbId())));
    // A second removal of the same record is refused.
    EXPECT_FALSE(users().removeUser(alice));

    // Members touched by a removal are not announced separately: only the two removals appear.
    EXPECT_EQ((std::vector<std::string>{"groupRemoved a", "userRemoved alice"}), recorder.calls);
    EXPECT_TRUE(home_.logged(kLogInfo, "UserManager", "Removed group 'a'"));
    EXPECT_TRUE(home_.logged(kLogInfo, "UserManager", "Removed user 'alice'"));
    users().removeListener(&recorder);
}

// An observer that calls back into the manager it observes.
class Reentrant : public UserManagerListener {
public:
    // Called from inside addUser; the test expects the new record to be findable already at this
    // point.
    void userAdded(const Event&, const User& user) override { found = UserManager::instance()->findUserByGuid(user.guid()); }
    bool found = false;
};

// Keeps the records the notifications carry, besides their names.
class Keeper : public UserManagerListener {
public:
    void userUpdated(const Event&, const User& user) override { keep("userUpdated", user); }
    void userRemoved(const Event&, const User& user) override { keep("userRemoved", user); }
    void userAdded(const Event&, const User& user) override { keep("userAdded", user); }
    void groupUpdated(const Event&, const Group& group) override { keep("groupUpdated", group); }
    void groupRemoved(const Event&, const Group& group) override { keep("groupRemoved", group); }
    void groupAdded(const Event&, const Group& group) override { keep("groupAdded", group); }
    std::vector<std::string> calls;
    std::vector<User> users;
    std::vector<Group> groups;

private:
    void keep(const char* what, const User& user) {
        calls.push_back(std::string(what) + " " + user.name());
        users.push_back(user);
    }
    void keep(const char* what, const Group& group) {
        calls.push_back(std::string(what) + " " + group.name());
        groups.push_back(group);
    }
};

TEST_F(UserManagerTest, AnnouncesEachChangeOnceWithItsRecord) {
    Keeper keeper;
    users().addListener(&keeper);
    users().addListener(&keeper);  // a second registration changes nothing

    Group band;
    band.setName("band");
    ASSERT_TRUE(users().addGroup(band));
    User alice;
    alice.setName("alice");
    alice.setMemberOf({band.guid(), "no-such-group"});
    ASSERT_TRUE(users().addUser(alice));
    // The added-user notification carries the stored record, with its database id set and the
    // unknown group dropped.
    ASSERT_EQ(1u, keeper.users.size());
    EXPECT_EQ(alice.guid(), keeper.users[0].guid());
    EXPECT_NE(0, keeper.users[0].dbId());
    EXPECT_EQ(std::vector<Guid>{band.guid()}, keeper.users[0].memberOf());
    ASSERT_EQ(1u, keeper.groups.size());
    EXPECT_EQ(band.guid(), keeper.groups[0].guid());

    // Updates carry the stored record after the change, membership reconciled, markers cleared.
    Group group = storedGroup("band");
    group.setAdmin(true);
    ASSERT_TRUE(users().updateGroup(group));
    ASSERT_EQ(2u, keeper.groups.size());
    EXPECT_TRUE(keeper.groups[1].admin());
    EXPECT_EQ(std::vector<Guid>{alice.guid()}, keeper.groups[1].members());
    // The group notification includes members even though this copy did not change them.
    EXPECT_FALSE(keeper.groups[1].hasChanges());
    User user = storedUser("alice");
    user.leaveGroup(band.guid());
    ASSERT_TRUE(users().updateUser(user));
    ASSERT_EQ(2u, keeper.users.size());
    EXPECT_TRUE(keeper.users[1].memberOf().empty());
    EXPECT_FALSE(keeper.users[1].hasChanges());

    // Refused operations announce nothing.
    User unmarked = storedUser("alice");
    EXPECT_FALSE(users().updateUser(unmarked));
    Group unmarkedGroup = storedGroup("band");
    EXPECT_FALSE(users().updateGroup(unmarkedGroup));

    ASSERT_TRUE(users().removeUser(alice));
    ASSERT_TRUE(users().removeGroup(band));
    EXPECT_FALSE(users().removeUser(alice));
    EXPECT_FALSE(users().removeGroup(band));
    EXPECT_EQ("alice", keeper.users.back().name());
    EXPECT_EQ(band.guid(), keeper.groups.back().guid());

    // Leaving the group through a user update announced no groupUpdated, and the refused
    // operations added nothing.
    EXPECT_EQ((std::vector<std::string>{"groupAdded band", "userAdded alice", "groupUpdated band", "userUpdated alice",
                                        "userRemoved alice", "groupRemoved band"}),
              keeper.calls);
    users().removeListener(&keeper);
}

TEST_F(UserManagerTest, ObserversMayCallBackIntoTheManager) {
    Reentrant observer;
    users().addListener(&observer);
    addUser("alice");
    EXPECT_TRUE(observer.found);
    EXPECT_TRUE(home_.logged(kLogInfo, "UserManager", "Added user 'alice'"));
    users().removeListener(&observer);
}

TEST_F(UserManagerTest, PasswordsAreKeptAsTheirDigest) {
    User user;
    user.setPassword("Secret1");
    // An MD5 digest in hex is 32 characters long.
    EXPECT_EQ(32u, user.password().size());
    EXPECT_EQ(md5Hex("Secret1"), user.password());
    EXPECT_TRUE(user.checkPassword("Secret1"));
    // The check is case-sensitive, and an empty password does not match.
    EXPECT_FALSE(user.checkPassword("sECRET1"));
    EXPECT_FALSE(user.checkPassword(""));
    // setPassword marks the password field, so a later update carries the digest over.
    EXPECT_TRUE(user.isChanged(AccountField::kPassword));
}

TEST_F(UserManagerTest, UnreadableFileIsKeptAside) {
    addUser("before");
    // The file lacks its closing users tag, so it does not parse.
    writeFile(UserManager::kFileName, "<users><user><name>alice</name></user>");  // cut short
    ASSERT_EQ(0, users().load());
    // An unreadable file leaves no records, not even the user added before it.
    EXPECT_TRUE(users().getUsers().empty());

    std::vector<std::string> aside;
    for (const auto& entry : boost::filesystem::directory_iterator("conf"))
        if (entry.path().filename().string().rfind("users.xml.unreadable-", 0) == 0) aside.push_back(entry.path().string());
    ASSERT_EQ(1u, aside.size());
    EXPECT_EQ("<users><user><name>alice</name></user>", readFile(aside[0]));
    const std::vector<std::string> warnings = home_.entries("UserManager");
    bool named = false;
    for (const std::string& line : warnings)
        named = named || (line.rfind("WARNING ", 0) == 0 && line.find("conf/users.xml'") != std::string::npos &&
                          line.find(aside[0].substr(5)) != std::string::npos);
    EXPECT_TRUE(named) << ::testing::PrintToString(warnings);

    // The next save writes a fresh file and leaves the kept one alone.
    ASSERT_EQ(0, users().save());
    EXPECT_TRUE(boost::filesystem::exists(aside[0]));

    // A missing file is silent.
    home_.clearLog();
    boost::filesystem::remove(UserManager::kFileName);
    ASSERT_EQ(0, users().load());
    // A missing file logs only the usual debug line.
    EXPECT_EQ((std::vector<std::string>{"DEBUG Loading"}), home_.entries("UserManager"));
}

TEST_F(UserManagerTest, SaveReportsAFileThatCannotBeWritten) {
    users().setFileName("missing-folder/users.xml");
    // save returns 1 when the file cannot be written and 0 on success.
    EXPECT_EQ(1, users().save());
}

}  // namespace

namespace {

// A copy carries the revision it was read at. updateUserAt and updateGroupAt apply it only while
// that revision is current, returning kStale otherwise and kMissing for an unknown record.
TEST_F(UserManagerTest, AnEditOfAnOlderRevisionIsRefusedAndLogOnsDoNotMakeOneOlder) {
    addGroup("family");
    addUser("anna");
    User first = storedUser("anna");
    User second = storedUser("anna");

    // A log-on counts itself on the record: an editor's copy stays current.
    User logOn = storedUser("anna");
    logOn.setLogins(1);
    logOn.setLastKnownIp("10.0.0.2");
    logOn.setLastLoginTime(1765700000);
    ASSERT_TRUE(users().updateUser(logOn));
    // A log-on update of logins, last IP and last login time leaves the revision unchanged.
    EXPECT_EQ(first.revision(), storedUser("anna").revision());

    first.setMaxBandwidthEnabled(true);
    EXPECT_EQ(UserManager::Update::kDone, users().updateUserAt(first, first.revision()));
    EXPECT_NE(second.revision(), storedUser("anna").revision());
    // A successful update advances the stored revision and writes the new value back into the
    // passed copy.
    EXPECT_EQ(first.revision(), storedUser("anna").revision());  // the saved copy is current again

    second.setBrowser(true);
    EXPECT_EQ(UserManager::Update::kStale, users().updateUserAt(second, second.revision()));
    // The stale edit changed nothing, and the earlier edit stands.
    EXPECT_FALSE(storedUser("anna").browser());
    EXPECT_TRUE(storedUser("anna").maxBandwidthEnabled());

    Group groupCopy = storedGroup("family");
    Group renamed = storedGroup("family");
    renamed.setName("relatives");
    EXPECT_EQ(UserManager::Update::kDone, users().updateGroupAt(renamed, renamed.revision()));
    groupCopy.setAdmin(true);
    // The rename advanced the group's revision, so the older copy is refused.
    EXPECT_EQ(UserManager::Update::kStale, users().updateGroupAt(groupCopy, groupCopy.revision()));
    Group unknown;
    unknown.setName("nobody's");
    EXPECT_EQ(UserManager::Update::kMissing, users().updateGroupAt(unknown, 0));
}

}  // namespace
