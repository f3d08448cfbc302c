/*
 * Adds one account from the command line. It checks the name, refuses an existing one, reads the
 * password (hidden and asked twice on a terminal, otherwise one plain line), then adds the user
 * and saves. Every refusal or failure prints a message to `errors` and returns exit code 1.
 */
#include "security/AddUserCommand.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

#include "security/UserManager.h"

namespace {

// Turns terminal echo off for its lifetime.
class EchoOff {
public:
    // When standard input is not a terminal, tcgetattr fails and active_ is false, so neither the
    // constructor nor the destructor changes the settings.
    EchoOff() : active_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    termios saved_{};
    bool active_;
};

std::string readLine(std::istream& input) {
    std::string line;
    std::getline(input, line);
    // Drops one trailing carriage return, so a line ending in CR LF gives the same password as one
    // ending in LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string askHidden(std::istream& input, std::ostream& errors, const char* prompt) {
    errors << prompt << std::flush;
    std::string line;
    {
        // Echo is restored when this block closes, before the newline is written.
        EchoOff echoOff;
        line = readLine(input);
    }
    errors << std::endl;  // the user's Enter was not echoed
    return line;
}

// Prompts are hidden only when the stream is std::cin itself and descriptor 0 is a terminal; any
// other stream is read as plain lines.
bool isTerminal(const std::istream& input) { return &input == &std::cin && ::isatty(STDIN_FILENO); }

}  // namespace

int addUserCommand(const std::string& name, bool admin, std::istream& input, std::ostream& output,
                   std::ostream& errors) {
    if (name.empty()) {
        errors << "Username is not valid" << std::endl;
        return 1;
    }

    UserManager* users = UserManager::instance();
    // Asked before the password, so nobody types one for an account that cannot be made.
    if (users->findUserByName(name)) {
        errors << "User already exists" << std::endl;
        return 1;
    }

    std::string password;
    if (isTerminal(input)) {
        password = askHidden(input, errors, "Password: ");
        // An empty first entry skips the second prompt and falls through to the empty-password
        // refusal below.
        if (!password.empty() && askHidden(input, errors, "Password again: ") != password) {
            errors << "zunacast: the two passwords differ; nothing was changed." << std::endl;
            return 1;
        }
    } else {
        password = readLine(input);
    }
    if (password.empty()) {
        errors << "Password is not valid" << std::endl;
        return 1;
    }

    User user;
    user.setName(name);
    user.setPassword(password);
    user.setAdmin(admin);
    if (!users->addUser(user)) {
        errors << "zunacast: the user could not be added. Check your server log for details." << std::endl;
        return 1;
    }
    if (users->save() != 0) {
        errors << "zunacast: " << UserManager::kFileName << " could not be written." << std::endl;
        return 1;
    }
    output << "Added user '" << name << "'" << (admin ? " (administrator)" : "") << " to "
           << UserManager::kFileName << std::endl;
    return 0;
}
