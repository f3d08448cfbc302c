// The real program, started and stopped as a user would.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/Program.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;

TEST(Program, RunsHeadlessUntilSigtermAndRefusesASecondServerOnTheSameHome) {
    TempDir home, capture;
    BackgroundProgram server({"--headless", "--home", home.path()}, capture.path());
    // Waiting for the task runner's start message means the first server already holds the home
    // when the second is launched.
    ASSERT_TRUE(server.waitForOutput("Starting Task Runner")) << server.out() << server.err();

    const ProgramResult second = runProgram({"--headless", "--home", home.path()});
    // The second process, pointed at the same home, must exit with status 1 and give its reason on
    // standard error.
    EXPECT_EQ(1, second.exitCode);
    EXPECT_NE(std::string::npos, second.err.find("already using the home folder")) << second.err;

    // SIGTERM should end the server normally, with exit code 0 and a save of the configuration on
    // the way out.
    EXPECT_EQ(0, server.stop(SIGTERM));
    EXPECT_NE(std::string::npos, server.out().find("Saving Config Manager\n")) << server.out();
    EXPECT_TRUE(fs::is_directory(home.file("db")));
    EXPECT_TRUE(fs::exists(home.file("conf/server.xml")));

    bool logged = false;
    // Log file names depend on the date, so every file in logs is scanned for the startup line.
    for (fs::directory_iterator it(home.file("logs")), end; it != end; ++it)
        logged = logged || readFile(it->path().string()).find("] Core - Initializing server\r\n") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(Program, RejectsUnknownArguments) {
    const ProgramResult result = runProgram({"--no-such-option"});
    EXPECT_NE(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("Usage: zunacast"));
}
