/*
 * Exercises home folder setup: Home::enter moves the working directory into a home, creating it
 * when missing, and Home::prepare then creates the conf, db and logs folders and copies shipped
 * files from a distribution folder only where the home lacks them. HomeLock lets one holder own a
 * home and refuses any second one.
 */
#include "core/Home.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/TempDir.h"

namespace fs = boost::filesystem;

TEST(Home, PrepareCreatesFoldersAndCopiesOnlyMissingShippedFiles) {
    TempDir dist;
    writeFile(dist.file("site.xml"), "shipped site");
    writeFile(dist.file("db/server.db.sql"), "shipped script");
    writeFile(dist.file("webroot/index.html"), "shipped page");

    TempDir home;
    const std::string previous = fs::current_path().string();
    std::string error;
    ASSERT_TRUE(Home::enter(home.path() + "/nested", error)) << error;  // created when missing
    // Written before prepare so the test can show that an existing file is kept rather than
    // overwritten.
    writeFile("site.xml", "edited by the owner");
    ASSERT_TRUE(Home::prepare(dist.path(), error)) << error;

    EXPECT_TRUE(fs::is_directory("conf"));
    EXPECT_TRUE(fs::is_directory("db"));
    EXPECT_TRUE(fs::is_directory("logs"));
    EXPECT_EQ("edited by the owner", readFile("site.xml"));
    EXPECT_EQ("shipped script", readFile("db/server.db.sql"));
    EXPECT_EQ("shipped page", readFile("webroot/index.html"));
    // Restores the working directory that enter changed, so later tests don't run inside this
    // test's home.
    fs::current_path(previous);
}

TEST(HomeLock, ASecondHolderIsRefused) {
    TempHome home;
    HomeLock first;
    ASSERT_TRUE(first.acquire());
    HomeLock second;
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(second.heldElsewhere());
}
