#pragma once

#include <QWidget>
#include <memory>

#include "core/LogManager.h"
#include "http/HttpSessionListener.h"

class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

// The first tab: the connected sessions, the server log and the Start/Stop button.
//
// Log entries and session changes arrive on server threads; they are copied and queued to the
// window thread, the only one that touches the widgets. Both listeners are removed before the page
// dies.
class StatusPage : public QWidget, private LogListener, private HttpSessionListener {
    Q_OBJECT
public:
    static constexpr int kMaxLogLines = 512;
    static constexpr const char* kWarningLine = "An error occured. Please check the server log file for details.";

    explicit StatusPage(QWidget* parent = nullptr);
    ~StatusPage() override;

    QTreeWidget* sessionList() const { return sessions_; }
    QPlainTextEdit* logView() const { return log_; }
    QPushButton* startButton() const { return startButton_; }

    // The context menus, built for a click at `position` (in the list's viewport) and not yet shown.
    QMenu* createSessionMenu(const QPoint& position);
    QMenu* createLogMenu();

public slots:
    // Starts the server when it is stopped and stops it when it runs; the caption changes only
    // when that succeeds.
    void toggleServer();
    // Brings the session list in line with the session manager.
    void refreshSessions();
    void reload() { refreshSessions(); }
    void kickSelectedSession();
    void appendLogEntry(int level, qint64 time, const QString& message);

signals:
    // The button started (true) or stopped (false) the server.
    void serverToggled(bool running);

private:
    void entryLogged(const Event&, const LogEntry& entry) override;
    void sessionRemoved(const Event&, const std::shared_ptr<Session>& session, SessionRemoveReason reason) override;
    void sessionAdded(const Event&, const std::shared_ptr<Session>& session) override;
    void queueRefresh();

    QTreeWidget* sessions_;
    QPlainTextEdit* log_;
    QPushButton* startButton_;
};
