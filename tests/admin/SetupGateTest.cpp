#include "admin/SetupGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "security/UserManager.h"
#include "support/TestHome.h"

namespace {

class SetupGateTest : public ::testing::Test {
protected:
    void SetUp() override { SetupGate::instance().reset(); }
    void TearDown() override { SetupGate::instance().reset(); }

    void addUser(const std::string& name) {
        User user;
        user.setName(name);
        ASSERT_TRUE(UserManager::instance()->addUser(user));
    }

    SetupGate& gate() { return SetupGate::instance(); }
    TestHome home_;
};

using Access = SetupGate::Access;

TEST_F(SetupGateTest, OpensWithoutAccountsAndAsksOtherMachinesForTheCode) {
    const std::string code = gate().begin();
    // 14 characters: three groups of four joined by two dashes.
    ASSERT_EQ(14u, code.size()) << code;  // three groups of four
    EXPECT_TRUE(gate().isOpen());
    EXPECT_TRUE(home_.logged("Setup", code));

    // The accepted retyping drops the dashes, lowercases the letters and, in the last case, is
    // wrapped in spaces, so check() ignores dashes, letter case and surrounding spaces.
    std::string typed = code;
    typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
    std::transform(typed.begin(), typed.end(), typed.begin(), [](unsigned char c) { return std::tolower(c); });
    const struct {
        const char* address;
        std::string code;
        Access expected;
    } cases[] = {
        {"127.0.0.1", "", Access::kAllowed},
        {"::1", "", Access::kAllowed},
        {"127.0.0.2", "", Access::kCodeNeeded},
        {"192.168.1.20", "", Access::kCodeNeeded},
        {"192.168.1.20", "AAAA-BBBB-CCCC", Access::kWrongCode},
        {"192.168.1.20", code, Access::kAllowed},
        {"127.0.0.2", " " + typed + " ", Access::kAllowed},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, gate().check(c.address, c.code)) << c.address << " " << c.code;
}

TEST_F(SetupGateTest, TooManyWrongCodesLeaveOnlyThisMachine) {
    const std::string code = gate().begin();
    // The first twenty wrong codes all read as wrong. After that even the right code is refused as
    // locked for that address, while loopback still gets in.
    for (int i = 0; i < 19; ++i) ASSERT_EQ(Access::kWrongCode, gate().check("10.0.0.9", "WRONG"));
    EXPECT_EQ(Access::kWrongCode, gate().check("10.0.0.9", "WRONG"));
    EXPECT_EQ(Access::kLocked, gate().check("10.0.0.9", code));
    EXPECT_EQ(Access::kAllowed, gate().check("127.0.0.1", ""));
}

TEST_F(SetupGateTest, ClosesForGoodOnceAnAccountExists) {
    gate().begin();
    addUser("anna");
    EXPECT_FALSE(gate().isOpen());
    // The accounts going away while the server runs does not open it again.
    User anna;
    ASSERT_TRUE(UserManager::instance()->findUserByName("anna", &anna));
    ASSERT_TRUE(UserManager::instance()->removeUser(anna));
    EXPECT_FALSE(gate().isOpen());
    EXPECT_TRUE(gate().token().empty());

    // A start with accounts never opens it.
    addUser("bert");
    // With an account present, begin() returns an empty code and leaves the gate shut.
    EXPECT_EQ("", gate().begin());
    EXPECT_FALSE(gate().isOpen());
}

}  // namespace
