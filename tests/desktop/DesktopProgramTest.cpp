// The real program with and without a display.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "support/Program.h"
#include "support/TempDir.h"
#include "support/FreePort.h"

namespace fs = boost::filesystem;

namespace {
// Sets or removes environment variables for the programs a test starts, and puts them back after.
class Environment {
public:
    // Only the first set() of a name records that name's original value. Later calls keep it, so
    // the destructor restores the state from before this object existed.
    void set(const char* name, std::optional<std::string> value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            // nullopt records that the variable was unset, which is not the same as set to an
            // empty string.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~Environment() {
        // Every name ever set is put back, whether it was changed or removed.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

void withoutDisplay(Environment& environment) {
    // Removes the variables through which Qt can find a display or a platform plugin.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.set(name, std::nullopt);
}

void writeServerXml(const TempDir& home) {
    // Each call picks a new free port. Only the address and port are given, so every other server
    // setting is left to the program.
    writeFile(home.file("conf/server.xml"),
              "<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                  std::to_string(freeLoopbackPort()) + "</serverPort></connector></httpServer></server>");
}

std::string serverLog(const TempDir& home) {
    std::string text;
    if (!fs::is_directory(home.file("logs"))) return text;
    // Joins every file in logs whose name starts with "server-"; rfind with position 0 is a prefix
    // test. The order follows the directory iteration.
    for (fs::directory_iterator it(home.file("logs")), end; it != end; ++it)
        if (it->path().filename().string().rfind("server-", 0) == 0) text += readFile(it->path().string());
    return text;
}

bool waitForLog(const TempDir& home, const std::string& text, int seconds = 60) {
    // Rereads all the server logs every 50 ms until the text appears or the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (serverLog(home).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
}  // namespace

TEST(DesktopProgram, WithoutADisplayPointsToHeadlessAndLeavesTheHomeAlone) {
    TempDir parent;
    const std::string home = parent.file("home");
    for (const char* display : {"", ":97"}) {  // nothing set, and a display nobody serves
        // Created inside the loop, so each round starts from the test's variables, and the DISPLAY
        // set in the second round is removed at its end.
        Environment environment;
        withoutDisplay(environment);
        if (*display) environment.set("DISPLAY", std::string(display));
        const ProgramResult result = runProgram({"--home", home}, "", 30);
        EXPECT_EQ(1, result.exitCode) << display << result.err;  // an exit, not an abort with a core dump
        EXPECT_NE(std::string::npos, result.err.find("no display was found")) << result.err;
        EXPECT_NE(std::string::npos, result.err.find("zunacast --headless")) << result.err;
        // The home is never created, so the program gives up before it touches the home.
        EXPECT_FALSE(fs::exists(home));
    }
}

TEST(DesktopProgram, HeadlessNeedsNoDisplayAndStopsOnSigterm) {
    Environment environment;
    withoutDisplay(environment);
    TempDir home, capture;
    writeServerXml(home);
    BackgroundProgram server({"--headless", "--home", home.path()}, capture.path());
    // This line in the output shows that the server has finished starting.
    ASSERT_TRUE(server.waitForOutput("Starting Task Runner")) << server.out() << server.err();
    // Zero means the program handled SIGTERM and exited normally.
    EXPECT_EQ(0, server.stop(SIGTERM)) << server.err();
    EXPECT_FALSE(fs::exists(home.file("settings.xml")));  // the window's file is the window's
}

TEST(DesktopProgram, SigtermClosesTheWindowCleaningUpAndSavingSettings) {
    Environment environment;
    // Qt's offscreen platform lets the window run without a display.
    environment.set("QT_QPA_PLATFORM", std::string("offscreen"));
    TempDir home, capture;
    writeServerXml(home);
    // Exit confirmation is turned on, so an unanswered "Really exit?" would keep the program from
    // ending on SIGTERM.
    writeFile(home.file("settings.xml"), "<settings><confirmExit>1</confirmExit></settings>");
    BackgroundProgram window({"--home", home.path()}, capture.path());
    // Log lines end in "\r\n". The window's own startup line shows that it is up.
    ASSERT_TRUE(waitForLog(home, "MainWindow - Zunacast 3.1.0b1\r\n")) << window.err();
    // Asked to stop, the window does not ask "Really exit?": nobody could answer.
    EXPECT_EQ(0, window.stop(SIGTERM)) << window.err();
    EXPECT_NE(std::string::npos, serverLog(home).find("Core - Cleaning up server"));
    const std::string settings = readFile(home.file("settings.xml"));
    // minimizeToTray was absent from the file and is written with its default, while the file's
    // confirmExit survives the save.
    EXPECT_NE(std::string::npos, settings.find("<minimizeToTray>1</minimizeToTray>")) << settings;
    EXPECT_NE(std::string::npos, settings.find("<confirmExit>1</confirmExit>")) << settings;
}
