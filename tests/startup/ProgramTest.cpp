// The real program, started and stopped as a user would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

TEST(Program, VersionHelpAndUsageErrors) {
    const ProgramResult version = runProgram({"--version"});
    EXPECT_EQ(0, version.exitCode);
    EXPECT_EQ("zunacast 3.1.0b1\n", version.out);

    const ProgramResult help = runProgram({"--home", "unused", "--help"});
    EXPECT_EQ(0, help.exitCode);
    for (const char* option : {"--headless", "--home DIR", "--add-user NAME", "--admin", "--add-share NAME PATH",
                               "--everyone", "--version", "--help"})
        EXPECT_NE(std::string::npos, help.out.find("\n  " + std::string(option) + " ")) << option << help.out;
    EXPECT_FALSE(fs::exists("unused"));  // nothing runs after the help

    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--no-such-option"}, "zunacast: unknown option '--no-such-option'\n"},
        {{"stray"}, "zunacast: unexpected argument 'stray'\n"},
        {{"--home"}, "zunacast: --home needs a folder\n"},
        {{"--add-user"}, "zunacast: --add-user needs a user name\n"},
        {{"--everyone", "--headless"}, "zunacast: --everyone goes with --add-share\n"},
    };
    for (const Case& c : cases) {
        const ProgramResult result = runProgram(c.arguments);
        EXPECT_EQ(2, result.exitCode) << c.message;
        EXPECT_EQ(0u, result.err.find(c.message)) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("Try 'zunacast --help'")) << result.err;
        EXPECT_EQ("", result.out);
    }
}

// The desktop entry names the home as "~/...", which no shell expands for it.
TEST(Program, AHomeBelowTildeIsInTheUsersHomeFolder) {
    TempDir userHome;
    const char* previous = std::getenv("HOME");
    const std::string saved = previous ? previous : "";
    ::setenv("HOME", userHome.path().c_str(), 1);
    const ProgramResult added = runProgram({"--home", "~/.local/share/zunacast", "--add-user", "alice"}, "pw\n");
    if (previous)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_EQ(0, added.exitCode) << added.err;
    EXPECT_TRUE(fs::exists(userHome.file(".local/share/zunacast/conf/users.xml")));
}

// Under systemd standard error is the journal's stream: every log line goes there too, with the
// priority the journal files it under, and the daily file still gets every line.
TEST(Program, CopiesTheLogToTheJournalStream) {
    TempDir home, capture;
    writeServerXml(home);
    writeFile(capture.file("stderr"), "");  // the program's standard error keeps this file's inode
    struct stat status;
    ASSERT_EQ(0, ::stat(capture.file("stderr").c_str(), &status));
    const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
    ASSERT_EQ(0, ::setenv("JOURNAL_STREAM", stream.c_str(), 1));
    BackgroundProgram server({"--headless", "--home", home.path()}, capture.path());
    ::unsetenv("JOURNAL_STREAM");
    for (int i = 0; i < 3000 && server.err().find("HttpServer - Server started") == std::string::npos; ++i)
        ::usleep(20000);
    EXPECT_EQ(0, server.stop(SIGTERM)) << server.err();

    const std::string journal = server.err();
    EXPECT_NE(std::string::npos, journal.find("<6>HttpServer - Server started. IP address: 127.0.0.1")) << journal;
    EXPECT_NE(std::string::npos, journal.find("<6>Core - Initializing server\n")) << journal;
    EXPECT_NE(std::string::npos, journal.find("<6>Core - Cleaning up server\n")) << journal;
    std::string log;
    for (fs::directory_iterator it(home.file("logs")), end; it != end; ++it) log += readFile(it->path().string());
    // Every line of the file is in the journal too (entries logged before the configuration named
    // the file reach only the journal).
    std::size_t compared = 0;
    for (std::size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        const std::string line = log.substr(start, end - start);
        const std::string entry = line.substr(line.find("] ") + 2);
        EXPECT_NE(std::string::npos, journal.find(">" + entry + "\n")) << entry;
        ++compared;
    }
    EXPECT_GE(compared, 4u) << log;
    // The start's echo on standard output would repeat the journal's lines there.
    EXPECT_EQ(std::string::npos, server.out().find("Server started")) << server.out();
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

// Saves that a kill cut short leave temporary files: the next start removes them and says so. A
// final save that fails (here the temporary file cannot be made) is logged, the other files are
// saved all the same, and the exit code says that something was lost.
TEST(Program, RemovesLeftoversOfCutSavesAndReportsAFailedFinalSave) {
    TempDir home, capture;
    writeServerXml(home);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(child, ::waitpid(child, nullptr, 0));
    const std::vector<std::string> leftovers = {"conf/users.xml.tmp-", "conf/shares.xml.tmp-",
                                                "conf/sites.xml.tmp-", "conf/server.xml.tmp-"};
    for (const std::string& leftover : leftovers) writeFile(home.file(leftover + std::to_string(child)), "<cut");

    BackgroundProgram server({"--headless", "--home", home.path()}, capture.path());
    ASSERT_TRUE(server.waitForOutput("Starting Task Runner")) << server.out() << server.err();
    for (const std::string& leftover : leftovers)
        EXPECT_FALSE(fs::exists(home.file(leftover + std::to_string(child)))) << leftover;
    const std::string blocker = home.file("conf/users.xml.tmp-" + std::to_string(server.pid()));
    ASSERT_EQ(0, ::mkdir(blocker.c_str(), 0700));
    fs::remove(home.file("conf/server.xml"));

    EXPECT_EQ(1, server.stop(SIGTERM));
    EXPECT_NE(std::string::npos, server.err().find("could not be saved")) << server.err();
    EXPECT_TRUE(fs::exists(home.file("conf/server.xml"))) << "the saves after the failed one still ran";

    std::string log;
    for (fs::directory_iterator it(home.file("logs")), end; it != end; ++it) log += readFile(it->path().string());
    EXPECT_NE(std::string::npos, log.find("ConfigManager - Removed 'conf/server.xml.tmp-" + std::to_string(child) +
                                          "', left by a save that was interrupted\r\n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("UserManager - Removed 'conf/users.xml.tmp-")) << log;
    const std::string::size_type failed =
        log.find("Core - Failed to save a persistent manager (User Manager) at shut-down\r\n");
    ASSERT_NE(std::string::npos, failed) << log;
    EXPECT_EQ(0, log.compare(log.rfind('\n', failed) + 1, 8, "WARNING\t")) << log;
}
