/*
 * Turns the program's arguments into a CommandLine and opens the home folder. parse walks argv
 * once. It sets fields as options appear and takes the argument after an option as its value only
 * when that argument does not start with "--". --help and --version end the walk at once, and the
 * pairings between options are checked only after the whole line is read. openHome enters the
 * home, takes its lock and prepares the shipped files, in that order, and stops at the first
 * failure.
 */
#include "startup/CommandLine.h"

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "core/Home.h"
#include "core/Version.h"

namespace {

// One line per option; the man page says the same at length.
const char* const kHelp =
    "Usage: zunacast [--headless] [--home DIR]\n"
    "       zunacast [--home DIR] --add-user NAME [--admin]   (password from standard input)\n"
    "       zunacast [--home DIR] --add-share NAME PATH [--everyone]\n"
    "Serves chosen folders to web browsers; without --headless the control window runs the server.\n"
    "\n"
    "  --headless             serve without the control window (no display needed)\n"
    "  --home DIR             keep settings, databases and logs in DIR (default: the current folder)\n"
    "  --add-user NAME        create the account NAME with a password read from standard input, then exit\n"
    "  --admin                with --add-user: give the account the administrator role\n"
    "  --add-share NAME PATH  publish the folder PATH as the share NAME and index it, then exit\n"
    "  --everyone             with --add-share: let every user use the share from every address\n"
    "  --version              print the version and exit\n"
    "  --help                 print this help and exit\n";

// Says the problem and the short usage on `err`; its 2 is the exit code that parse hands straight
// back.
int usageError(std::ostream& err, const std::string& problem) {
    err << "zunacast: " << problem << "\n"
        << "Usage: zunacast [--headless] [--home DIR]\n"
        << "Try 'zunacast --help' for every option.\n";
    return 2;
}

// Anything not starting with "--" counts as a value, so "-x" or an empty argument is taken as a
// value, while "--foo" ends an option's arguments.
bool isValue(const char* argument) { return std::strncmp(argument, "--", 2) != 0; }

// A desktop entry cannot reach the user's home folder by name, so "~/" is understood here.
std::string expandHome(const std::string& path) {
    const char* userHome = std::getenv("HOME");
    // Only "~" and paths starting "~/" are expanded, and only when HOME is set and not empty. With
    // HOME "/home/u", "~/music" becomes "/home/u/music"; "~user" stays as written.
    if (userHome && *userHome && (path == "~" || path.rfind("~/", 0) == 0)) return userHome + path.substr(1);
    return path;
}

}  // namespace

// Options may come in any order and may repeat; a later --home replaces an earlier one.
int CommandLine::parse(int argc, char** argv, std::ostream& out, std::ostream& err) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help") {
            out << kHelp;
            return 0;
        } else if (argument == "--version") {
            out << "zunacast " << Version::kNumber << Version::kMilestone << "\n";
            return 0;
        } else if (argument == "--headless") {
            headless = true;
        } else if (argument == "--home") {
            if (i + 1 >= argc || !isValue(argv[i + 1])) return usageError(err, "--home needs a folder");
            home = expandHome(argv[++i]);
        } else if (argument == "--add-user") {
            // An empty name is the command's to refuse, with the window's text.
            if (i + 1 >= argc || !isValue(argv[i + 1])) return usageError(err, "--add-user needs a user name");
            addUser = true;
            userName = argv[++i];
        } else if (argument == "--admin") {
            admin = true;
        } else if (argument == "--add-share") {
            // A missing name or path is refused by the command itself, with the window's texts.
            addShare = true;
            // The name and the path are each taken only when the next argument is a value, so
            // "--add-share --everyone" sets addShare and leaves both empty.
            if (i + 1 < argc && isValue(argv[i + 1])) shareName = argv[++i];
            if (i + 1 < argc && isValue(argv[i + 1])) sharePath = argv[++i];
        } else if (argument == "--everyone") {
            everyone = true;
        } else if (isValue(argv[i])) {
            return usageError(err, "unexpected argument '" + argument + "'");
        } else {
            return usageError(err, "unknown option '" + argument + "'");
        }
    }
    // Checked after the loop, so "--admin --add-user NAME" is accepted as well as the other order.
    if (admin && !addUser) return usageError(err, "--admin goes with --add-user");
    if (everyone && !addShare) return usageError(err, "--everyone goes with --add-share");
    if (addUser && addShare) return usageError(err, "--add-user and --add-share are separate commands");
    return -1;
}

bool openHome(const std::string& home, const std::string& executablePath, HomeLock& lock, std::ostream& err) {
    std::string dist = Home::distDirectory(executablePath);
    // Made absolute before Home::enter makes the home the working folder; a relative path would
    // afterwards resolve against the home.
    if (!dist.empty()) dist = boost::filesystem::absolute(dist).string();

    std::string error;
    if (!Home::enter(home, error)) {
        err << "zunacast: " << error << "\n";
        return false;
    }
    // A lock held by another process gets its own message; any other failure is reported with
    // errno's text.
    if (!lock.acquire()) {
        if (lock.heldElsewhere()) {
            err << "zunacast: another Zunacast server is already using the home folder '" << home
                << "'. Stop it first, or start this one with another --home.\n";
        } else {
            err << "zunacast: cannot lock the home folder '" << home << "' (" << HomeLock::kFileName
                << "): " << std::strerror(errno) << "\n";
        }
        return false;
    }
    if (!Home::prepare(dist, error)) {
        err << "zunacast: " << error << "\n";
        return false;
    }
    return true;
}
