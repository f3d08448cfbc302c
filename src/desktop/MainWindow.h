#pragma once

#include <QMainWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdint>
#include <memory>

#include "desktop/AppSettings.h"
#include "http/HttpServer.h"
#include "http/HttpSessionListener.h"

class QLabel;
class QMenu;
class QTabWidget;
class IndexingProgressWindow;
class SettingsPage;
class StatusPage;
class UpdateWindow;
class UpnpManager;

// The control window. It owns the server core: create() makes the managers and runs the core's
// start-up behind a progress dialog; closing it runs the clean-up behind another and ends the
// event loop. The status bar shows the server state, the number of sessions and the streaming rate.
class MainWindow : public QMainWindow, private HttpServerListener, private HttpSessionListener {
    Q_OBJECT
public:
    static constexpr int kWidth = 566;
    static constexpr int kHeight = 478;
    static constexpr const char* kInitializeFailed =
        "An error occurred while initializing application.\nCheck your server log for details.";

    MainWindow();
    ~MainWindow() override;  // runs the close path when the window was created and never closed

    // Creates the managers, loads settings.xml, starts the core, builds and shows the window and
    // starts the server when "autoStart" is on. False when the core did not start: the user was
    // told, and the caller must end the process at once (nothing is cleaned up).
    bool create();

    AppSettings& settings() { return settings_; }
    StatusPage* statusPage() const { return statusPage_; }
    SettingsPage* settingsPage() const { return settingsPage_; }
    IndexingProgressWindow* indexingProgress() const { return indexingProgress_; }
    QTabWidget* tabs() const { return tabs_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* trayMenu() const { return trayMenu_; }
    // The three parts of the status bar: server state, sessions, streaming rate.
    QLabel* statusPart(int index) const;
    bool isClosed() const { return closed_; }
    // What the clean-up returned (1 when a final save failed); 0 before the close path ran.
    int cleanupResult() const { return cleanupResult_; }
    // The router's port mappings; null before create().
    UpnpManager* upnpManager() const { return upnp_.get(); }
    // "Check For Updates", hidden until asked for or a newer version is found; null before create().
    UpdateWindow* updateWindow() const { return updates_; }

signals:
    // The close path ran to its end: the core is cleaned up and settings.xml saved.
    void closed();

public slots:
    // The desktop session ends (or the process was asked to stop): close without asking.
    void endSession();
    // Sums the streaming rate of every session and shows it when it changed (the 1-second timer).
    void refreshStreaming();
    void restoreDefaultSettings();
    void showAbout();
    void openWebsite();
    void openDocumentation();
    // Shows the update window and starts a check.
    void checkForUpdates();
    void minimizeToTray();
    void showWindow();
    void refreshPage();
    void toggleIndexingProgress();
    void trayActivated(QSystemTrayIcon::ActivationReason reason);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void serverStopped(const Event&) override;
    void serverStarted(const Event&) override;
    void sessionRemoved(const Event&, const std::shared_ptr<Session>& session, SessionRemoveReason reason) override;
    void sessionAdded(const Event&, const std::shared_ptr<Session>& session) override;

    void buildMenu();
    void buildStatusBar();
    void buildPages();
    void buildTray();
    void showServerState(bool running);
    void showSessionCount();
    void unregisterListeners();
    void shutDown();
    // Maps the server port on the router after a start (when enabled) and removes the mappings
    // after a stop, on the UPnP worker.
    void serverToggled(bool running);

    AppSettings settings_;
    std::unique_ptr<UpnpManager> upnp_;
    UpdateWindow* updates_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    StatusPage* statusPage_ = nullptr;
    SettingsPage* settingsPage_ = nullptr;
    IndexingProgressWindow* indexingProgress_ = nullptr;
    QLabel* statusParts_[3] = {};
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* trayMenu_ = nullptr;
    QTimer timer_;
    int64_t shownStreaming_ = 0;

    bool listening_ = false;
    bool created_ = false;
    bool sessionEnding_ = false;
    bool closed_ = false;
    int cleanupResult_ = 0;
};
