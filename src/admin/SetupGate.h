#pragma once

#include <mutex>
#include <string>

// The first start: while no account exists the site offers the set-up page instead of the log-on
// page. From the machine itself it needs nothing; from any other address it needs the one-time code
// printed and logged at start, so that nobody else on the network can take the server first. Once
// an account exists it closes for good, for as long as the process runs (deleting conf/users.xml
// does not open it again).
class SetupGate {
public:
    static SetupGate& instance();

    // At start, after the accounts were loaded: opens when there are none and makes the code and
    // the form token. Returns the code, or an empty text when set-up stays closed.
    std::string begin();
    // Open while it was opened at start and no account exists yet; closes for good otherwise.
    bool isOpen();
    void close();

    // The token that the set-up page carries in its requests (another site cannot read it).
    std::string token();
    // Whether the request from `address` may set up with `code` (ignored from this machine).
    // Wrong codes are counted: after too many, only this machine can set up until the next start.
    enum class Access { kAllowed, kCodeNeeded, kWrongCode, kLocked };
    Access check(const std::string& address, const std::string& code);

    static bool isLoopback(const std::string& address);

    // Tests start over.
    void reset();

private:
    std::mutex mutex_;
    bool open_ = false;
    std::string code_;
    std::string token_;
    int failures_ = 0;
};
