/*
 * Runs the application's control window from start-up to exit. create() makes the managers,
 * registers for server and session events, loads settings and runs the core's start-up. Only after
 * that succeeds does it build the menus, status bar, tab pages, tray and update window. shutDown()
 * is the single close path, reached from closeEvent(), endSession() or the destructor, and closed_
 * keeps it to one run. Server and session events are moved onto the window thread before any
 * widget is touched. A one-second timer polls the sessions for the streaming rate.
 */
#include "desktop/MainWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QThread>
#include <QUrl>
#include <vector>

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "startup/Core.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "desktop/AboutDialog.h"
#include "desktop/Artwork.h"
#include "desktop/IndexingProgressWindow.h"
#include "desktop/ProgressDialog.h"
#include "desktop/SecurityPage.h"
#include "desktop/SettingsPage.h"
#include "desktop/SharingPage.h"
#include "desktop/StatusPage.h"
#include "desktop/SystemTray.h"
#include "desktop/UpdateWindow.h"
#include "desktop/UpnpManager.h"
#include "desktop/UsersPage.h"
#include "core/Version.h"
#include "http/SendFile.h"
#include "http/Session.h"

namespace {
constexpr int kTimerInterval = 1000;  // milliseconds
constexpr int kBannerHeight = 50;
// The tab area starts below the banner, whose height is kBannerHeight.
const QRect kTabArea(10, 57, 540, 338);

HttpSessionManager* sessionManager() {
    HttpServer* server = HttpServer::instance();
    // Null when no server instance exists; most callers check for that.
    return server ? &server->getSessionManager() : nullptr;
}

// Runs `work` on `target`'s thread: at once when already there, else queued.
template <typename Work>
void onWindowThread(QObject* target, Work work) {
    if (QThread::currentThread() == target->thread())
        work();
    else
        QMetaObject::invokeMethod(target, work, Qt::QueuedConnection);
}
}  // namespace

MainWindow::MainWindow() {
    setWindowTitle(Version::kProduct);
    setWindowIcon(Artwork::applicationIcon());
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setFixedSize(kWidth, kHeight);
    timer_.setInterval(kTimerInterval);
    connect(&timer_, &QTimer::timeout, this, &MainWindow::refreshStreaming);
}

MainWindow::~MainWindow() {
    // A window that was created and never closed still runs the full close path, including
    // clean-up and the settings save. Otherwise, for example after a failed create(), only the
    // listeners are dropped.
    if (created_ && !closed_) {
        sessionEnding_ = true;
        shutDown();
    } else {
        unregisterListeners();
    }
}

bool MainWindow::create() {
    createManagers();
    HttpServer::instance()->addListener(this);
    sessionManager()->addListener(this);
    // Records the registrations so unregisterListeners() removes them at most once, even when
    // create() fails below.
    listening_ = true;

    settings_.load();
    upnp_ = std::make_unique<UpnpManager>(settings_.get(AppSettings::kUpnpGatewayUrl));

    ProgressDialog startUp("Initializing");
    // On failure nothing else is built and created_ stays false, so the destructor only
    // unregisters the listeners.
    if (startUp.run(&Core::initialize) != 0) {
        QMessageBox failure(QMessageBox::Critical, Version::kProduct, kInitializeFailed, QMessageBox::Ok);
        failure.exec();
        return false;
    }

    buildMenu();
    buildStatusBar();
    buildPages();
    indexingProgress_ = new IndexingProgressWindow(this);
    buildTray();
    updates_ = new UpdateWindow(settings_.get(AppSettings::kUpdateServer),
                                QString::fromStdString(settings_.websitePage("/download.php")), this);
    timer_.start();
    show();
    // Set only once the window is complete. endSession() and the destructor use it to decide
    // whether there is anything to shut down.
    created_ = true;

    LogManager::instance()->info("MainWindow", "%s %s%s", Version::kProduct, Version::kNumber, Version::kMilestone);
    // kMilestone is a C string; a non-empty one marks a milestone build.
    if (*Version::kMilestone)
        LogManager::instance()->info("MainWindow", "Please note - This is a milestone release and not the final version");

    // The isStarted() check keeps the toggle from stopping a server that is already running.
    if (settings_.getBool(AppSettings::kAutoStart) && !HttpServer::instance()->isStarted()) statusPage_->toggleServer();
    if (settings_.getBool(AppSettings::kCheckForUpdates)) updates_->startUpdateCheck();
    return true;
}

