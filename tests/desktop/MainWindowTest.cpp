// The control window driven as a user would, over the real core in a temporary home.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTreeWidget>
#include <thread>

#include "DesktopFixture.h"
#include "ServerFixture.h"
#include "core/LogManager.h"
#include "desktop/AboutDialog.h"
#include "desktop/LinkLabel.h"
#include "desktop/ProgressDialog.h"
#include "desktop/StatusPage.h"
#include "desktop/SystemTray.h"
#include "http/HttpServer.h"
#include "http/SendFile.h"
#include "http/Session.h"
#include "startup/Core.h"

namespace {
// The fixed text added to a log line when starting the server fails; lines are matched by this
// suffix.
const char* const kWarning = "An error occured. Please check the server log file for details.";

// Flattens the menu bar into one list: each menu title, then its items indented by two spaces,
// with "-" for separators.
QStringList menuEntries(QMenuBar* bar) {
    QStringList entries;
    for (QAction* menu : bar->actions()) {
        entries << menu->text();
        for (QAction* item : menu->menu()->actions()) entries << "  " + (item->isSeparator() ? "-" : item->text());
    }
    return entries;
}

QStringList logLines(StatusPage* page) {
    // Skipping empty parts keeps a trailing newline from counting as a line.
    return page->logView()->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// A socket that holds `port` on the loopback address, so that the server cannot listen there.
int occupy(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // EXPECT is used rather than ASSERT because the function returns a value. The caller closes
    // the descriptor to free the port.
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, ::listen(fd, 1));
    return fd;
}
}  // namespace

TEST_F(DesktopTest, FreshHomeOpensStoppedAndClosesWithoutAskingWritingTheDefaults) {
    QString title, step;
    // The startup dialog is modal during create(), so the watcher must exist before createWindow.
    // It refuses until a step message is shown.
    ModalWatcher startUp([&](QWidget* modal) {
        auto* dialog = qobject_cast<ProgressDialog*>(modal);
        if (!dialog || dialog->message().isEmpty()) return false;  // before the first step
        title = dialog->windowTitle();
        step = dialog->message();
        saveScreenshot(dialog, "startup-dialog");
        return true;
    });
    createWindow();
    EXPECT_EQ("Initializing", title);
    EXPECT_TRUE(step.startsWith("Loading ") || step.startsWith("Initializing ") || step.startsWith("Starting "))
        << step.toStdString();

    EXPECT_TRUE(window_->isVisible());
    EXPECT_EQ("Zunacast", window_->windowTitle());
    EXPECT_EQ(QSize(566, 478), window_->size());
    // Equal minimum and maximum sizes mean the window cannot be resized.
    EXPECT_EQ(window_->minimumSize(), window_->maximumSize());
    EXPECT_TRUE(window_->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window_->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(QRect(10, 57, 540, 338), window_->tabs()->geometry());
    EXPECT_EQ("Status", window_->tabs()->tabText(0));
    EXPECT_EQ(window_->statusPage(), window_->tabs()->currentWidget());

    EXPECT_EQ("Server is Not Running", window_->statusPart(0)->text());
    EXPECT_EQ("Connected Sessions: 0", window_->statusPart(1)->text());
    EXPECT_EQ("Streaming: 0 KB/s", window_->statusPart(2)->text());
    EXPECT_EQ(194, window_->statusPart(0)->width());
    EXPECT_EQ("Start", window_->statusPage()->startButton()->text());
    EXPECT_EQ((QStringList{"File", "  Restore Default Settings", "  -", "  Exit", "View", "  Indexing Progress",
                           "  Refresh", "Window", "  Minimize to Tray", "Help", "  About", "  -", "  Website",
                           "  Documentation", "  Check For Updates"}),
              menuEntries(window_->menuBar()));

    // Log lines reach the view through events, so the test waits for the first two.
    ASSERT_TRUE(waitUntil([&] { return logLines(window_->statusPage()).size() >= 2; }));
    const QStringList lines = logLines(window_->statusPage());
    EXPECT_TRUE(lines[0].endsWith(" Zunacast 3.1.0b1")) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(" Please note - This is a milestone release and not the final version"));
    EXPECT_EQ(19, lines[0].indexOf(" Zunacast"));  // "%Y-%m-%d %H:%M:%S" first
    saveScreenshot(window_.get(), "main-window-fresh");

    // No question at close: a message box here would be answered and recorded.
    auto unexpected = answerMessageBox(QMessageBox::Yes);
    window_->close();
    // close() runs synchronously, so any question would have blocked here and been answered.
    EXPECT_FALSE(unexpected->watcher->answered()) << unexpected->text.toStdString();
    EXPECT_TRUE(window_->isClosed());
    EXPECT_FALSE(window_->isVisible());
    // Closing also cleans up the core.
    EXPECT_EQ(nullptr, HttpServer::instance());  // the core was cleaned up
    // With no settings file at the start, closing writes the complete default file.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"iso-8859-1\" standalone=\"yes\" ?>\n<settings>\n"
              "    <autoStart>0</autoStart>\n    <checkForUpdates>1</checkForUpdates>\n"
              "    <confirmExit>0</confirmExit>\n    <minimizeToTray>1</minimizeToTray>\n"
              "    <upnpEnabled>0</upnpEnabled>\n</settings>\n",
              readHomeFile("settings.xml"));
}

