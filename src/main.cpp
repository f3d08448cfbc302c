// zunacast [--headless] [--home DIR] [--add-user NAME [--admin]] [--add-share NAME PATH [--everyone]]
#include <signal.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "core/Home.h"
#include "core/LogManager.h"
#include "desktop/DesktopApplication.h"
#include "http/HttpServer.h"
#include "media/AddShareCommand.h"
#include "security/AddUserCommand.h"
#include "startup/Core.h"

namespace {

struct Options {
    bool headless = false;
    std::string home = ".";
    bool addUser = false;  // create one account and exit
    std::string userName;
    bool admin = false;
    bool addShare = false;  // publish one folder and exit
    std::string shareName;
    std::string sharePath;
    bool everyone = false;
};

void printUsage() {
    std::cerr << "Usage: zunacast [--headless] [--home DIR]\n"
                 "       zunacast [--home DIR] --add-user NAME [--admin]   (password from standard input)\n"
                 "       zunacast [--home DIR] --add-share NAME PATH [--everyone]\n";
}

// False (with the usage printed) on an unknown or incomplete argument.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--headless") {
            options.headless = true;
        } else if (argument == "--home" && i + 1 < argc) {
            options.home = argv[++i];
        } else if (argument == "--add-user" && i + 1 < argc) {
            options.addUser = true;
            options.userName = argv[++i];
        } else if (argument == "--admin") {
            options.admin = true;
        } else if (argument == "--add-share") {
            // A missing name or path is refused by the command itself, with the window's texts.
            options.addShare = true;
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) options.shareName = argv[++i];
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) options.sharePath = argv[++i];
        } else if (argument == "--everyone") {
            options.everyone = true;
        } else {
            printUsage();
            return false;
        }
    }
    if ((options.admin && !options.addUser) || (options.everyone && !options.addShare) ||
        (options.addUser && options.addShare)) {
        printUsage();
        return false;
    }
    return true;
}

void printProgress(void*, const std::string& message) {
    std::cout << message << std::endl;
}

// Echoes what the HTTP server and its connector log while the server starts, so that the console
// shows where it listens, or why it could not start.
class StartReporter : public LogListener {
public:
    void entryLogged(const Event&, const LogEntry& entry) override {
        if (entry.category != "HttpServer" && entry.category != "HttpConnector") return;
        (entry.level == kLogWarning ? std::cerr : std::cout) << entry.message << std::endl;
    }
};

bool startHttpServer() {
    StartReporter reporter;
    LogManager::instance()->addListener(&reporter);
    const bool started = HttpServer::instance()->start();
    LogManager::instance()->removeListener(&reporter);
    return started;
}

// Runs the server until SIGINT or SIGTERM. The signals are blocked in every thread (the mask is
// inherited) and taken here with sigwait, so no handler runs inside a worker.
int runHeadless() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    createManagers();
    if (Core::initialize(printProgress, nullptr) != 0) {
        std::cerr << "An error occurred while initializing application.\n"
                  << "Check your server log for details.\n";
        std::cout.flush();
        std::cerr.flush();
        // Quit at once: no clean-up after a failed start, and threads already started end with the
        // process. Returning would let the exit handlers destroy the managers in no set order,
        // each reaching for managers already gone.
        std::_Exit(1);
    }

    if (!startHttpServer()) {
        Core::cleanup(printProgress, nullptr);
        std::cerr << "The HTTP server could not be started. Check your server log for details.\n";
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);

    // The last save is the process's last act: its failure shows in the exit code too.
    if (Core::cleanup(printProgress, nullptr) != 0) {
        std::cerr << "Some settings or records could not be saved. Check your server log for details.\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A send to a peer that went away must fail with EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    Options options;
    if (!parseOptions(argc, argv, options)) return 2;

    // Without --headless the window runs the server; without a display it cannot, and the home
    // stays untouched.
    std::unique_ptr<DesktopApplication> desktop;
    if (!options.headless && !options.addUser && !options.addShare) {
        desktop = DesktopApplication::open(argc, argv);
        if (!desktop) return 1;
    }

    std::string dist = Home::distDirectory(argv[0]);
    if (!dist.empty()) dist = boost::filesystem::absolute(dist).string();

    // The folder of a new share is named relative to where the command was given, not to the home.
    if (!options.sharePath.empty() && options.sharePath[0] != '/')
        options.sharePath = boost::filesystem::current_path().string() + "/" + options.sharePath;
    while (options.sharePath.size() > 1 && options.sharePath.back() == '/') options.sharePath.pop_back();

    std::string error;
    if (!Home::enter(options.home, error)) {
        std::cerr << "zunacast: " << error << "\n";
        return 1;
    }
    HomeLock lock;
    if (!lock.acquire()) {
        if (lock.heldElsewhere()) {
            std::cerr << "zunacast: another Zunacast server is already using the home folder '" << options.home
                      << "'. Stop it first, or start this one with another --home.\n";
        } else {
            std::cerr << "zunacast: cannot lock the home folder '" << options.home << "' (" << HomeLock::kFileName
                      << "): " << std::strerror(errno) << "\n";
        }
        return 1;
    }
    if (!Home::prepare(dist, error)) {
        std::cerr << "zunacast: " << error << "\n";
        return 1;
    }

    if (options.addUser || options.addShare) {
        CommandManagers managers(options.addShare ? CommandManagers::Scope::kUsersAndShares
                                                  : CommandManagers::Scope::kUsers);
        if (!managers.isReady()) {
            std::cerr << "zunacast: the databases could not be prepared. Check your server log for details.\n";
            return 1;
        }
        if (options.addUser) return addUserCommand(options.userName, options.admin, std::cin, std::cout, std::cerr);
        return addShareCommand(options.shareName, options.sharePath, options.everyone, std::cout, std::cerr);
    }

    if (desktop) return desktop->run();
    return runHeadless();
}
