#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/MainWindow.h"
#include "support/TempDir.h"

class QAction;
class QWidget;

// Catches what the window asks the desktop to open, so that no browser starts.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QStringList opened;
public slots:
    void open(const QUrl& url) { opened << url.toString(); }
};

// A temporary home made like the real program makes one (the shipped files copied in), with the
// server on a free loopback port and the user alice (password "secret").
class DesktopTest : public ::testing::Test {
protected:
    DesktopTest();
    ~DesktopTest() override;

    void writeHomeFile(const std::string& path, const std::string& content);
    std::string readHomeFile(const std::string& path) const;
    // Creates the window over the real core; fails the test when the core does not start.
    void createWindow();
    QAction* action(const QString& text) const;

    TempHome home_;
    int port_ = 0;
    UrlCatcher urls_;
    std::unique_ptr<MainWindow> window_;
};

// Processes events until `done` holds, for at most `milliseconds`; whether it held.
bool waitUntil(const std::function<bool()>& done, int milliseconds = 10000);

// Saves `widget` as build/screenshots/<name>.png.
void saveScreenshot(QWidget* widget, const QString& name);

// Runs `answer` on the next modal widget of type T once it shows (polling, bounded), from inside
// its event loop. Keep the returned object until the modal widget was answered.
class ModalWatcher : public QObject {
public:
    ModalWatcher(std::function<bool(QWidget*)> answer);
    bool answered() const { return answered_; }

private:
    void timerEvent(QTimerEvent*) override;
    std::function<bool(QWidget*)> answer_;
    int polls_ = 0;
    bool answered_ = false;
};

template <typename T>
std::unique_ptr<ModalWatcher> onModal(std::function<void(T*)> answer) {
    return std::make_unique<ModalWatcher>([answer](QWidget* widget) {
        T* typed = qobject_cast<T*>(widget);
        if (!typed) return false;
        answer(typed);
        return true;
    });
}

// Answers the next message box by clicking `button`; keeps its caption, text and icon.
struct MessageBoxAnswer {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::unique_ptr<ModalWatcher> watcher;
};
std::unique_ptr<MessageBoxAnswer> answerMessageBox(QMessageBox::StandardButton button,
                                                   const QString& screenshot = QString());

// Answers each message box that shows, in turn, with the next of `buttons`, and keeps their texts.
class MessageBoxScript : public QObject {
public:
    explicit MessageBoxScript(std::vector<QMessageBox::StandardButton> buttons);
    const QStringList& texts() const { return texts_; }

private:
    void timerEvent(QTimerEvent*) override;
    std::vector<QMessageBox::StandardButton> buttons_;
    QStringList texts_;
    int polls_ = 0;
};
