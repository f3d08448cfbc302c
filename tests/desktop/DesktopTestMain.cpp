// The window tests need one QApplication for the whole run, on Qt's offscreen platform unless the
// caller chose another.
#include <signal.h>

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