TEST_F(DesktopTest, AutoStartServesAndTheSessionListFollowsLogOnAndKick) {
    // With autoStart set, create() starts the server, and the unknown key must survive to the
    // saved file.
    writeHomeFile("settings.xml", "<settings><autoStart>1</autoStart><zebra>striped</zebra></settings>");
    createWindow();
    StatusPage* page = window_->statusPage();
    EXPECT_EQ("Stop", page->startButton()->text());
    EXPECT_EQ("Server is Running", window_->statusPart(0)->text());

    // The shipped site logs on through its form.
    const HttpReply reply = formLogOn(port_, "alice", "secret");
    // A successful form logon answers with a redirect and a session cookie.
    EXPECT_EQ(302, reply.status);
    EXPECT_FALSE(sessionCookie(reply).empty());
    QTreeWidget* list = page->sessionList();
    // The session list and status bar are refreshed through events, so the test waits for both.
    ASSERT_TRUE(waitUntil([&] { return list->topLevelItemCount() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return window_->statusPart(1)->text() == "Connected Sessions: 1"; }));
    QTreeWidgetItem* row = list->topLevelItem(0);
    EXPECT_EQ("alice", row->text(0));
    EXPECT_EQ("127.0.0.1", row->text(1));
    // The third column holds the logon time to the minute.
    EXPECT_TRUE(QDateTime::fromString(row->text(2), "yyyy-MM-dd HH:mm").isValid()) << row->text(2).toStdString();
    EXPECT_EQ(248, list->columnWidth(0));
    EXPECT_EQ(100, list->columnWidth(1));

    // The timer's sum of the sessions' streaming rates.
    std::shared_ptr<Session> session = HttpServer::instance()->getSessionManager().getSessions().at(0);
    // refreshStreaming is called directly instead of waiting for its timer; with a single session,
    // the sum is that session's 42.
    session->setAttribute(kBandwidthAttribute, "42");
    window_->refreshStreaming();
    EXPECT_EQ("Streaming: 42 KB/s", window_->statusPart(2)->text());
    saveScreenshot(window_.get(), "main-window-session");

    // A click beside the rows offers "Kick session" greyed; on the row it kicks.
    {
        // Near the bottom-left of the viewport there is no row, since the only row is at the top.
        std::unique_ptr<QMenu> beside(page->createSessionMenu(QPoint(5, list->viewport()->height() - 5)));
        EXPECT_FALSE(beside->actions().at(0)->isEnabled());
        std::unique_ptr<QMenu> menu(page->createSessionMenu(list->visualItemRect(row).center()));
        ASSERT_EQ("Kick session", menu->actions().at(0)->text());
        ASSERT_TRUE(menu->actions().at(0)->isEnabled());
        // Triggering kicks synchronously, so the count is 0 at once, while the list catches up
        // through events.
        menu->actions().at(0)->trigger();
    }
    EXPECT_EQ(0u, HttpServer::instance()->getSessionManager().getSessionCount());
    EXPECT_TRUE(waitUntil([&] { return list->topLevelItemCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return window_->statusPart(1)->text() == "Connected Sessions: 0"; }));

    // A session that ends while its row is still shown: kicking it does nothing.
    formLogOn(port_, "alice", "secret");
    ASSERT_TRUE(waitUntil([&] { return list->topLevelItemCount() == 1; }));
    list->setCurrentItem(list->topLevelItem(0));
    auto& sessions = HttpServer::instance()->getSessionManager();
    sessions.logout(sessions.getSessions().at(0));
    // The row still refers to a session that has ended, and kicking it must leave the count at 0
    // without error.
    page->kickSelectedSession();  // before the queued refresh removed the row
    EXPECT_EQ(0u, sessions.getSessionCount());
    EXPECT_TRUE(waitUntil([&] { return list->topLevelItemCount() == 0; }));

    window_->close();
    const std::string saved = readHomeFile("settings.xml");
    // Closing saves the settings, keeping both the chosen autoStart and the unknown key.
    EXPECT_NE(std::string::npos, saved.find("<autoStart>1</autoStart>")) << saved;
    EXPECT_NE(std::string::npos, saved.find("<zebra>striped</zebra>")) << saved;
}

