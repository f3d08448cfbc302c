/*
 * Tests ShareManager in a temporary home: adding, finding, updating and removing shares, its
 * listener events and log lines, its rows in the server table [shares], and saving and loading
 * conf/shares.xml. Each test gets a fresh TestHome and uses the singleton manager, except where a
 * second manager loads what the first saved. Shares are handed out as copies, and updateShare
 * applies only the fields a copy has marked as changed.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "core/Utilities.h"
#include "db/DatabaseManager.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"
#include "support/TestHome.h"

namespace {

// Records each notification as kind and share name in call order, so a test compares the whole
// list at once.
struct RecordingListener : ShareManagerListener {
    std::vector<std::string> events;  // "added:Name" and so on
    void shareUpdated(const Event&, const Share& share) override { events.push_back("updated:" + share.name()); }
    void shareRemoved(const Event&, const Share& share) override { events.push_back("removed:" + share.name()); }
    void shareAdded(const Event&, const Share& share) override { events.push_back("added:" + share.name()); }
};

// Runs one scalar query on the server database through a shared connection.
int64_t serverScalar(const std::string& sql) {
    ScopedConnection connection("server", ConnectionMode::kShared);
    return connection->executeInt64(sql);
}

// Only name and path are set; guid, dbId and manager come from addShare.
Share newShare(const std::string& name, const std::string& path) {
    Share share;
    share.setName(name);
    share.setPath(path);
    return share;
}

class ShareManagerTest : public ::testing::Test {
protected:
    TestHome home;
    ShareManager& shares = *ShareManager::instance();
};

TEST_F(ShareManagerTest, AddGivesGuidAndRowAndNotifies) {
    RecordingListener listener;
    // The listener is registered by address, so it is removed again before it goes out of scope.
    shares.addListener(&listener);
    Share share = newShare("Music", "/srv/music");
    ASSERT_TRUE(shares.addShare(share));
    shares.removeListener(&listener);

    // addShare writes back into the caller's copy: a 36-character GUID, a positive row id and the
    // manager.
    EXPECT_EQ(share.guid().size(), 36u);
    EXPECT_GT(share.dbId(), 0);
    EXPECT_EQ(share.manager(), &shares);
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [shares] WHERE shareId=" + toString(static_cast<long>(share.dbId())) +
                           " AND guid='" + share.guid() + "'"),
              1);
    EXPECT_EQ(listener.events, std::vector<std::string>{"added:Music"});
    EXPECT_TRUE(home.logged("ShareManager", "Added share 'Music'"));

    Share found;
    // Names match without regard to case but only as a whole: MUSIC finds Music, Musi finds
    // nothing.
    ASSERT_TRUE(shares.findShareByName("MUSIC", &found));
    EXPECT_EQ(found.guid(), share.guid());
    EXPECT_FALSE(found.hasChanges());
    EXPECT_TRUE(shares.findShareByDbId(share.dbId()));
    EXPECT_TRUE(shares.findShareByGuid(share.guid()));
    EXPECT_FALSE(shares.findShareByName("Musi"));

    // Adding a copy of a stored share makes a share of its own, with a row of its own.
    found.setName("Music copy");
    // A share that already has a GUID and row still gets new ones when added again.
    ASSERT_TRUE(shares.addShare(found));
    EXPECT_NE(found.guid(), share.guid());
    EXPECT_NE(found.dbId(), share.dbId());
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [shares]"), 2);
}

TEST_F(ShareManagerTest, AddFailsWithoutDatabase) {
    DatabaseManager::destroyInstance();
    // The fresh DatabaseManager has no databases, so the row cannot be made and no share is kept.
    DatabaseManager::createInstance();  // knows no database
    Share share = newShare("Music", "/srv/music");
    EXPECT_FALSE(shares.addShare(share));
    EXPECT_TRUE(shares.getShares().empty());
}

TEST_F(ShareManagerTest, SavesAndLoadsEveryStoredField) {
    User user;
    user.setName("alice");
    ASSERT_TRUE(UserManager::instance()->addUser(user));
    Group group;
    group.setName("friends");
    ASSERT_TRUE(UserManager::instance()->addGroup(group));

    // UTF-8 letters and the XML characters &, < and > must survive escaping on save and come back
    // on load.
    Share share = newShare("Caf\xC3\xA9 & <Songs>", "/srv/m\xC3\xBAsica");
    share.setAutoIndex(true);
    share.setAutoIndexInterval(15);
    share.setLastIndexedTime(1700000000);
    share.setWatch(false);
    // Three rules: a user with an address pattern allowed, a group denied, and a rule for everyone
    // allowed.
    share.setPermissions({{user.guid(), "", "192.168.*.*", true}, {"", group.guid(), "", false}, {"", "", "", true}});
    ASSERT_TRUE(shares.addShare(share));
    Share plain = newShare("Plain", "/srv/plain");
    ASSERT_TRUE(shares.addShare(plain));
    // save returns 0 on success and 1 on failure, as SaveReportsFailure shows.
    ASSERT_EQ(shares.save(), 0);

    const std::string text = readFile(home.file("conf/shares.xml"));
    EXPECT_EQ(text.find("<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>"), 0u) << text;
    const char* order[] = {"<guid>", "<dbId>", "<name>", "<path>", "<autoIndex>true", "<autoIndexInterval>15",
                           "<lastIndexedTime>1700000000", "<watch>false", "<permissions>", "<userGuid>", "<groupGuid",
                           "<remoteAddress>192.168.*.*", "<allowed>true"};
    // Each piece is searched from the previous match, so the test checks the order of fields in
    // the file, not just their presence.
    size_t at = 0;
    for (const char* piece : order) {
        const size_t next = text.find(piece, at);
        ASSERT_NE(next, std::string::npos) << piece << " after " << at << " in\n" << text;
        at = next;
    }

    // A second manager on the same home reads what the first one wrote.
    ShareManager reloaded;
    ASSERT_EQ(reloaded.load(), 0);
    const std::vector<Share> loaded = reloaded.getShares();
    ASSERT_EQ(loaded.size(), 2u);
    const Share& first = loaded[0];
    EXPECT_EQ(first.guid(), share.guid());
    EXPECT_EQ(first.dbId(), share.dbId()) << "an existing row is kept";
    EXPECT_EQ(first.name(), share.name());
    EXPECT_EQ(first.path(), share.path());
    EXPECT_TRUE(first.autoIndex());
    EXPECT_EQ(first.autoIndexInterval(), 15);
    EXPECT_EQ(first.lastIndexedTime(), 1700000000);
    EXPECT_FALSE(first.watch());
    EXPECT_EQ(first.manager(), &reloaded);
    EXPECT_FALSE(first.hasChanges());
    ASSERT_EQ(first.permissions().size(), 3u);
    EXPECT_EQ(first.permissions()[0].userGuid, user.guid());
    EXPECT_EQ(first.permissions()[0].remoteAddress, "192.168.*.*");
    EXPECT_TRUE(first.permissions()[0].allowed);
    EXPECT_EQ(first.permissions()[1].groupGuid, group.guid());
    EXPECT_FALSE(first.permissions()[1].allowed);
    EXPECT_EQ(loaded[1].name(), "Plain");
    // A share that never set the interval comes back with the default.
    EXPECT_EQ(loaded[1].autoIndexInterval(), Share::kDefaultAutoIndexInterval);
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [shares]"), 2);

    // A rule naming a group that no longer exists is dropped at load and not written back.
    ASSERT_TRUE(UserManager::instance()->removeGroup(group));
    ASSERT_EQ(reloaded.load(), 0);
    // Three rules become two: the dropped one is the group rule.
    EXPECT_EQ(reloaded.getShares()[0].permissions().size(), 2u);
    ASSERT_EQ(reloaded.save(), 0);
    EXPECT_EQ(readFile(home.file("conf/shares.xml")).find(group.guid()), std::string::npos);
}

TEST_F(ShareManagerTest, LoadRecreatesMissingRowsAndReadsDefaults) {
    // The first share names row 999, which does not exist, and a non-numeric interval; the second
    // has no dbId, path or interval at all.
    writeFile(home.file("conf/shares.xml"),
              "<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>\n"
              "<!-- kept -->\n"
              "<shares><share><guid>g-1</guid><dbId>999</dbId><name>Old</name><path>/srv/old</path>"
              "<autoIndexInterval>abc</autoIndexInterval></share>"
              "<share><guid>g-2</guid><name>Bare</name></share></shares>\n");
    ASSERT_EQ(shares.load(), 0);
    const std::vector<Share> loaded = shares.getShares();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_NE(loaded[0].dbId(), 999);
    EXPECT_GT(loaded[0].dbId(), 0);
    // "abc" reads as 0, not as the default.
    EXPECT_EQ(loaded[0].autoIndexInterval(), 0) << "not a number";
    EXPECT_FALSE(loaded[0].autoIndex());
    EXPECT_EQ(loaded[1].autoIndexInterval(), Share::kDefaultAutoIndexInterval);
    EXPECT_TRUE(loaded[1].watch()) << "a file from before the setting: watched";
    // Rows are made in file order, so the second share gets the larger id.
    EXPECT_GT(loaded[1].dbId(), loaded[0].dbId());
    EXPECT_TRUE(home.logged("ShareManager", "Could not find database entry for share 'Old' [nothing to read]"));
    EXPECT_FALSE(home.logged("ShareManager", "share 'Bare'")) << "a share without dbId just gets a row";

    // The index refers to shares by their row ids: the new ids are in the file at once, without a
    // save, so a crash now cannot give the shares yet other rows at the next start.
    const std::string text = readFile(home.file("conf/shares.xml"));
    EXPECT_NE(text.find("<!-- kept -->"), std::string::npos) << text;
    EXPECT_NE(text.find("<dbId>" + toString(static_cast<long>(loaded[0].dbId())) + "</dbId>"), std::string::npos);
    // Loading again keeps the ids now in the file, and the table still has two rows, not four.
    ASSERT_EQ(shares.load(), 0);
    EXPECT_EQ(shares.getShares()[1].dbId(), loaded[1].dbId());
    EXPECT_EQ(home.serverScalar("SELECT COUNT(*) FROM [shares]"), 2);
}

TEST_F(ShareManagerTest, UnreadableFileIsKeptAsideAndNotOverwritten) {
    // Cut off inside an element, so the XML cannot be parsed.
    const std::string broken = "<shares><share><name>Lost";
    writeFile(home.file("conf/shares.xml"), broken);
    // An unreadable file still loads with status 0 and no shares.
    ASSERT_EQ(shares.load(), 0);
    EXPECT_TRUE(shares.getShares().empty());
    EXPECT_TRUE(home.logged("ShareManager", "it was kept as"));

    Share share = newShare("New", "/srv/new");
    ASSERT_TRUE(shares.addShare(share));
    ASSERT_EQ(shares.save(), 0);
    int asideCopies = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(home.file("conf"))) {
        const std::string name = entry.path().filename().string();
        // Counts files whose names start with shares.xml.unreadable-; after the load and the save
        // there must be exactly one, holding the broken text.
        if (name.rfind("shares.xml.unreadable-", 0) == 0) {
            ++asideCopies;
            EXPECT_EQ(readFile(entry.path().string()), broken);
        }
    }
    EXPECT_EQ(asideCopies, 1);
    EXPECT_NE(readFile(home.file("conf/shares.xml")).find("<name>New</name>"), std::string::npos);
}

TEST_F(ShareManagerTest, SaveReportsFailure) {
    // The folder does not exist, so the file cannot be written and save returns 1.
    shares.setFileName(home.file("missing-folder/shares.xml"));
    EXPECT_EQ(shares.save(), 1);
}

TEST_F(ShareManagerTest, UpdateAppliesOnlyMarkedFields) {
    Share share = newShare("Music", "/srv/music");
    ASSERT_TRUE(shares.addShare(share));
    Share other = newShare("Other", "/srv/other");
    ASSERT_TRUE(shares.addShare(other));

    Share unchanged;
    ASSERT_TRUE(shares.findShareByGuid(share.guid(), &unchanged));
    // A copy with no marked field changes nothing, and updateShare returns false.
    EXPECT_FALSE(shares.updateShare(unchanged)) << "nothing marked";

    // A stale copy changes only what it marks.
    Share first, second;
    shares.findShareByGuid(share.guid(), &first);
    shares.findShareByGuid(share.guid(), &second);
    first.setName("Tunes");
    second.setFiles(12);
    second.setSize(3400);
    RecordingListener listener;
    shares.addListener(&listener);
    EXPECT_TRUE(shares.updateShare(first));
    EXPECT_TRUE(shares.updateShare(second));
    shares.removeListener(&listener);
    // updateShare clears the marks on the copy it was given.
    EXPECT_FALSE(first.hasChanges());
    // Each update notifies once with the stored share, so both events carry the new name.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"updated:Tunes", "updated:Tunes"}));

    Share stored;
    ASSERT_TRUE(shares.findShareByGuid(share.guid(), &stored));
    EXPECT_EQ(stored.name(), "Tunes");
    EXPECT_EQ(stored.path(), "/srv/music");
    EXPECT_EQ(stored.files(), 12);
    EXPECT_EQ(stored.size(), 3400);

    Share stranger = newShare("Stranger", "/x");
    stranger.setAutoIndex(true);
    // A share that was never added has no stored match, so the update fails even with a marked
    // field.
    EXPECT_FALSE(shares.updateShare(stranger));
}

TEST_F(ShareManagerTest, RemoveDeletesRowAndNotifiesOnce) {
    Share keep = newShare("Keep", "/srv/keep");
    Share drop = newShare("Drop", "/srv/drop");
    ASSERT_TRUE(shares.addShare(keep));
    ASSERT_TRUE(shares.addShare(drop));
    RecordingListener listener;
    shares.addListener(&listener);
    EXPECT_TRUE(shares.removeShare(drop));
    // The second remove finds no share and notifies nobody.
    EXPECT_FALSE(shares.removeShare(drop));
    shares.removeListener(&listener);

    EXPECT_EQ(listener.events, std::vector<std::string>{"removed:Drop"});
    EXPECT_TRUE(home.logged("ShareManager", "Removed share 'Drop'"));
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [shares] WHERE shareId=" + toString(static_cast<long>(drop.dbId()))), 0);
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [shares]"), 1);
    ASSERT_EQ(shares.getShares().size(), 1u);
    EXPECT_EQ(shares.getShares()[0].name(), "Keep");
}

TEST_F(ShareManagerTest, SharesAreDueWhenNeverIndexedOrTheirIntervalPassed) {
    const int64_t kNow = 1800000000;
    // A fixed clock, so every secondsAgo value is exact.
    setClockForTesting([&] { return kNow; });
    struct Case {
        const char* name;
        bool autoIndex;
        int interval;
        int64_t secondsAgo;  // -1: never indexed
        bool due;
    } cases[] = {
        {"never, manual", false, 60, -1, true},
        {"hour ago, 60 minutes", true, 60, 3600, false},
        {"hour and a second ago", true, 60, 3601, true},
        {"long ago, manual", false, 60, 100000, false},
        {"just now, zero minutes", true, 0, 0, false},
    };
    for (const Case& c : cases) {
        Share share = newShare(c.name, "/srv");
        ASSERT_TRUE(shares.addShare(share));
        share.setAutoIndex(c.autoIndex);
        share.setAutoIndexInterval(c.interval);
        // lastIndexedTime 0 stands for never indexed.
        share.setLastIndexedTime(c.secondsAgo < 0 ? 0 : kNow - c.secondsAgo);
        // The index settings go through updateShare after adding, so the stored shares hold them.
        ASSERT_TRUE(shares.updateShare(share));
    }
    std::vector<std::string> due;
    // Worked example: interval 60 means 3600 seconds, so 3600 seconds ago is not due and 3601 is.
    // A never-indexed share is due even without auto-indexing. A manual share indexed long ago is
    // not due, nor is interval 0 indexed just now.
    for (const Share& share : shares.getSharesToIndex()) due.push_back(share.name());
    // Restores the real clock before the check.
    setClockForTesting({});
    EXPECT_EQ(due, (std::vector<std::string>{"never, manual", "hour and a second ago"}));
}

}  // namespace
