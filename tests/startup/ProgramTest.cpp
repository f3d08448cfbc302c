// The real program, started and stopped as a user would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "support/Program.h"
#include "support/TempDir.h"
#include "support/FreePort.h"

namespace fs = boost::filesystem;

namespace {
// Settings of a home whose server listens on a free loopback port, plus `more` inside <server>.
void writeServerXml(const TempDir& home, const std::string& more = "") {
    writeFile(home.file("conf/server.xml"),
              "<server>" + more + "<httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                  std::to_string(freeLoopbackPort()) + "</serverPort></connector></httpServer></server>");
}
}  // namespace

TEST(Program, RunsHeadlessUntilSigtermAndRefusesASecondServerOnTheSameHome) {
    TempDir home, capture;
    writeServerXml(home);
    BackgroundProgram server({"--headless", "--home", home.path()}, capture.path());
    ASSERT_TRUE(server.waitForOutput("Starting Task Runner")) << server.out() << server.err();

    const ProgramResult second = runProgram({"--headless", "--home", home.path()});
    EXPECT_EQ(1, second.exitCode);
    EXPECT_NE(std::string::npos, second.err.find("already using the home folder")) << second.err;

    EXPECT_EQ(0, server.stop(SIGTERM));
    EXPECT_NE(std::string::npos, server.out().find("Saving Config Manager\n")) << server.out();
    EXPECT_TRUE(fs::is_directory(home.file("db")));
    EXPECT_TRUE(fs::exists(home.file("conf/server.xml")));

    bool logged = false;
    for (fs::directory_iterator it(home.file("logs")), end; it != end; ++it)
        logged = logged || readFile(it->path().string()).find("] Core - Initializing server\r\n") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(Program, RejectsUnknownArguments) {
    const ProgramResult result = runProgram({"--no-such-option"});
    EXPECT_NE(0, result.exitCode);
    EXPECT_NE(std::string::npos, result.err.find("Usage: zunacast"));
}

// A failed start-up ends the process at once with 1, even with threads running and every manager
// still in place (the task runner is started when the indexer fails to prepare its table).
TEST(Program, AFailedStartExitsWithOne) {
    TempDir noDatabaseFolder, brokenIndex;
    writeServerXml(noDatabaseFolder,
                   "<databaseManager><databases><database><name>server</name><path>missing/server.db</path>"
                   "<synchronous>false</synchronous></database></databases></databaseManager>");
    writeServerXml(brokenIndex);
    writeFile(brokenIndex.file("db/index.db.sql"), "CREATE VIEW IF NOT EXISTS [items] AS SELECT 1 AS itemId");

    for (const TempDir* home : {&noDatabaseFolder, &brokenIndex}) {
        const ProgramResult result = runProgram({"--headless", "--home", home->path()}, "", 20);
        EXPECT_EQ(1, result.exitCode) << result.out << result.err;
        EXPECT_NE(std::string::npos,
                  result.err.find("An error occurred while initializing application.\nCheck your server log for details.\n"))
            << result.err;
    }
}
