// The Debian packages made by scripts/package.sh (the PackageBuild test makes them first): what
// Debian's own tools say about them, what they hold, and the server run from an unpacked copy.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "support/FreePort.h"
#include "support/Program.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;

namespace {

struct Shell {
    int code = -1;
    std::string output;  // standard output and error together
};

Shell shell(const std::string& command) {
    Shell result;
    FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    for (size_t read; (read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, read);
    const int status = ::pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The one package file of that name in the test's package folder.
std::string packageFile(const std::string& name) {
    for (fs::directory_iterator it(ZUNA_TEST_PACKAGES), end; it != end; ++it) {
        const std::string file = it->path().filename().string();
        if (file.rfind(name + "_", 0) == 0 && it->path().extension() == ".deb") return it->path().string();
    }
    ADD_FAILURE() << "no " << name << " package in " << ZUNA_TEST_PACKAGES;
    return std::string();
}

// Path (without the leading ".") to "mode owner/group" of every entry of a package.
std::map<std::string, std::string> contents(const std::string& deb) {
    std::map<std::string, std::string> entries;
    std::istringstream listing(shell("dpkg-deb --contents " + quoted(deb)).output);
    std::string mode, owner, size, date, time, path;
    while (listing >> mode >> owner >> size >> date >> time >> path) {
        std::string rest;
        std::getline(listing, rest);  // " -> target" of a link
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        entries[path.substr(1)] = mode + " " + owner;
    }
    return entries;
}

}  // namespace

TEST(Package, LintianFindsNoError) {
    const Shell lintian = shell("lintian --fail-on error " + quoted(packageFile("zunacast")) + " " +
                                quoted(packageFile("zunacast-desktop")));
    EXPECT_EQ(0, lintian.code) << lintian.output;
    EXPECT_EQ(std::string::npos, lintian.output.find("\nE: ")) << lintian.output;
}

TEST(Package, HoldsItsFilesWithTheirOwnersAndModes) {
    const auto server = contents(packageFile("zunacast"));
    const auto desktop = contents(packageFile("zunacast-desktop"));
    const std::map<std::string, std::string> expected[] = {
        {
            {"/usr/bin/zunacast", "-rwxr-xr-x root/root"},
            {"/lib/systemd/system/zunacast.service", "-rw-r--r-- root/root"},
            {"/usr/share/man/man1/zunacast.1.gz", "-rw-r--r-- root/root"},
            {"/usr/share/zunacast/site.xml", "-rw-r--r-- root/root"},
            {"/usr/share/zunacast/webroot/index.zuna", "-rw-r--r-- root/root"},
            {"/usr/share/doc/zunacast/copyright", "-rw-r--r-- root/root"},
        },
        {
            {"/usr/libexec/zunacast/zunacast-desktop", "-rwxr-xr-x root/root"},
            {"/usr/share/applications/zunacast.desktop", "-rw-r--r-- root/root"},
            {"/usr/share/icons/hicolor/scalable/apps/zunacast.svg", "-rw-r--r-- root/root"},
        },
    };
    const std::map<std::string, std::string>* actual[] = {&server, &desktop};
    for (int i = 0; i < 2; ++i) {
        for (const auto& [path, mode] : expected[i]) {
            const auto found = actual[i]->find(path);
            ASSERT_NE(actual[i]->end(), found) << path;
            EXPECT_EQ(mode, found->second) << path;
        }
        for (const auto& [path, mode] : *actual[i]) EXPECT_NE(std::string::npos, mode.find(" root/root")) << path;
    }
    // The data lives in the home the maintainer scripts make, so that purging removes it.
    EXPECT_EQ(0u, server.count("/var/lib/zunacast"));
    EXPECT_EQ(0u, desktop.count("/usr/bin/zunacast"));  // no second copy of the server

    // A headless server pulls in no Qt; the window brings it along with the server it runs.
    const std::string serverDepends = shell("dpkg-deb --field " + quoted(packageFile("zunacast")) + " Depends").output;
    EXPECT_NE(std::string::npos, serverDepends.find("libsqlite3-0")) << serverDepends;
    EXPECT_NE(std::string::npos, serverDepends.find("adduser")) << serverDepends;
    EXPECT_EQ(std::string::npos, serverDepends.find("libqt6")) << serverDepends;
    const std::string desktopDepends =
        shell("dpkg-deb --field " + quoted(packageFile("zunacast-desktop")) + " Depends").output;
    EXPECT_NE(std::string::npos, desktopDepends.find("libqt6widgets6")) << desktopDepends;
    EXPECT_NE(std::string::npos, desktopDepends.find("zunacast (= ")) << desktopDepends;
}

class UnpackedPackage : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"zunacast", "zunacast-desktop"})
            ASSERT_EQ(0, shell("dpkg-deb -x " + quoted(packageFile(name)) + " " + quoted(root_.path())).code);
    }
    std::string file(const std::string& path) const { return root_.path() + path; }
    TempDir root_;
};