TEST_F(DesktopTest, StartOnATakenPortLeavesStartAndShowsTheWarningLine) {
    createWindow();
    StatusPage* page = window_->statusPage();
    QPushButton* button = page->startButton();

    // The port is taken before Start, so the server cannot listen on it.
    const int holder = occupy(port_);
    QTest::mouseClick(button, Qt::LeftButton);
    // The failure is reported synchronously: the button returns to Start and stays enabled.
    EXPECT_EQ("Start", button->text());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ("Server is Not Running", window_->statusPart(0)->text());
    const auto warningLine = [&] {
        for (const QString& line : logLines(page))
            if (line.endsWith(kWarning)) return line;
        return QString();
    };
    ASSERT_TRUE(waitUntil([&] { return !warningLine().isEmpty(); })) << logLines(page).join("\n").toStdString();
    // 20 is the 19-character time plus one blank.
    EXPECT_EQ(20, warningLine().indexOf(kWarning));  // the time, a blank, the fixed text
    saveScreenshot(window_.get(), "main-window-start-failed");
    ::close(holder);

    // Once the port is free, the same button starts and then stops the server.
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ("Stop", button->text());
    EXPECT_EQ("Server is Running", window_->statusPart(0)->text());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ("Start", button->text());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ("Server is Not Running", window_->statusPart(0)->text());
}

TEST_F(DesktopTest, LogViewKeepsTheLast512LinesFromOtherThreadsAndClears) {
    // The update check's lines would mix with the counted ones.
    writeHomeFile("settings.xml", "<settings><checkForUpdates>0</checkForUpdates></settings>");
    createWindow();
    StatusPage* page = window_->statusPage();
    // Lines logged on another thread reach the view through queued events, so the test waits for
    // the last one after the join.
    std::thread writer([] {
        LogManager::instance()->debug("Test", "not shown");
        for (int i = 1; i <= 513; ++i) LogManager::instance()->info("Test", "line %d", i);
    });
    writer.join();
    ASSERT_TRUE(waitUntil([&] { return logLines(page).last().endsWith(" line 513"); }));
    const QStringList lines = logLines(page);
    EXPECT_EQ(512, lines.size());
    EXPECT_TRUE(lines.first().endsWith(" line 2")) << lines.first().toStdString();
    // Debug messages are not shown.
    EXPECT_FALSE(page->logView()->toPlainText().contains("not shown"));

    {
        std::unique_ptr<QMenu> menu(page->createLogMenu());
        ASSERT_EQ("Clear", menu->actions().at(0)->text());
        ASSERT_TRUE(menu->actions().at(0)->isEnabled());
        menu->actions().at(0)->trigger();
        EXPECT_TRUE(page->logView()->toPlainText().isEmpty());
        std::unique_ptr<QMenu> emptyMenu(page->createLogMenu());
        // Clear is offered only while the log view holds text.
        EXPECT_FALSE(emptyMenu->actions().at(0)->isEnabled());
    }
}

