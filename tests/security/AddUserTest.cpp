// The --add-user command of the real executable, on fresh homes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>

#include <cstdlib>
#include <string>

#include "core/Home.h"
#include "core/Utilities.h"
#include "support/TempDir.h"

namespace {

// Holds the exit status and captured output of one run of the executable.
struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

class AddUserTest : public ::testing::Test {
protected:
    // Runs zunacast with `arguments`, `input` on its standard input.
    Outcome run(const std::string& arguments, const std::string& input) {
        // The executable reads the password from standard input, so the input is written to a file
        // and redirected into the command.
        writeFile(dir_.file("input"), input);
        // Paths are wrapped in single quotes for the shell. The arguments are left unquoted so a
        // case can pass '' as an empty user name.
        const std::string command = std::string("'") + ZUNACAST_EXE + "' --home '" + home() + "' " + arguments +
                                    " < '" + dir_.file("input") + "' > '" + dir_.file("out") + "' 2> '" +
                                    dir_.file("err") + "'";
        const int status = std::system(command.c_str());
        // A run that did not exit normally, such as one killed by a signal, is reported as -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir_.file("out")), readFile(dir_.file("err"))};
    }

    std::string home() const { return dir_.file("home"); }
    std::string usersFile() const { return home() + "/conf/users.xml"; }

    TempDir dir_;
};

// The users file must hold the 32-digit MD5 hex of the password, never the password itself, and
// must be readable only by its owner (mode 0600).
TEST_F(AddUserTest, AddsTheUserWithTheDigestOfItsPassword) {
    const Outcome added = run("--add-user alice --admin", "s3cret\n");
    ASSERT_EQ(0, added.exitCode) << added.err;

    TiXmlDocument document;
    ASSERT_TRUE(document.LoadFile(usersFile()));
    const TiXmlElement* user = document.FirstChildElement("users")->FirstChildElement("user");
    ASSERT_NE(nullptr, user);
    EXPECT_STREQ("alice", user->FirstChildElement("name")->GetText());
    const std::string digest = user->FirstChildElement("password")->GetText();
    EXPECT_EQ(32u, digest.size());
    EXPECT_EQ(md5Hex("s3cret"), digest);
    EXPECT_STREQ("true", user->FirstChildElement("admin")->GetText());
    EXPECT_EQ(std::string::npos, readFile(usersFile()).find("s3cret"));

    struct stat info;
    ASSERT_EQ(0, ::stat(usersFile().c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 0777);

    // The second account joins the first; a plain one is no administrator.
    ASSERT_EQ(0, run("--add-user bob", "pw\r\n").exitCode);
    ASSERT_TRUE(document.LoadFile(usersFile()));
    // The second user is the next sibling of the first, so adding a user keeps the existing entry.
    const TiXmlElement* bob = document.FirstChildElement("users")->FirstChildElement("user")->NextSiblingElement();
    ASSERT_NE(nullptr, bob);
    EXPECT_STREQ("false", bob->FirstChildElement("admin")->GetText());
    // The digest equals md5Hex("pw"), so the trailing CR LF of the input was stripped before
    // hashing.
    EXPECT_EQ(md5Hex("pw"), bob->FirstChildElement("password")->GetText());
}

// Every refusal exits with 1 and prints the expected text on standard error. This covers an empty
// name, a blank line, no input at all, and a name that differs from alice only in case.
TEST_F(AddUserTest, RefusesWithTheWindowsTexts) {
    ASSERT_EQ(0, run("--add-user alice", "one\n").exitCode);
    const std::string before = readFile(usersFile());

    struct Case {
        const char* arguments;
        const char* input;
        const char* message;
    };
    const Case cases[] = {
        {"--add-user ''", "pw\n", "Username is not valid"},
        {"--add-user carol", "\n", "Password is not valid"},
        {"--add-user carol", "", "Password is not valid"},
        {"--add-user ALICE", "pw\n", "User already exists"},
    };
    for (const Case& c : cases) {
        const Outcome refused = run(c.arguments, c.input);
        EXPECT_EQ(1, refused.exitCode) << c.arguments;
        EXPECT_NE(std::string::npos, refused.err.find(c.message)) << c.arguments << ": " << refused.err;
    }
    // The users file must be byte-for-byte unchanged after all the refusals.
    EXPECT_EQ(before, readFile(usersFile()));
    EXPECT_EQ(2, run("--admin", "").exitCode);  // --admin alone is a usage error
}

TEST_F(AddUserTest, RefusesAHomeInUse) {
    ASSERT_EQ(0, run("--add-user alice", "one\n").exitCode);
    TempHome elsewhere;  // keeps the test's own working folder out of the way
    std::string error;
    // Entering the home and holding HomeLock in this process makes it look in use. The child must
    // then exit with 1 and leave bob out of the users file.
    ASSERT_TRUE(Home::enter(home(), error)) << error;
    HomeLock lock;
    ASSERT_TRUE(lock.acquire());
    const Outcome refused = run("--add-user bob", "pw\n");
    EXPECT_EQ(1, refused.exitCode);
    EXPECT_NE(std::string::npos, refused.err.find("already using the home folder")) << refused.err;
    EXPECT_EQ(std::string::npos, readFile(usersFile()).find("bob"));
}

}  // namespace
