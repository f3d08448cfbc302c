#pragma once

#include <iosfwd>
#include <string>

class HomeLock;

// What the command line asks for. Both programs read it: `zunacast` (the server, its one-shot
// commands, and the window by handing over to `zunacast-desktop`) and the window program itself.
struct CommandLine {
    bool headless = false;
    std::string home = ".";
    bool addUser = false;  // create one account and exit
    std::string userName;
    bool admin = false;
    bool addShare = false;  // publish one folder and exit
    std::string shareName;
    std::string sharePath;
    bool everyone = false;

    // Fills the fields from `argv`. -1 when the program goes on; otherwise the exit code: 0 after
    // --help or --version (printed to `out`), 2 after an unknown, incomplete or mismatched option
    // (said on `err`).
    int parse(int argc, char** argv, std::ostream& out, std::ostream& err);

    // True when the control window is wanted: no --headless and no one-shot command.
    bool wantsWindow() const { return !headless && !addUser && !addShare; }
};

// Makes the home the working folder, locks it against a second server and copies the shipped files
// it lacks. False, with the reason said on `err`, when any of that fails.
bool openHome(const std::string& home, const std::string& executablePath, HomeLock& lock, std::ostream& err);