// Out-of-range indexes give null, and every part is null before buildStatusBar() runs.
QLabel* MainWindow::statusPart(int index) const { return index >= 0 && index < 3 ? statusParts_[index] : nullptr; }

void MainWindow::buildMenu() {
    QMenu* file = menuBar()->addMenu("File");
    file->addAction("Restore Default Settings", this, &MainWindow::restoreDefaultSettings);
    file->addSeparator();
    file->addAction("Exit", this, &QWidget::close);

    QMenu* view = menuBar()->addMenu("View");
    view->addAction("Indexing Progress", this, &MainWindow::toggleIndexingProgress);
    view->addAction("Refresh", this, &MainWindow::refreshPage);

    QMenu* window = menuBar()->addMenu("Window");
    window->addAction("Minimize to Tray", this, &MainWindow::minimizeToTray);

    QMenu* help = menuBar()->addMenu("Help");
    help->addAction("About", this, &MainWindow::showAbout);
    help->addSeparator();
    help->addAction("Website", this, &MainWindow::openWebsite);
    help->addAction("Documentation", this, &MainWindow::openDocumentation);
    help->addAction("Check For Updates", this, &MainWindow::checkForUpdates);
}

void MainWindow::buildStatusBar() {
    // Parts end at 194 and 374; the third takes the rest.
    const int widths[] = {194, 374 - 194, 0};
    for (int i = 0; i < 3; ++i) {
        statusParts_[i] = new QLabel;
        statusParts_[i]->setAlignment(Qt::AlignCenter);
        if (widths[i]) statusParts_[i]->setFixedWidth(widths[i]);
        statusBar()->addWidget(statusParts_[i], widths[i] ? 0 : 1);
    }
    statusBar()->setSizeGripEnabled(false);
    showServerState(HttpServer::instance()->isStarted());
    showSessionCount();
    // Starts at zero to match shownStreaming_, so refreshStreaming() rewrites the label only when
    // the rate changes.
    statusParts_[2]->setText("Streaming: 0 KB/s");
}

void MainWindow::buildPages() {
    auto* central = new QWidget;
    setCentralWidget(central);
    auto* banner = new LogoBanner(central);
    banner->setGeometry(0, 0, kWidth, kBannerHeight);

    tabs_ = new QTabWidget(central);
    tabs_->setGeometry(kTabArea);
    statusPage_ = new StatusPage;
    // Keeps the router's port mappings in step with the server's state.
    connect(statusPage_, &StatusPage::serverToggled, this, &MainWindow::serverToggled);
    tabs_->addTab(statusPage_, "Status");
    tabs_->addTab(new UsersPage, "Users and Groups");
    tabs_->addTab(new SharingPage, "Sharing");
    settingsPage_ = new SettingsPage(settings_);
    tabs_->addTab(settingsPage_, "Settings");
    tabs_->addTab(new SecurityPage, "Security");
    tabs_->setCurrentIndex(0);
}

void MainWindow::buildTray() {
    if (!SystemTray::isAvailable()) return;
    trayMenu_ = new QMenu(this);
    trayMenu_->addAction("Show window", this, &MainWindow::showWindow);
    trayMenu_->addAction("Minimize to tray", this, &MainWindow::minimizeToTray);
    trayMenu_->addSeparator();
    trayMenu_->addAction("Exit", this, &QWidget::close);

    tray_ = new QSystemTrayIcon(Artwork::applicationIcon(), this);
    tray_->setContextMenu(trayMenu_);
    connect(tray_, &QSystemTrayIcon::activated, this, &MainWindow::trayActivated);
    tray_->show();
}

