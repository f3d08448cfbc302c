// zunacast-desktop: the server inside its control window. `zunacast` hands over to it when no
// --headless or one-shot command is given; it takes the same options.
#include <signal.h>

#include <iostream>
#include <memory>

#include "core/Home.h"
#include "desktop/DesktopApplication.h"
#include "startup/CommandLine.h"

int main(int argc, char** argv) {
    // A send to a peer that went away must fail with EPIPE, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    CommandLine options;
    if (const int code = options.parse(argc, argv, std::cout, std::cerr); code >= 0) return code;
    if (!options.wantsWindow()) {
        std::cerr << "zunacast-desktop: only opens the control window; run `zunacast` for --headless, "
                     "--add-user and --add-share.\n";
        return 2;
    }

    // Without a display the window cannot run the server, and the home stays untouched.
    std::unique_ptr<DesktopApplication> desktop = DesktopApplication::open(argc, argv);
    if (!desktop) return 1;

    HomeLock lock;
    if (!openHome(options.home, argv[0], lock, std::cerr)) return 1;
    return desktop->run();
}
