#pragma once

#include <ostream>
#include <string>

// Publishes one folder without the desktop window, through the share manager of a
// CommandManagers with shares (nothing else runs, no thread starts), and saves conf/shares.xml. The share was never indexed, so the server indexes it at its
// next start. With `everyone`, one rule lets every authenticated user in from any address (without
// it nobody may use the share until rules are added). Refusals are written to `errors` with the
// window's own texts. Returns the exit code of the process: 0 when the share was added, else 1.
int addShareCommand(const std::string& name, const std::string& path, bool everyone, std::ostream& output,
                    std::ostream& errors);