void MainWindow::trayActivated(QSystemTrayIcon::ActivationReason reason) {
    // Only a double click toggles the window; other activations are left to the tray's context
    // menu.
    if (reason != QSystemTrayIcon::DoubleClick) return;
    if (isVisible())
        hide();
    else
        showWindow();
}

void MainWindow::showWindow() {
    // showNormal() also undoes a minimized state; raise and activate bring the window to the
    // front.
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::minimizeToTray() {
    // Without a tray nothing could bring a hidden window back.
    if (tray_)
        hide();
    else
        showMinimized();
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Hides to the tray only after a change into the minimized state, with a tray present and the
    // minimize-to-tray setting on.
    if (event->type() != QEvent::WindowStateChange || !isMinimized() || !tray_ ||
        !settings_.getBool(AppSettings::kMinimizeToTray))
        return;
    // Queued: showMinimized() shows the window again right after the state change.
    QMetaObject::invokeMethod(
        this, [this] { if (isMinimized() && tray_) hide(); }, Qt::QueuedConnection);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // After the close path has run, any further close is accepted without asking again.
    if (closed_) {
        event->accept();
        return;
    }
    // No question is asked when the desktop session ends, so a modal box never holds up the end of
    // the session.
    if (!sessionEnding_ && settings_.getBool(AppSettings::kConfirmExit)) {
        QMessageBox question(QMessageBox::Question, Version::kProduct, "Really exit?",
                             QMessageBox::Yes | QMessageBox::No, this);
        const int answer = question.exec();
        // The session may have ended while the question was open.
        if (closed_) {
            event->accept();
            return;
        }
        if (answer != QMessageBox::Yes) {
            event->ignore();
            return;
        }
    }
    event->accept();
    shutDown();
}

void MainWindow::endSession() {
    // Does nothing before create() has finished or after the close path has run.
    if (closed_ || !created_) return;
    sessionEnding_ = true;
    close();
    // A hidden window gets no close event from close(); run the close path here.
    if (!closed_) shutDown();
}

void MainWindow::shutDown() {
    if (closed_) return;
    // Set before any work, so a re-entry through closeEvent(), endSession() or the destructor
    // returns at once.
    closed_ = true;
    timer_.stop();
    // No further server or session events are taken from here on.
    unregisterListeners();
    // The pages go before the managers they use.
    if (tabs_) {
        // The pages are collected first because QTabWidget::clear() removes tabs without deleting
        // their widgets.
        std::vector<QWidget*> pages;
        for (int i = 0; i < tabs_->count(); ++i) pages.push_back(tabs_->widget(i));
        tabs_->clear();
        for (QWidget* page : pages) delete page;
    }
    // These pointed at the pages just deleted; from here on the getters return null.
    statusPage_ = nullptr;
    settingsPage_ = nullptr;
    delete indexingProgress_;
    indexingProgress_ = nullptr;

    // The router operations already asked for and a running update check log; they end before
    // the log manager does.
    if (upnp_) upnp_->finish();
    if (updates_) {
        updates_->finish();
        updates_->hide();
    }

    ProgressDialog closing("Closing");
    // The result is only stored for cleanupResult(). The tray and the settings save below run
    // whatever it is.
    cleanupResult_ = closing.run(&Core::cleanup);

    if (tray_) {
        tray_->hide();
        delete tray_;
        tray_ = nullptr;
    }
    // settings.xml is saved after the core clean-up, and closed() is emitted last, so anything
    // reacting to it sees the whole close path finished.
    settings_.save();
    hide();
    emit closed();
}

void MainWindow::serverToggled(bool running) {
    if (!upnp_) return;
    // Removal is queued on every stop, even with UPnP switched off, so mappings made while it was
    // on are taken down.
    if (!running) {
        upnp_->queueRemoval();
        return;
    }
    if (!settings_.getBool(AppSettings::kUpnpEnabled)) return;
    ConfigManager* config = ConfigManager::instance();
    upnp_->queueServerMapping(config->getString(Settings::kServerAddress.key), config->getInt(Settings::kServerPort.key));
}

void MainWindow::unregisterListeners() {
    // Runs at most once, and does nothing when create() never registered.
    if (!listening_) return;
    listening_ = false;
    if (HttpServer* server = HttpServer::instance()) {
        server->getSessionManager().removeListener(this);
        server->removeListener(this);
    }
}

void MainWindow::refreshStreaming() {
    HttpSessionManager* manager = sessionManager();
    // Does nothing without a session manager or before the status bar exists.
    if (!manager || !statusParts_[2]) return;
    int64_t total = 0;
    for (const std::shared_ptr<Session>& session : manager->getSessions()) {
        std::string rate;
        // Each session may carry its rate as text under kBandwidthAttribute. For example, sessions
        // with "120" and "30" show "Streaming: 150 KB/s".
        if (session->getAttribute(kBandwidthAttribute, rate)) total += parseInt64(rate);
    }
    // An unchanged total skips setText, so the label is not rewritten every second.
    if (total == shownStreaming_) return;
    shownStreaming_ = total;
    statusParts_[2]->setText(QString("Streaming: %1 KB/s").arg(total));
}

void MainWindow::restoreDefaultSettings() {
    QMessageBox question(QMessageBox::Question, "Restore Default Settings",
                         "Are you sure you want to restore defaults and lose your own settings?\n"
                         "Your users, groups, shares and security settings will be kept.",
                         QMessageBox::Yes | QMessageBox::No, this);
    if (question.exec() != QMessageBox::Yes) return;
    // Both stores are reset and saved right away, and the settings page then reloads to show the
    // defaults.
    ConfigManager::instance()->restoreDefaults();
    ConfigManager::instance()->save();
    settings_.restoreDefaults();
    settings_.save();
    if (settingsPage_) settingsPage_->reload();
}

void MainWindow::showAbout() {
    AboutDialog about(QString::fromStdString(settings_.websiteUrl()), this);
    about.exec();
}

void MainWindow::openWebsite() { QDesktopServices::openUrl(QUrl(QString::fromStdString(settings_.websiteUrl()))); }

void MainWindow::openDocumentation() {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(settings_.websitePage("/documentation.php"))));
}

