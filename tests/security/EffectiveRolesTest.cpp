/*
 * Checks how a User's effective limits, roles, options and download quota come from its own
 * settings and from the groups it belongs to. The group state is looked up through the UserManager
 * singleton. Fixture helpers register groups and users with the manager and return the registered
 * copies. The tests then call the effective getters (getMaxBandwidth, isRoleAdmin, getRoleOption,
 * checkDownloadQuota) on those copies. QuotaTest also hands DownloadAccounting a fresh
 * StatisticsManager and records downloads in it under the account's database id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/StatisticsManager.h"
#include "security/DownloadAccounting.h"
#include "security/UserManager.h"
#include "support/TestHome.h"

namespace {

// Settings of one group in a table row.
struct GroupSpec {
    bool disabled;
    // bandwidthEnabled switches all three limits (bandwidth, sessions and sessions per IP), and
    // bandwidth is the value of all three, so one table row drives the three getters checked
    // below.
    bool bandwidthEnabled;
    int32_t bandwidth;
};

class EffectiveRolesTest : public ::testing::Test {
protected:
    UserManager& users() { return *UserManager::instance(); }

    // Copies one spec into a Group and registers it. The manager's addGroup fills in the guid on
    // this object, and callers use that guid for membership.
    Group addGroup(const std::string& name, const GroupSpec& spec) {
        Group group;
        group.setName(name);
        group.setDisabled(spec.disabled);
        group.setMaxBandwidthEnabled(spec.bandwidthEnabled);
        group.setMaxBandwidth(spec.bandwidth);
        group.setMaxSessionsEnabled(spec.bandwidthEnabled);
        group.setMaxSessions(spec.bandwidth);
        group.setMaxSessionsPerIpEnabled(spec.bandwidthEnabled);
        group.setMaxSessionsPerIp(spec.bandwidth);
        EXPECT_TRUE(users().addGroup(group));
        return group;
    }

    // Takes the record by value and returns the copy the manager filled in at registration.
    // Callers assign it back so their record has the identity and manager link the effective
    // getters use; the loose record in the next test has neither and sees no group roles.
    User addUser(User user) {
        EXPECT_TRUE(users().addUser(user));
        return user;
    }

    TestHome home_;
};

// The user's own enabled limit wins. Otherwise the largest limit among enabled groups that enable
// it is used, and -1 results when neither applies. For example, groups of 50 and 200 give 200, an
// own limit of 10 gives 10, and a disabled 200 group leaves 50.
TEST_F(EffectiveRolesTest, LimitsComeFromTheUserOrItsLargestEnabledGroup) {
    struct Case {
        const char* what;
        std::vector<GroupSpec> groups;
        bool ownEnabled;
        int32_t own;
        int32_t expected;
    };
    const Case cases[] = {
        {"two enabled groups", {{false, true, 50}, {false, true, 200}}, false, 0, 200},
        {"own limit wins over a larger group", {{false, true, 50}, {false, true, 200}}, true, 10, 10},
        {"disabled group ignored", {{false, true, 50}, {true, true, 200}}, false, 0, 50},
        {"group limit not enabled", {{false, false, 200}}, false, 0, -1},
        {"no groups", {}, false, 0, -1},
        {"own limit without groups", {}, true, 0, 0},
    };
    // Advances only per group created, which keeps group names unique across all cases.
    int index = 0;
    for (const Case& c : cases) {
        User user;
        user.setName("user" + toString(index));
        for (const GroupSpec& spec : c.groups)
            user.joinGroup(addGroup("group" + toString(index++), spec).guid());
        user.setMaxBandwidthEnabled(c.ownEnabled);
        user.setMaxBandwidth(c.own);
        user.setMaxSessionsEnabled(c.ownEnabled);
        user.setMaxSessions(c.own);
        user.setMaxSessionsPerIpEnabled(c.ownEnabled);
        user.setMaxSessionsPerIp(c.own);
        user = addUser(user);
        EXPECT_EQ(c.expected, user.getMaxBandwidth()) << c.what;
        EXPECT_EQ(c.expected, user.getMaxSessions()) << c.what;
        EXPECT_EQ(c.expected, user.getMaxSessionsPerIp()) << c.what;
    }
}

TEST_F(EffectiveRolesTest, RolesAndOptionsComeOnlyFromEnabledGroups) {
    Group enabled;
    enabled.setName("enabled");
    enabled.setBrowser(true);
    enabled.setOption("shared", "from enabled");
    enabled.setOption("groupOnly", "g");
    ASSERT_TRUE(users().addGroup(enabled));
    Group disabled;
    disabled.setName("disabled");
    disabled.setDisabled(true);
    disabled.setAdmin(true);
    disabled.setBypassLimits(true);
    disabled.setOption("hidden", "x");
    ASSERT_TRUE(users().addGroup(disabled));

    User user;
    user.setName("alice");
    user.setMemberOf({disabled.guid(), enabled.guid()});
    user.setOption("own", "mine");
    user.setOption("shared", "from user");
    user = addUser(user);

    // Only the enabled group contributes: browser comes from it, while admin and bypassLimits set
    // on the disabled group stay off.
    EXPECT_FALSE(user.isRoleAdmin());
    EXPECT_TRUE(user.isRoleBrowser());
    EXPECT_FALSE(user.isRoleBypassLimits());
    std::string value;
    // For a name set on both the user and a group, the user's own value wins.
    EXPECT_TRUE(user.getRoleOption("shared", value));
    EXPECT_EQ("from user", value);
    EXPECT_TRUE(user.getRoleOption("groupOnly", value));
    EXPECT_EQ("g", value);
    EXPECT_FALSE(user.getRoleOption("hidden", value));
    // Names from the user and its enabled groups are merged without duplicates, in name order;
    // "hidden" from the disabled group is absent.
    EXPECT_EQ((std::vector<std::string>{"groupOnly", "own", "shared"}), user.getRoleOptionNames());

    // Enabling the group hands its roles to the members' copies at once.
    disabled.setDisabled(false);
    // The local user copy was not touched. Its roles change because it resolves its groups through
    // the manager when asked.
    ASSERT_TRUE(users().updateGroup(disabled));
    EXPECT_TRUE(user.isRoleAdmin());
    EXPECT_TRUE(user.isRoleBypassLimits());

    // A record that never met a manager has only its own settings.
    User loose;
    loose.setMemberOf({enabled.guid()});
    // This holds even though the listed group grants browser.
    EXPECT_FALSE(loose.isRoleBrowser());
}

class QuotaTest : public EffectiveRolesTest {
protected:
    // Runs after the base fixture is built and gives DownloadAccounting a fresh StatisticsManager
    // for this test's downloads.
    QuotaTest() { DownloadAccounting::install(StatisticsManager::createInstance()); }

    // Records one transfer of the given size against the user's database id, stamped with the
    // current time.
    void download(const User& user, int64_t bytes) {
        Download transfer;
        transfer.timeStamp = now();
        transfer.size = bytes;
        transfer.userId = user.dbId();
        StatisticsManager::instance()->addDownload(transfer);
    }
};

// A transfer is refused when the bytes already counted plus its size reach the limit. With 100
// allowed and 60 used, 60 + 39 = 99 passes, 60 + 40 = 100 is refused, and a zero-byte check
// passes.
TEST_F(QuotaTest, RefusesATransferThatReachesTheLimit) {
    User user;
    user.setName("alice");
    user.setMaxDownloadEnabled(true);
    user.setMaxDownloadBytes(100);
    user.setMaxDownloadPeriod(DownloadPeriod::Day);
    user = addUser(user);
    download(user, 60);

    EXPECT_TRUE(user.checkDownloadQuota(39));
    EXPECT_FALSE(user.checkDownloadQuota(40));
    EXPECT_TRUE(user.checkDownloadQuota(0));

    // Without a period there is no quota at all.
    user.setMaxDownloadPeriod(0);
    EXPECT_TRUE(user.checkDownloadQuota(1000));
    // A period value of 7 is treated like 0 here: 1000 bytes pass against a 100-byte limit.
    user.setMaxDownloadPeriod(7);
    EXPECT_TRUE(user.checkDownloadQuota(1000));
}

// Among enabled group quotas, the one with the longest period decides even when its byte limit is
// smaller. The off group is ignored despite its 1-byte limit because its quota is not enabled.
TEST_F(QuotaTest, TheGroupWithTheLongestPeriodSetsTheQuota) {
    Group daily;
    daily.setName("daily");
    daily.setMaxDownloadEnabled(true);
    daily.setMaxDownloadPeriod(DownloadPeriod::Day);
    daily.setMaxDownloadBytes(1000000);
    ASSERT_TRUE(users().addGroup(daily));
    Group monthly;
    monthly.setName("monthly");
    monthly.setMaxDownloadEnabled(true);
    monthly.setMaxDownloadPeriod(DownloadPeriod::Month);
    monthly.setMaxDownloadBytes(50);
    ASSERT_TRUE(users().addGroup(monthly));
    Group off;
    off.setName("off");
    off.setMaxDownloadPeriod(DownloadPeriod::Month);
    off.setMaxDownloadBytes(1);
    ASSERT_TRUE(users().addGroup(off));

    User user;
    user.setName("bob");
    user.setMemberOf({off.guid(), daily.guid(), monthly.guid()});
    user = addUser(user);
    download(user, 40);
    // 40 counted + 9 = 49 stays under the month's 50.
    EXPECT_TRUE(user.checkDownloadQuota(9));
    EXPECT_FALSE(user.checkDownloadQuota(10));  // the month quota, not the larger day quota

    // The user's own enabled quota takes precedence.
    user.setMaxDownloadEnabled(true);
    user.setMaxDownloadPeriod(DownloadPeriod::Week);
    user.setMaxDownloadBytes(1000);
    // Checked on the local copy: the own week limit of 1000 allows 40 + 500.
    EXPECT_TRUE(user.checkDownloadQuota(500));

    // A disabled group sets no quota.
    monthly.setDisabled(true);
    ASSERT_TRUE(users().updateGroup(monthly));
    // The stored record never got the own week quota, which was set only on the local copy. With
    // the month group disabled, the day group's 1,000,000 applies: 40 + 900000 passes and 40 +
    // 999960 = 1,000,000 is refused.
    User member;
    ASSERT_TRUE(users().findUserByName("bob", &member));
    EXPECT_TRUE(member.checkDownloadQuota(900000));
    EXPECT_FALSE(member.checkDownloadQuota(999960));
}

}  // namespace