TEST_F(UnpackedPackage, SystemdAcceptsTheUnit) {
    // As installed: beside systemd's own units (the targets it orders itself after), with its man
    // page where the unit's documentation link is looked up.
    ASSERT_EQ(0, shell("cp -rn /lib/systemd/system/. " + quoted(file("/lib/systemd/system/"))).code);
    const Shell verify = shell("MANPATH=" + quoted(file("/usr/share/man")) + " systemd-analyze verify --root=" +
                               quoted(root_.path()) + " " + quoted(file("/lib/systemd/system/zunacast.service")));
    EXPECT_EQ(0, verify.code) << verify.output;
    EXPECT_EQ("", verify.output);

    const std::string unit = readFile(file("/lib/systemd/system/zunacast.service"));
    for (const char* line : {"ExecStart=/usr/bin/zunacast --headless --home /var/lib/zunacast\n", "User=zunacast\n",
                             "NoNewPrivileges=yes\n", "ProtectSystem=strict\n", "ReadWritePaths=/var/lib/zunacast\n",
                             "ProtectHome=read-only\n", "PrivateTmp=yes\n", "Restart=on-failure\n",
                             "KillSignal=SIGTERM\n"})
        EXPECT_NE(std::string::npos, unit.find(line)) << line;
}

TEST_F(UnpackedPackage, TheManPageRenders) {
    const Shell man = shell("MANWIDTH=80 man --warnings -l " + quoted(file("/usr/share/man/man1/zunacast.1.gz")) +
                            " 2>&1 >/dev/null");
    EXPECT_EQ(0, man.code);
    EXPECT_EQ("", man.output);  // no groff warnings
    const std::string page = shell("MANWIDTH=80 man -l " + quoted(file("/usr/share/man/man1/zunacast.1.gz"))).output;
    for (const char* option : {"--headless", "--home DIR", "--add-user NAME", "--add-share NAME PATH", "--version"})
        EXPECT_NE(std::string::npos, page.find(option)) << option << page;
}

// The installed layout works wherever the prefix lies: the program finds its shared files in
// share/zunacast/ beside its bin/, fills a new home from them and serves.
TEST_F(UnpackedPackage, RunsFromTheUnpackedRootAndServes) {
    const std::string program = file("/usr/bin/zunacast");
    EXPECT_EQ("zunacast 3.1.0b1\n", runProgram({"--version"}, "", 30, program).out);
    // A file only this copy of the shared files holds, so finding the checkout's dist/ would show.
    writeFile(file("/usr/share/zunacast/webroot/packaged.txt"), "from the package\n");

    TempDir home, capture;
    const int port = freeLoopbackPort();
    writeFile(home.file("conf/server.xml"),
              "<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                  std::to_string(port) + "</serverPort></connector></httpServer></server>");
    BackgroundProgram server({"--headless", "--home", home.path()}, capture.path(), program);
    ASSERT_TRUE(server.waitForOutput("Server started")) << server.out() << server.err();
    EXPECT_EQ("from the package\n", readFile(home.file("webroot/packaged.txt")));
    EXPECT_TRUE(fs::exists(home.file("site.xml")));

    const Shell answer = shell("curl -s -o /dev/null -w '%{http_code}' --max-time 20 http://127.0.0.1:" +
                               std::to_string(port) + "/");
    EXPECT_EQ(0, answer.code) << answer.output;
    EXPECT_TRUE(answer.output == "200" || answer.output == "302" || answer.output == "401") << answer.output;
    EXPECT_EQ(0, server.stop(SIGTERM)) << server.err();
}

// `zunacast` without --headless hands over to the window program where it is installed, and says
// what to do where only the server package is.
TEST_F(UnpackedPackage, TheWindowIsHandedOverToOrMissedClearly) {
    TempDir home;
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("QT_QPA_PLATFORM");
    const ProgramResult window = runProgram({"--home", home.path()}, "", 30, file("/usr/bin/zunacast"));
    EXPECT_EQ(1, window.exitCode);
    EXPECT_NE(std::string::npos, window.err.find("no display was found")) << window.err;

    fs::remove(file("/usr/libexec/zunacast/zunacast-desktop"));
    const ProgramResult serverOnly = runProgram({"--home", home.path()}, "", 30, file("/usr/bin/zunacast"));
    EXPECT_EQ(1, serverOnly.exitCode);
    EXPECT_NE(std::string::npos, serverOnly.err.find("the control window is not installed")) << serverOnly.err;
    EXPECT_NE(std::string::npos, serverOnly.err.find("zunacast --headless")) << serverOnly.err;
}
