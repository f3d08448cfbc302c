// The --add-share command of the real executable, on fresh homes.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <boost/filesystem.hpp>
#include <string>

#include "support/Program.h"
#include "support/TempDir.h"

namespace {

class AddShareTest : public ::testing::Test {
protected:
    // Every run is pointed at the temporary home with --home, so shares added earlier in a test
    // are still there for later runs.
    ProgramResult addShare(const std::vector<std::string>& arguments) {
        std::vector<std::string> all = {"--home", home()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return runProgram(all);
    }

    std::string home() const { return dir_.path() + "/home"; }
    std::string sharesFile() const { return home() + "/conf/shares.xml"; }

    TempHome dir_;  // also the working folder the command is given in
};

// A null parent yields null, so lookups chain through missing elements and fail at one ASSERT
// instead of crashing.
const TiXmlElement* child(const TiXmlElement* parent, const char* name) {
    return parent ? parent->FirstChildElement(name) : nullptr;
}

// A missing element and an element without text both read as the empty string.
std::string text(const TiXmlElement* parent, const char* name) {
    const TiXmlElement* element = child(parent, name);
    return element && element->GetText() ? element->GetText() : "";
}

TEST_F(AddShareTest, AddsSharesThatAreDueForIndexing) {
    boost::filesystem::create_directories(dir_.path() + "/music");
    const ProgramResult everyone = addShare({"--add-share", "Music", dir_.path() + "/music/", "--everyone"});
    ASSERT_EQ(everyone.exitCode, 0) << everyone.err;
    EXPECT_NE(everyone.out.find("Added share 'Music'"), std::string::npos) << everyone.out;
    // A relative path names a folder below where the command was given.
    const ProgramResult relative = addShare({"--add-share", "Talks", "talks"});
    // Still exit code 0: having no permission rule and naming no existing folder are only warned
    // of on stderr.
    ASSERT_EQ(relative.exitCode, 0) << relative.err;
    EXPECT_NE(relative.err.find("nobody may use it"), std::string::npos) << relative.err;
    EXPECT_NE(relative.err.find("is not a folder"), std::string::npos) << relative.err;

    TiXmlDocument document;
    ASSERT_TRUE(document.LoadFile(sharesFile()));
    const TiXmlElement* music = child(document.FirstChildElement("shares"), "share");
    ASSERT_NE(music, nullptr);
    EXPECT_EQ(text(music, "name"), "Music");
    // The trailing slash given on the command line is not kept in the stored path.
    EXPECT_EQ(text(music, "path"), dir_.path() + "/music");
    // Ids are handed out in order of adding, 1 then 2, and a lastIndexedTime of 0 leaves the share
    // due for its first index run.
    EXPECT_EQ(text(music, "dbId"), "1");
    EXPECT_EQ(text(music, "lastIndexedTime"), "0");
    // 36 characters is the textual form of a UUID with its hyphens.
    EXPECT_EQ(text(music, "guid").size(), 36u);
    const TiXmlElement* rule = child(child(music, "permissions"), "permission");
    ASSERT_NE(rule, nullptr);
    // A rule with no user, group or address and allowed set to true is what --everyone adds.
    EXPECT_EQ(text(rule, "userGuid"), "");
    EXPECT_EQ(text(rule, "groupGuid"), "");
    EXPECT_EQ(text(rule, "remoteAddress"), "");
    EXPECT_EQ(text(rule, "allowed"), "true");

    const TiXmlElement* talks = music->NextSiblingElement("share");
    ASSERT_NE(talks, nullptr);
    EXPECT_EQ(text(talks, "path"), dir_.path() + "/talks");
    EXPECT_EQ(text(talks, "dbId"), "2");
    EXPECT_EQ(child(child(talks, "permissions"), "permission"), nullptr);
}

TEST_F(AddShareTest, RefusesBadNamesAndPathsAndTakenNames) {
    ASSERT_EQ(addShare({"--add-share", "Music", "/srv/music"}).exitCode, 0);
    // The file after one good add is the baseline that every refused command below must leave
    // untouched.
    const std::string before = readFile(sharesFile());
    // MUSIC is refused as taken, so names compare without regard to case, and --everyone where the
    // path belongs is not taken as a path.
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"--add-share", "", "/srv/x"}, "Virtual name is not valid"},
        {{"--add-share"}, "Virtual name is not valid"},
        {{"--add-share", "Films", ""}, "Path is not valid"},
        {{"--add-share", "Films"}, "Path is not valid"},
        {{"--add-share", "Films", "--everyone"}, "Path is not valid"},
        {{"--add-share", "MUSIC", "/srv/other"}, "Share already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const ProgramResult result = addShare(c.arguments);
        EXPECT_EQ(result.exitCode, 1);
        // The error text is matched whole, with its one trailing newline, so any other output on
        // stderr fails the case.
        EXPECT_EQ(result.err, std::string(c.message) + "\n");
    }
    EXPECT_EQ(readFile(sharesFile()), before);
    // Exit code 2, not the 1 of a refused share: a lone --everyone is an error in the arguments
    // themselves.
    EXPECT_EQ(addShare({"--everyone"}).exitCode, 2) << "--everyone belongs to --add-share";
}

}  // namespace
