// Texts from outside (paths, tags, names) reach the databases as bound values: whatever bytes they
// hold are stored and found as they are, and none of them can change a statement.
#include <gtest/gtest.h>
#include <utime.h>

#include <boost/filesystem.hpp>
#include <string>
#include <vector>

#include "IndexerFixture.h"
#include "Mp3Fixture.h"
#include "db/DatabaseManager.h"
#include "media/Indexer.h"
#include "media/ItemHash.h"
#include "media/ItemTable.h"
#include "media/ShareManager.h"
#include "security/UserManager.h"

namespace {

using namespace std::string_literals;

// Quotes, percent signs and underscores (LIKE wildcards), a zero byte, bytes that are not UTF-8,
// and an attempt to end the statement.
const std::vector<std::string> kAwkward = {
    "it's \"quoted\" 100%",
    "%",
    "_",
    "zero\0byte"s,
    "not utf-8 \xE9\xFF\xFE",
    "x'); DROP TABLE [items]; --",
};

// Opens a shared connection to the server database and reads one integer, the id going in as bound
// parameter 1.
int64_t serverScalar(const std::string& sql, int64_t id) {
    ScopedConnection connection("server", ConnectionMode::kShared);
    return sqlite3x::command(*connection, sql).bind(1, id).executeInt64();
}

TEST(BoundValuesTest, ItemsWithAwkwardPathsAndTagsAreStoredAndFoundAsTheyAre) {
    IndexerHome home;  // items prepared with the metadata columns
    // Exclusive connection to the index database; the assert fails the test if it could not be
    // had.
    ScopedConnection connection("index", ConnectionMode::kExclusive);
    ASSERT_TRUE(connection);
    // Every item here gets share id 7, which the count at the end filters on.
    ItemTable items(*connection, 7);

    std::vector<int64_t> ids;
    for (const std::string& text : kAwkward) {
        const std::string path = "/m/" + text + ".mp3";
        ItemTable::Entry entry;
        entry.name = text;
        entry.path = path;
        entry.size = 10;
        entry.lastWriteTime = 1000;
        // Each insert returns the new itemId, kept in the order of kAwkward so row i is checked
        // against text i.
        ids.push_back(items.insert(entry, itemHash(path), {{"mdArtist", text}, {"mdTitle", "Title " + text}}));
    }
    for (size_t i = 0; i < kAwkward.size(); ++i) {
        const std::string path = "/m/" + kAwkward[i] + ".mp3";
        SCOPED_TRACE(path);
        ItemTable::Record found;
        ASSERT_TRUE(items.find(path, found));
        // A LIKE match would let "%" or "_" find some earlier row; an equal itemId shows the
        // lookup compares paths exactly.
        EXPECT_EQ(found.itemId, ids[i]) << "a wildcard or quote matched another record";
        EXPECT_EQ(found.path, path);
        EXPECT_EQ(found.lastWriteTime, 1000);

        // Read back with the id bound, so each column is compared byte for byte, the zero byte and
        // non-UTF-8 bytes included.
        sqlite3x::command row(*connection, "SELECT name,path,hash,mdTitle,mdArtist FROM [items] WHERE itemId=?");
        sqlite3x::reader reader = row.bind(1, ids[i]).executeReader();
        ASSERT_TRUE(reader.read());
        EXPECT_EQ(reader.getString(0), kAwkward[i]);
        EXPECT_EQ(reader.getString(1), path);
        EXPECT_EQ(reader.getString(2), itemHash(path));
        EXPECT_EQ(reader.getString(3), "Title " + kAwkward[i]);
        EXPECT_EQ(reader.getString(4), kAwkward[i]);
    }
    ItemTable::Record none;
    // Same text in other case: a case-blind comparison would find the first item.
    EXPECT_FALSE(items.find("/m/it's \"QUOTED\" 100%.mp3", none)) << "found without regard to case";
    // The stored path goes on past its zero byte; had the byte cut it short, this prefix would
    // match.
    EXPECT_FALSE(items.find("/m/zero", none)) << "the zero byte ended the path";

    // Rewritten in place: a rename, and a changed file whose tags are read again.
    const std::string renamed = "/m/it''s renamed.mp3";
    items.rename(ids[0], "it''s renamed.mp3", renamed);
    const std::string changedPath = "/m/" + kAwkward[3] + ".mp3";
    ItemTable::Entry changed;
    changed.name = kAwkward[3];
    changed.path = changedPath;
    changed.lastWriteTime = 2000;
    // The update carries only mdTitle, whose new value is the statement-ending text.
    items.update(ids[3], changed, {{"mdTitle", kAwkward[5]}});
    ItemTable::Record found;
    ASSERT_TRUE(items.find(renamed, found));
    EXPECT_EQ(found.itemId, ids[0]);
    ASSERT_TRUE(items.find(changedPath, found));
    EXPECT_EQ(found.lastWriteTime, 2000);
    // Only the integer id is spliced into these queries; the awkward values are compared on the
    // way out.
    EXPECT_EQ(connection->executeString("SELECT mdTitle FROM [items] WHERE itemId=" + std::to_string(ids[3])),
              kAwkward[5]);
    EXPECT_EQ(connection->executeString("SELECT mdArtist FROM [items] WHERE itemId=" + std::to_string(ids[3])),
              kAwkward[3])
        << "a tag the file no longer has keeps its value";

    // Removing the "%" item must take no other row with it: the share keeps 6 - 1 = 5 rows.
    items.remove(ids[1]);
    EXPECT_FALSE(items.find("/m/%.mp3", found));
    EXPECT_EQ(connection->executeInt64("SELECT COUNT(*) FROM [items] WHERE shareId=7"),
              static_cast<int64_t>(kAwkward.size()) - 1);
}

TEST(BoundValuesTest, AnIndexRunStoresAwkwardFileNamesAndTags) {
    IndexerHome home;
    const std::string root = home.file("media");
    boost::filesystem::create_directories(root + "/100% 'live'");
    // A folder and a file name with percent signs, quotes, a non-UTF-8 byte and a statement
    // ending, together in one real path.
    const std::string path = root + "/100% 'live'/it's \xE9 \"x'); DROP TABLE [items]; --.mp3";
    Mp3Tags tags;
    tags.title = "Rock 'n' Roll 100%";
    tags.artist = "O'Brien \"The\" Band";
    writeMp3(path, 2, &tags);

    const Share share = home.addShare("Awkward", root);
    Indexer& indexer = *Indexer::instance();
    IndexJob job;
    job.shareId = share.dbId();
    job.allFiles = true;
    // The whole share is indexed in one run, which must report success before rows are read.
    ASSERT_TRUE(indexer.runJob(job));
    auto rows = home.rows(share.dbId());
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(rows.count(path), 1u);
    // name is the last path component, stored as it came from the file system.
    EXPECT_EQ(rows[path]["name"], "it's \xE9 \"x'); DROP TABLE [items]; --.mp3");
    EXPECT_EQ(rows[path]["hash"], expectedHash(path));
    EXPECT_EQ(rows[path]["mdTitle"], tags.title);
    EXPECT_EQ(rows[path]["mdArtist"], tags.artist);

    // Found again by its path: a changed file is rewritten in place, not added twice.
    struct utimbuf times{1000, 1000};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    ASSERT_TRUE(indexer.runJob(job));
    rows = home.rows(share.dbId());
    // Still two rows: the changed file was found by its awkward path and updated, not inserted.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[path]["lastWriteTime"], "1000");
    EXPECT_EQ(rows[path]["mdArtist"], tags.artist);
    // The share's file count stays 1 after the second run.
    EXPECT_EQ(home.share(share.dbId()).files(), 1);
}

TEST(BoundValuesTest, SharesAndUsersWithQuotesInTheirNamesKeepTheirRows) {
    TestHome home;
    // One name holding both quote kinds, a percent sign and a statement ending, used for a share
    // and a user alike.
    const std::string name = "Rock 'n' Roll \"Live\" 100%'); DELETE FROM [users]; --";

    Share share;
    share.setName(name);
    share.setPath(home.file("it's media"));
    ASSERT_TRUE(ShareManager::instance()->addShare(share));
    User user;
    user.setName(name);
    ASSERT_TRUE(UserManager::instance()->addUser(user));
    // A second user with a plain name, whose row must outlive the removal of the first.
    User other;
    other.setName("other");
    ASSERT_TRUE(UserManager::instance()->addUser(other));

    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [shares] WHERE shareId=?", share.dbId()), 1);
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [users] WHERE userId=?", user.dbId()), 1);
    Share foundShare;
    // Looked up by the same awkward name, the share comes back with its id and its
    // apostrophe-holding path.
    ASSERT_TRUE(ShareManager::instance()->findShareByName(name, &foundShare));
    EXPECT_EQ(foundShare.dbId(), share.dbId());
    EXPECT_EQ(foundShare.path(), home.file("it's media"));
    User foundUser;
    ASSERT_TRUE(UserManager::instance()->findUserByName(name, &foundUser));
    EXPECT_EQ(foundUser.dbId(), user.dbId());

    // Reloaded from their files, they find their rows instead of making new ones.
    ASSERT_EQ(ShareManager::instance()->save(), 0);
    ASSERT_EQ(UserManager::instance()->save(), 0);
    ShareManager::instance()->load();
    UserManager::instance()->load();
    ASSERT_TRUE(ShareManager::instance()->findShareByName(name, &foundShare));
    // Same ids after reloading, so no second row was made for either.
    EXPECT_EQ(foundShare.dbId(), share.dbId());
    ASSERT_TRUE(UserManager::instance()->findUserByName(name, &foundUser));
    EXPECT_EQ(foundUser.dbId(), user.dbId());

    ASSERT_TRUE(ShareManager::instance()->removeShare(share));
    ASSERT_TRUE(UserManager::instance()->removeUser(user));
    // Each removal deletes only its own row; the other user's row is counted to show nothing else
    // went.
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [shares] WHERE shareId=?", share.dbId()), 0);
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [users] WHERE userId=?", user.dbId()), 0);
    EXPECT_EQ(serverScalar("SELECT COUNT(*) FROM [users] WHERE userId=?", other.dbId()), 1);
}

}  // namespace