TEST_F(DesktopTest, ConfirmExitNoKeepsRunningAndTheEndOfTheSessionClosesAnyway) {
    writeHomeFile("settings.xml", "<settings><confirmExit>1</confirmExit></settings>");
    createWindow();

    // The watcher must exist before the trigger, because the trigger blocks inside the box's
    // exec().
    auto no = answerMessageBox(QMessageBox::No, "really-exit");
    action("Exit")->trigger();
    // The box was shown and answered inside trigger(), so the answer is already there when it
    // returns.
    ASSERT_TRUE(no->watcher->answered());
    EXPECT_EQ("Zunacast", no->title);
    EXPECT_EQ("Really exit?", no->text);
    EXPECT_EQ(QMessageBox::Question, no->icon);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_FALSE(window_->isClosed());
    ASSERT_NE(nullptr, HttpServer::instance());

    auto unexpected = answerMessageBox(QMessageBox::No);
    // Ending the session closes without asking and still saves the file, keeping confirmExit at 1.
    window_->endSession();
    EXPECT_FALSE(unexpected->watcher->answered());
    EXPECT_TRUE(window_->isClosed());
    EXPECT_EQ(nullptr, HttpServer::instance());
    EXPECT_NE(std::string::npos, readHomeFile("settings.xml").find("<confirmExit>1</confirmExit>"));
}

TEST_F(DesktopTest, TrayDoubleClicksToggleTheWindowAndMinimizingHidesIt) {
    // The override must be set before createWindow so that the tray icon is built.
    SystemTray::setAvailableForTesting(true);
    createWindow();
    QSystemTrayIcon* tray = window_->trayIcon();
    ASSERT_NE(nullptr, tray);
    QStringList entries;
    for (QAction* item : window_->trayMenu()->actions()) entries << (item->isSeparator() ? "-" : item->text());
    EXPECT_EQ((QStringList{"Show window", "Minimize to tray", "-", "Exit"}), entries);

    // Emitting the signal stands in for the user: each double-click toggles between hidden and
    // shown.
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_FALSE(window_->isVisible());
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(window_->isVisible());
    EXPECT_FALSE(window_->isMinimized());

    window_->showMinimized();
    // Minimizing hides the window into the tray after events are processed.
    EXPECT_TRUE(waitUntil([&] { return !window_->isVisible(); }));
    window_->trayMenu()->actions().at(0)->trigger();  // Show window
    EXPECT_TRUE(window_->isVisible());
    action("Minimize to Tray")->trigger();
    EXPECT_FALSE(window_->isVisible());
}

TEST_F(DesktopTest, WithoutATrayTheWindowOnlyMinimizes) {
    createWindow();
    EXPECT_EQ(nullptr, window_->trayIcon());
    // Without a tray, minimizing keeps the window visible, and so does the menu action.
    window_->showMinimized();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window_->isVisible());
    action("Minimize to Tray")->trigger();
    QCoreApplication::processEvents();
    EXPECT_TRUE(window_->isVisible());
    EXPECT_TRUE(window_->isMinimized());
}

TEST_F(DesktopTest, AStartUpFailingAtTheDatabasesShowsTheMessageAndNoWindow) {
    // A database path in a folder that does not exist makes startup fail.
    writeHomeFile("conf/server.xml",
                  "<server><databaseManager><databases><database><name>server</name><path>missing/server.db</path>"
                  "</database></databases></databaseManager></server>");
    // create() shows the error box itself, so the watcher comes before it.
    auto ok = answerMessageBox(QMessageBox::Ok, "startup-failed");
    window_ = std::make_unique<MainWindow>();
    EXPECT_FALSE(window_->create());
    EXPECT_TRUE(ok->watcher->answered());
    EXPECT_EQ("Zunacast", ok->title);
    EXPECT_EQ("An error occurred while initializing application.\nCheck your server log for details.", ok->text);
    EXPECT_EQ(QMessageBox::Critical, ok->icon);
    EXPECT_FALSE(window_->isVisible());
    // No status page is built after a failed start.
    EXPECT_EQ(nullptr, window_->statusPage());
    // The program ends here with exit code 1; the test tidies up instead.
    window_.reset();
    // Cleaning up with null arguments tears down what the failed start left behind.
    Core::cleanup(nullptr, nullptr);
}

