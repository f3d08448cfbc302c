/*
 * Tests the dotted-address validation and wildcard matching helpers, and checkPermission, which
 * decides whether a PermissionList grants a user at a remote address. A rule applies when each of
 * its non-empty user, group and address fields matches. Any applicable refusal denies, and
 * otherwise an applicable grant is needed. The fixture registers group band with alice as a member
 * and bob outside it, and group state is read through the UserManager. The XML form written by
 * writePermissions and read by readPermissions is also covered, including the dropping of rules
 * that name unknown accounts.
 */
#include "security/Permission.h"

#include <gtest/gtest.h>

#include <string>

#include "config/XmlFile.h"
#include "security/UserManager.h"
#include "support/TestHome.h"

namespace {

// An empty user, group or address leaves that criterion open, so rule(true) applies to everyone.
Permission rule(bool allowed, const Guid& user = "", const Guid& group = "", const std::string& address = "") {
    Permission permission;
    permission.userGuid = user;
    permission.groupGuid = group;
    permission.remoteAddress = address;
    permission.allowed = allowed;
    return permission;
}

// A plain address needs exactly four dot-separated groups of one to three digits, with no range
// check: 999 passes, 1000 does not. Pattern mode also lets a group hold '*', still within three
// characters, so ****.1.1.1 fails both checks.
TEST(AddressTest, ValidatesDottedAddressesAndPatterns) {
    struct Case {
        const char* text;
        bool plain;
        bool pattern;
    };
    const Case cases[] = {
        {"", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.4", true, true},
        {"999.1.1.1", true, true},
        {"1000.1.1.1", false, false},
        {"*.*.*.*", false, true},
        {"19*.0.0.1", false, true},
        {"1..3.4", false, false},
        {"1.2.3.4.", false, false},
        {".1.2.3", false, false},
        {" 1.2.3.4", false, false},
        {"a.b.c.d", false, false},
        {"::1", false, false},
        {"****.1.1.1", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.plain, isValidIpAddress(c.text, false)) << "'" << c.text << "'";
        EXPECT_EQ(c.pattern, isValidIpAddress(c.text, true)) << "'" << c.text << "' as a pattern";
    }
}

// The four groups are compared one by one, and a '*' must stand for at least one character. So 19*
// takes 190 and 199 but not 19, and *5 takes 45 but not 4. The address itself must be plain, so
// 1.2.3.*, ::1 and the empty string match nothing.
TEST(AddressTest, MatchesPatternsGroupByGroup) {
    struct Case {
        const char* address;
        const char* pattern;
        bool matches;
    };
    const Case cases[] = {
        {"192.168.0.15", "192.168.*.*", true},
        {"192.169.0.15", "192.168.*.*", false},
        {"192.168.1.200", "192.168.1.*", true},
        {"10.250.3.4", "10.*.*.*", true},
        {"11.0.0.1", "10.*.*.*", false},
        {"190.0.0.1", "19*.0.0.1", true},
        {"199.0.0.1", "19*.0.0.1", true},
        {"19.0.0.1", "19*.0.0.1", false},
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.45", "1.2.3.4", false},
        {"1.2.3.4", "*.*.*.*", true},
        {"1.2.3.45", "1.2.3.*5", true},
        {"1.2.3.4", "1.2.3.*5", false},
        {"::1", "*.*.*.*", false},
        {"1.2.3.4", "1.2.3", false},
        {"1.2.3.*", "*.*.*.*", false},
        {"", "*.*.*.*", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.matches, matchAddress(c.address, c.pattern)) << c.address << " against " << c.pattern;
}

class PermissionTest : public ::testing::Test {
protected:
    // Registration fills in guids, so alice_ can join band_ by guid only after band_ is added;
    // bob_ belongs to no group.
    PermissionTest() {
        UserManager& users = *UserManager::instance();
        band_.setName("band");
        EXPECT_TRUE(users.addGroup(band_));
        alice_.setName("alice");
        alice_.setMemberOf({band_.guid()});
        EXPECT_TRUE(users.addUser(alice_));
        bob_.setName("bob");
        EXPECT_TRUE(users.addUser(bob_));
    }

    TestHome home_;
    Group band_;
    User alice_;
    User bob_;
};

TEST_F(PermissionTest, OneApplicableRefusalDeniesWhateverItsPlace) {
    const PermissionList everyoneThenDeny = {rule(true), rule(false, alice_.guid())};
    const PermissionList denyThenEveryone = {rule(false, alice_.guid()), rule(true)};
    // Rule order does not matter. alice is refused by her deny rule in both lists, while bob, to
    // whom only the open grant applies, is granted.
    for (const PermissionList& list : {everyoneThenDeny, denyThenEveryone}) {
        EXPECT_FALSE(checkPermission(list, alice_, "10.0.0.1"));
        EXPECT_TRUE(checkPermission(list, bob_, "10.0.0.1"));
    }
    // A list of refusals grants nobody, and neither does an empty one.
    const PermissionList denyOnly = {rule(false, alice_.guid())};
    // Refusal is the default: without an applicable grant neither the named user nor anyone else
    // passes.
    EXPECT_FALSE(checkPermission(denyOnly, alice_, "10.0.0.1"));
    EXPECT_FALSE(checkPermission(denyOnly, bob_, "10.0.0.1"));
    EXPECT_FALSE(checkPermission({}, bob_, "10.0.0.1"));
}

TEST_F(PermissionTest, DisabledUsersAndGroupsAreNeverGranted) {
    User disabled = alice_;
    disabled.setDisabled(true);
    // The flag is read from the passed record: this copy was never stored in the manager, yet even
    // the open grant is refused.
    EXPECT_FALSE(checkPermission({rule(true)}, disabled, "10.0.0.1"));

    const PermissionList list = {rule(true, "", band_.guid()), rule(false, "", "", "10.*.*.*")};
    EXPECT_TRUE(checkPermission({rule(true, "", band_.guid())}, alice_, "10.0.0.1"));
    EXPECT_FALSE(checkPermission({rule(true, "", band_.guid())}, bob_, "10.0.0.1"));
    EXPECT_FALSE(checkPermission(list, alice_, "10.0.0.1"));
    EXPECT_TRUE(checkPermission(list, alice_, "192.168.0.1"));

    Group band = band_;
    band.setDisabled(true);
    ASSERT_TRUE(UserManager::instance()->updateGroup(band));
    // alice_ itself is unchanged. The group's disabled state comes from the manager, so its grant
    // no longer reaches her.
    EXPECT_FALSE(checkPermission({rule(true, "", band_.guid())}, alice_, "192.168.0.1"));
    // Its members fall back on the other rules.
    EXPECT_TRUE(checkPermission({rule(false, "", band_.guid()), rule(true)}, alice_, "192.168.0.1"));

    // A rule naming both a user and a group needs both.
    band.setDisabled(false);
    ASSERT_TRUE(UserManager::instance()->updateGroup(band));
    EXPECT_TRUE(checkPermission({rule(true, alice_.guid(), band_.guid())}, alice_, "1.1.1.1"));
    // bob is not in band, so a rule naming him together with band does not apply to him.
    EXPECT_FALSE(checkPermission({rule(true, bob_.guid(), band_.guid())}, bob_, "1.1.1.1"));
}

TEST_F(PermissionTest, AddressPatternsLimitRules) {
    const PermissionList list = {rule(true, "", "", "192.168.*.*"), rule(false, bob_.guid(), "", "192.168.0.66")};
    EXPECT_TRUE(checkPermission(list, alice_, "192.168.0.66"));
    EXPECT_FALSE(checkPermission(list, bob_, "192.168.0.66"));
    EXPECT_TRUE(checkPermission(list, bob_, "192.168.0.67"));
    EXPECT_FALSE(checkPermission(list, alice_, "10.0.0.1"));
    // An address that is not dotted IPv4 meets only rules without a pattern.
    EXPECT_FALSE(checkPermission(list, alice_, "::1"));
    // The open grant applies to ::1 while the pattern refusal does not, so access is granted.
    EXPECT_TRUE(checkPermission({rule(true), rule(false, "", "", "*.*.*.*")}, alice_, "::1"));
}

TEST_F(PermissionTest, ReadsAndWritesTheXmlForm) {
    const PermissionList list = {rule(true), rule(false, bob_.guid(), band_.guid(), "10.*.*.*")};
    const XmlElement element = writePermissions(list);
    // Each rule is written with its four child elements in this order, and an empty field becomes
    // an empty element.
    EXPECT_EQ("<permissions><permission><userGuid /><groupGuid /><remoteAddress /><allowed>true</allowed>"
              "</permission><permission><userGuid>" + bob_.guid() + "</userGuid><groupGuid>" + band_.guid() +
                  "</groupGuid><remoteAddress>10.*.*.*</remoteAddress><allowed>false</allowed></permission>"
                  "</permissions>",
              element.print());

    // Reading back restores every field; the empty user guid of the open rule stays empty.
    const PermissionList read = readPermissions(element);
    ASSERT_EQ(2u, read.size());
    EXPECT_TRUE(read[0].allowed);
    EXPECT_TRUE(read[0].userGuid.empty());
    EXPECT_EQ(bob_.guid(), read[1].userGuid);
    EXPECT_EQ(band_.guid(), read[1].groupGuid);
    EXPECT_EQ("10.*.*.*", read[1].remoteAddress);
    EXPECT_FALSE(read[1].allowed);
}

TEST_F(PermissionTest, DropsRulesOfAccountsThatAreGone) {
    // Rules whose user or group guid belongs to no account are dropped; the two remaining rules
    // keep their order.
    const std::string xml =
        "<permissions>"
        "<permission><userGuid>gone</userGuid><allowed>true</allowed></permission>"
        "<permission><groupGuid>gone</groupGuid><allowed>true</allowed></permission>"
        "<permission><userGuid>" + alice_.guid() + "</userGuid><remoteAddress>bad</remoteAddress>"
        "<allowed>TRUE</allowed></permission>"
        "<permission />"
        "</permissions>";
    const PermissionList read = readPermissions(XmlElement::parse(xml));
    ASSERT_EQ(2u, read.size());
    EXPECT_EQ(alice_.guid(), read[0].userGuid);
    EXPECT_EQ("bad", read[0].remoteAddress);  // not checked: it simply never matches
    // Only the exact text true grants; TRUE reads as a refusal.
    EXPECT_FALSE(read[0].allowed);
    // The empty permission element is kept as a refusal naming nobody.
    EXPECT_FALSE(read[1].allowed);
    EXPECT_TRUE(read[1].userGuid.empty());
}

}  // namespace
