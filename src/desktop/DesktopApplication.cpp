#include "desktop/DesktopApplication.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cstdio>
#include <cstdlib>

#include "desktop/MainWindow.h"

namespace {
void printNoDisplay() {
    std::fputs("zunacast: no display was found, so the control window cannot open.\n"
               "Run `zunacast --headless` to serve without a window.\n",
               stderr);
    std::fflush(stderr);
}

QtMessageHandler previousHandler = nullptr;

// Qt ends the process with abort() when no platform plugin can reach a display; say why instead,
// and exit without a core dump.
void openingMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        printNoDisplay();
        std::_Exit(1);
    }
    if (previousHandler) previousHandler(type, context, message);
}

bool hasDisplaySetting() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

std::unique_ptr<DesktopApplication> DesktopApplication::open(int& argc, char** argv) {
    if (!hasDisplaySetting()) {
        printNoDisplay();
        return nullptr;
    }
    // SIGINT and SIGTERM close the window like the end of the desktop session. Blocked before any
    // thread starts (Qt's, then the server's inherit the mask) and read on the window thread.
    const sigset_t stopSet = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSet, nullptr);

    std::unique_ptr<DesktopApplication> desktop(new DesktopApplication);
    previousHandler = qInstallMessageHandler(openingMessageHandler);
    desktop->application_ = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(previousHandler);

    // The program ends only through the window's close path, never because its last visible window
    // (an About dialog over a hidden window, say) closed.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Zunacast");
    return desktop;
}

DesktopApplication::~DesktopApplication() {
    stopNotifier_.reset();
    if (stopSignals_ >= 0) ::close(stopSignals_);
    window_.reset();
    application_.reset();
}

int DesktopApplication::run() {
    window_ = std::make_unique<MainWindow>();
    if (!window_->create()) {
        // Nothing is cleaned up after a failed start: threads already running end with the process.
        std::fflush(stdout);
        std::_Exit(1);
    }

    // A final save that failed shows in the exit code, as with --headless.
    QObject::connect(window_.get(), &MainWindow::closed, application_.get(),
                     [this] { QCoreApplication::exit(window_->cleanupResult()); });
#ifndef QT_NO_SESSIONMANAGER
    QObject::connect(application_.get(), &QGuiApplication::commitDataRequest, window_.get(),
                     [this](QSessionManager&) { window_->endSession(); });
#endif
    // Signals that came during the start-up wait in the signalfd until now.
    const sigset_t stopSet = stopSignals();
    stopSignals_ = ::signalfd(-1, &stopSet, SFD_CLOEXEC | SFD_NONBLOCK);
    if (stopSignals_ >= 0) {
        stopNotifier_ = std::make_unique<QSocketNotifier>(stopSignals_, QSocketNotifier::Read);
        QObject::connect(stopNotifier_.get(), &QSocketNotifier::activated, window_.get(), [this] {
            signalfd_siginfo info;
            while (::read(stopSignals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            window_->endSession();
        });
    }

    if (window_->isClosed()) return 0;
    return QApplication::exec();
}