TEST_F(DesktopTest, RestoreDefaultSettingsResetsServerXmlAndSettingsXml) {
    // websiteUrl is not one of the window's five settings, so restoring keeps it.
    writeHomeFile("settings.xml", "<settings><confirmExit>1</confirmExit><websiteUrl>http://media.test</websiteUrl></settings>");
    createWindow();

    // Answering No changes nothing, as the confirmExit check shows.
    auto no = answerMessageBox(QMessageBox::No);
    action("Restore Default Settings")->trigger();
    ASSERT_TRUE(no->watcher->answered());
    EXPECT_EQ("Restore Default Settings", no->title);
    EXPECT_TRUE(window_->settings().getBool(AppSettings::kConfirmExit));

    auto yes = answerMessageBox(QMessageBox::Yes, "restore-defaults");
    action("Restore Default Settings")->trigger();
    ASSERT_TRUE(yes->watcher->answered());
    EXPECT_EQ("Are you sure you want to restore defaults and lose your own settings?\n"
              "Your users, groups, shares and security settings will be kept.",
              yes->text);
    const std::string serverXml = readHomeFile("conf/server.xml");
    // The port from the shipped defaults replaces the test's free port.
    EXPECT_NE(std::string::npos, serverXml.find("<serverPort>8081</serverPort>")) << serverXml;
    const std::string settingsXml = readHomeFile("settings.xml");
    EXPECT_NE(std::string::npos, settingsXml.find("<confirmExit>0</confirmExit>")) << settingsXml;
    EXPECT_NE(std::string::npos, settingsXml.find("<websiteUrl>http://media.test</websiteUrl>")) << settingsXml;

    window_->close();  // no longer asks
    EXPECT_TRUE(window_->isClosed());
}

TEST_F(DesktopTest, HelpOpensTheWebsiteAndAboutShowsTheVersionAndLink) {
    createWindow();
    action("Website")->trigger();
    action("Documentation")->trigger();
    // Both URLs reached the catcher instead of a browser.
    EXPECT_EQ((QStringList{"https://www.zunacast.example", "https://www.zunacast.example/documentation.php"}),
              urls_.opened);

    QStringList texts;
    // The About dialog is modal, so it is checked and closed from inside its own event loop.
    auto about = onModal<AboutDialog>([&](AboutDialog* dialog) {
        for (QLabel* label : dialog->findChildren<QLabel*>()) texts << label->text();
        LinkLabel* link = dialog->websiteLink();
        EXPECT_EQ(QColor(0x00, 0x00, 0xC0), link->palette().color(QPalette::WindowText));
        EXPECT_EQ(Qt::PointingHandCursor, link->cursor().shape());
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        // Enter and leave events are sent directly to show that hovering underlines the link and
        // leaving removes the underline.
        QCoreApplication::sendEvent(link, &enter);
        EXPECT_TRUE(link->font().underline());
        saveScreenshot(dialog, "about-dialog");
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(link, &leave);
        EXPECT_FALSE(link->font().underline());
        // Clicking the link opens the website once more through the catcher.
        QTest::mouseClick(link, Qt::LeftButton);
        QPushButton* close = dialog->findChild<QPushButton*>();
        EXPECT_EQ("Close", close->text());
        QTest::mouseClick(close, Qt::LeftButton);
    });
    action("About")->trigger();
    ASSERT_TRUE(about->answered());
    EXPECT_TRUE(texts.contains("Zunacast 3.1.0b1"));
    EXPECT_TRUE(texts.contains("https://www.zunacast.example"));
    // Three URLs: the two menu entries plus the link click.
    EXPECT_EQ(3, urls_.opened.size());
    EXPECT_TRUE(window_->isVisible());
}
