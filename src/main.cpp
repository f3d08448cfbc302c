// zunacast: the server without a window, and its one-shot commands. Asked for the window, it hands
// over to zunacast-desktop, so that a server installed without Qt never loads it.
#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "core/Home.h"
#include "core/JournalLog.h"
#include "core/LogManager.h"
#include "http/HttpServer.h"
#include "media/AddShareCommand.h"
#include "security/AddUserCommand.h"
#include "startup/CommandLine.h"
#include "startup/Core.h"

namespace {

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

bool startHttpServer(bool echo) {
    StartReporter reporter;
    if (echo) LogManager::instance()->addListener(&reporter);
    const bool started = HttpServer::instance()->start();
    if (echo) LogManager::instance()->removeListener(&reporter);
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
    // Under systemd the journal keeps the log too; the console's progress and echo of the start
    // would only repeat it there.
    const bool toJournal = JournalLog::standardErrorIsJournal();
    JournalLog journal;
    if (toJournal) LogManager::instance()->addListener(&journal);
    const ProgressCallback progress = toJournal ? nullptr : printProgress;
    if (Core::initialize(progress, nullptr) != 0) {
        std::cerr << "An error occurred while initializing application.\n"
                  << "Check your server log for details.\n";
        std::cout.flush();
        std::cerr.flush();
        // Quit at once: no clean-up after a failed start, and threads already started end with the
        // process. Returning would let the exit handlers destroy the managers in no set order,
        // each reaching for managers already gone.
        std::_Exit(1);
    }

    if (!startHttpServer(!toJournal)) {
        Core::cleanup(progress, nullptr);
        std::cerr << "The HTTP server could not be started. Check your server log for details.\n";
        return 1;
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);

    // The last save is the process's last act: its failure shows in the exit code too.
    if (Core::cleanup(progress, nullptr) != 0) {
        std::cerr << "Some settings or records could not be saved. Check your server log for details.\n";
        return 1;
    }
    return 0;
}

// The window program: beside this one in a build folder, under libexec/ when installed. Empty when
// it is not there (a server installed without the window).
std::string windowProgram() {
    namespace fs = boost::filesystem;
    boost::system::error_code code;
    const fs::path folder = fs::canonical("/proc/self/exe", code).parent_path();
    if (code) return std::string();
    for (const fs::path& candidate :
         {folder / "zunacast-desktop", folder.parent_path() / "libexec" / "zunacast" / "zunacast-desktop"}) {
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    // A send to a peer that went away must fail with EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    CommandLine options;
    if (const int code = options.parse(argc, argv, std::cout, std::cerr); code >= 0) return code;

    if (options.wantsWindow()) {
        const std::string window = windowProgram();
        if (!window.empty()) {
            argv[0] = const_cast<char*>(window.c_str());
            ::execv(window.c_str(), argv);
        }
        std::cerr << "zunacast: the control window is not installed (it comes with zunacast-desktop).\n"
                     "Run `zunacast --headless` to serve without a window.\n";
        return 1;
    }

    // The folder of a new share is named relative to where the command was given, not to the home.
    if (!options.sharePath.empty() && options.sharePath[0] != '/')
        options.sharePath = boost::filesystem::current_path().string() + "/" + options.sharePath;
    while (options.sharePath.size() > 1 && options.sharePath.back() == '/') options.sharePath.pop_back();

    HomeLock lock;
    if (!openHome(options.home, argv[0], lock, std::cerr)) return 1;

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
    return runHeadless();
}
