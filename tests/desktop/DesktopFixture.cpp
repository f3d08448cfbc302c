/*
 * Provides the shared setup for the window tests. DesktopTest builds a temporary home with the
 * server on a free loopback port and one user, turns the system tray off, and sends every http and
 * https URL the window opens to a catcher; its destructor undoes these steps in reverse. waitUntil
 * spins the event loop until a condition holds. ModalWatcher and MessageBoxScript poll on 10 ms
 * timers, and because timer events are also delivered by a dialog's own nested event loop, they
 * can answer a modal that a blocking call has opened. For this reason a watcher must be created
 * before the call that shows the dialog, and kept alive until it has answered.
 */
#include "DesktopFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QPixmap>
#include <QTest>
#include <QThread>
#include <QTimerEvent>

#include "ServerFixture.h"
#include "core/Home.h"
#include "desktop/SystemTray.h"
#include "support/FreePort.h"

DesktopTest::DesktopTest() : port_(freeLoopbackPort()) {
    std::string error;
    // The configuration writes below come after preparation, so the core reads the test's
    // server.xml and users.xml.
    EXPECT_TRUE(Home::prepare(Home::distDirectory(""), error)) << error;
    writeHomeFile("conf/server.xml",
                  "<server><httpServer><connector><serverAddress>127.0.0.1</serverAddress><serverPort>" +
                      std::to_string(port_) + "</serverPort><maxWorkers>4</maxWorkers></connector></httpServer></server>");
    writeHomeFile("conf/users.xml", "<users>" + userXml(kAliceGuid, "alice", "secret") + "</users><groups></groups>");
    // Tests run without a tray unless they switch it on themselves before createWindow.
    SystemTray::setAvailableForTesting(false);
    // Qt calls urls_.open(QUrl) for these schemes instead of starting a browser. The registration
    // is global, so the destructor removes it before urls_ is destroyed.
    QDesktopServices::setUrlHandler("https", &urls_, "open");
    QDesktopServices::setUrlHandler("http", &urls_, "open");
}

DesktopTest::~DesktopTest() {
    // Resetting here runs the window teardown while the tray override and URL handlers are still
    // set. Left to member destruction, it would run only after the body below has removed them.
    window_.reset();  // runs the close path when a test left the window open
    QDesktopServices::unsetUrlHandler("https");
    QDesktopServices::unsetUrlHandler("http");
    SystemTray::setAvailableForTesting(std::nullopt);
}

void DesktopTest::writeHomeFile(const std::string& path, const std::string& content) {
    writeFile(home_.path() + "/" + path, content);
}

std::string DesktopTest::readHomeFile(const std::string& path) const { return readFile(home_.path() + "/" + path); }

void DesktopTest::createWindow() {
    window_ = std::make_unique<MainWindow>();
    // ASSERT_TRUE in a void helper returns only from this helper, so the calling test carries on
    // after a failed create.
    ASSERT_TRUE(window_->create());
}

QAction* DesktopTest::action(const QString& text) const {
    // Searches all descendants of the window and matches the text exactly, so an "&" shortcut
    // marker would have to be part of the given text. Returns null when nothing matches.
    for (QAction* candidate : window_->findChildren<QAction*>())
        if (candidate->text() == text) return candidate;
    return nullptr;
}

bool waitUntil(const std::function<bool()>& done, int milliseconds) {
    // Polls every 5 ms. The limit counts only the planned sleeps, so time spent in processEvents
    // and done() makes the real wait longer. With the default of 10000, the loop runs about 2001
    // rounds.
    for (int waited = 0; waited <= milliseconds; waited += 5) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return true;
        QThread::msleep(5);
    }
    // A last check after the loop counts a condition that became true during the final sleep.
    return done();
}

void saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = ZUNACAST_SCREENSHOT_DIR;
    // mkpath also succeeds when the folder already exists.
    QDir().mkpath(folder);
    EXPECT_TRUE(widget->grab().save(folder + "/" + name + ".png")) << name.toStdString();
}

// The 10 ms timer starts at construction and fires inside a running exec() of a dialog as well as
// in waitUntil.
ModalWatcher::ModalWatcher(std::function<bool(QWidget*)> answer) : answer_(std::move(answer)) { startTimer(10); }

void ModalWatcher::timerEvent(QTimerEvent* event) {
    // About 30 seconds at most: a dialog that never comes must not hang the test.
    if (answered_ || ++polls_ > 3000) {
        killTimer(event->timerId());
        return;
    }
    QWidget* modal = QApplication::activeModalWidget();
    // A false answer means the wrong kind of modal, or one not yet ready, so polling goes on.
    if (modal && modal->isVisible() && answer_(modal)) {
        answered_ = true;
        killTimer(event->timerId());
    }
}

// The lambda holds a raw pointer to the heap object, so the returned object must outlive the
// dialog. The watcher lives inside it, so the two are destroyed together.
std::unique_ptr<MessageBoxAnswer> answerMessageBox(QMessageBox::StandardButton button, const QString& screenshot) {
    auto answer = std::make_unique<MessageBoxAnswer>();
    MessageBoxAnswer* target = answer.get();
    answer->watcher = onModal<QMessageBox>([target, button, screenshot](QMessageBox* box) {
        target->title = box->windowTitle();
        target->text = box->text();
        target->icon = box->icon();
        if (!screenshot.isEmpty()) saveScreenshot(box, screenshot);
        // The click closes the box and ends its exec(), which hands control back to the blocked
        // caller.
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    });
    return answer;
}

MessageBoxScript::MessageBoxScript(std::vector<QMessageBox::StandardButton> buttons) : buttons_(std::move(buttons)) {
    startTimer(10);
}

void MessageBoxScript::timerEvent(QTimerEvent* event) {
    // Stops once one text has been recorded per button, or after about 30 seconds of polling.
    if (texts_.size() >= static_cast<int>(buttons_.size()) || ++polls_ > 3000) {
        killTimer(event->timerId());
        return;
    }
    // qobject_cast gives null for modal widgets that are not message boxes, so those are skipped.
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    texts_ << box->text();
    // The count just incremented makes the n-th box get the n-th button: for the second box, the
    // size is 2 and buttons_[1] is clicked.
    QAbstractButton* answer = box->button(buttons_[texts_.size() - 1]);
    if (!answer) {
        ADD_FAILURE() << "no such button on: " << box->text().toStdString();
        // Clicking the first button still closes the box, so a wrong script fails the test instead
        // of hanging it.
        answer = box->buttons().first();
    }
    QTest::mouseClick(answer, Qt::LeftButton);
}
