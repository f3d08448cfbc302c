#pragma once

#include <istream>
#include <ostream>
#include <string>

// Creates one account without the desktop window (a server without a display has none), through
// the user manager of a CommandManagers (nothing else runs, no thread starts), and saves
// conf/users.xml. The password is the first line of
// `input`; when `input` is the process's standard input on a terminal it is read without echo and
// asked twice. Refusals are written to `errors` with the window's own texts. Returns the exit code
// of the process: 0 when the user was added, 1 otherwise.
int addUserCommand(const std::string& name, bool admin, std::istream& input, std::ostream& output,
                   std::ostream& errors);