void MainWindow::toggleIndexingProgress() {
    if (!indexingProgress_) return;
    if (indexingProgress_->isVisible()) {
        indexingProgress_->hide();
    } else {
        indexingProgress_->show();
        indexingProgress_->raise();
    }
}

void MainWindow::checkForUpdates() {
    updates_->show();
    updates_->raise();
    updates_->activateWindow();
    updates_->startUpdateCheck();
}

void MainWindow::refreshPage() {
    // Calls the page's "reload" slot by name. For a page without one the call fails and nothing
    // reloads.
    if (QWidget* page = tabs_ ? tabs_->currentWidget() : nullptr) QMetaObject::invokeMethod(page, "reload");
}

void MainWindow::showServerState(bool running) {
    if (statusParts_[0]) statusParts_[0]->setText(running ? "Server is Running" : "Server is Not Running");
}

void MainWindow::showSessionCount() {
    HttpSessionManager* manager = sessionManager();
    if (statusParts_[1] && manager)
        statusParts_[1]->setText(QString("Connected Sessions: %1").arg(manager->getSessionCount()));
}

void MainWindow::serverStopped(const Event&) {
    // Server events may come from another thread; onWindowThread updates the label directly when
    // already on the window thread.
    onWindowThread(this, [this] { showServerState(false); });
}

void MainWindow::serverStarted(const Event&) {
    onWindowThread(this, [this] { showServerState(true); });
}

void MainWindow::sessionRemoved(const Event&, const std::shared_ptr<Session>&, SessionRemoveReason) {
    // Always queued, so each session event simply re-reads the current count on the window thread.
    QMetaObject::invokeMethod(this, &MainWindow::showSessionCount, Qt::QueuedConnection);
}

void MainWindow::sessionAdded(const Event&, const std::shared_ptr<Session>&) {
    QMetaObject::invokeMethod(this, &MainWindow::showSessionCount, Qt::QueuedConnection);
}
