#pragma once

#include <memory>

class QApplication;
class QSocketNotifier;
class MainWindow;

// The program with its control window: opens the display, then runs the window until it closes.
class DesktopApplication {
public:
    // Opens the display; null, with the reason and the way to run without a window printed to
    // standard error, when there is none. Call before the home is touched. `argc` and `argv` must
    // outlive the application.
    static std::unique_ptr<DesktopApplication> open(int& argc, char** argv);

    ~DesktopApplication();

    // Creates the window over the server core and runs until it closes; the exit code. A core that
    // fails to start ends the process at once with 1, after the user was told.
    int run();

private:
    DesktopApplication() = default;

    std::unique_ptr<QApplication> application_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QSocketNotifier> stopNotifier_;
    int stopSignals_ = -1;  // signalfd of SIGINT and SIGTERM
};
