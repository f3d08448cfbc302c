/*
 * Shows the server's sessions and log and starts or stops the server. Session and log events
 * arrive through listener callbacks, which copy what they need and queue refreshSessions() or
 * appendLogEntry() onto the page's thread. Rows are matched to sessions by the guid stored in
 * column 0, so refreshing and kicking act on the session, not on the row position. The listeners
 * are added after the first fill and removed in the destructor.
 */
#include "desktop/StatusPage.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <set>

#include "core/Utilities.h"
#include "http/HttpServer.h"
#include "http/Session.h"
#include "desktop/Text.h"

namespace {
constexpr int kGuidRole = Qt::UserRole;

// Returns null when there is no server; each caller checks for that before touching sessions.
HttpSessionManager* sessionManager() {
    HttpServer* server = HttpServer::instance();
    return server ? &server->getSessionManager() : nullptr;
}

QString timeText(int64_t time, const char* pattern) {
    return QString::fromStdString(formatTime(localTime(time), pattern));
}
}  // namespace

StatusPage::StatusPage(QWidget* parent)
    : QWidget(parent), sessions_(new QTreeWidget), log_(new QPlainTextEdit), startButton_(new QPushButton("Start")) {
    auto* sessionsBox = new QGroupBox("Connected Sessions");
    sessions_->setColumnCount(3);
    sessions_->setHeaderLabels({"Name", "IP Address", "Connected"});
    sessions_->setColumnWidth(0, 248);
    sessions_->setColumnWidth(1, 100);
    sessions_->header()->setStretchLastSection(true);
    sessions_->setRootIsDecorated(false);
    sessions_->setUniformRowHeights(true);
    sessions_->setSelectionBehavior(QAbstractItemView::SelectRows);
    sessions_->setSelectionMode(QAbstractItemView::SingleSelection);
    sessions_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(sessions_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = createSessionMenu(position);
        menu->exec(sessions_->viewport()->mapToGlobal(position));
        delete menu;
    });
    (new QVBoxLayout(sessionsBox))->addWidget(sessions_);

    auto* logBox = new QGroupBox("Server Log");
    log_->setReadOnly(true);
    // Once the log holds kMaxLogLines (512) lines, each new line drops the oldest.
    log_->setMaximumBlockCount(kMaxLogLines);
    log_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(log_, &QWidget::customContextMenuRequested, this, [this](const QPoint& position) {
        QMenu* menu = createLogMenu();
        menu->exec(log_->viewport()->mapToGlobal(position));
        delete menu;
    });
    (new QVBoxLayout(logBox))->addWidget(log_);

    connect(startButton_, &QPushButton::clicked, this, &StatusPage::toggleServer);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(startButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(sessionsBox, 1);
    layout->addWidget(logBox, 1);
    layout->addLayout(buttons);

    // The caption starts from the server's actual state, so a server already running shows "Stop".
    if (HttpServer* server = HttpServer::instance()) startButton_->setText(server->isStarted() ? "Stop" : "Start");
    refreshSessions();
    if (HttpSessionManager* manager = sessionManager()) manager->addListener(this);
    if (LogManager* logManager = LogManager::instance()) logManager->addListener(this);
}

StatusPage::~StatusPage() {
    if (LogManager* logManager = LogManager::instance()) logManager->removeListener(this);
    if (HttpSessionManager* manager = sessionManager()) manager->removeListener(this);
}

// Kick acts on the current item, so the row under the cursor is made current; on empty space the
// action is disabled.
QMenu* StatusPage::createSessionMenu(const QPoint& position) {
    auto* menu = new QMenu(this);
    QAction* kick = menu->addAction("Kick session", this, &StatusPage::kickSelectedSession);
    QTreeWidgetItem* item = sessions_->itemAt(position);
    kick->setEnabled(item != nullptr);
    if (item) sessions_->setCurrentItem(item);
    return menu;
}

QMenu* StatusPage::createLogMenu() {
    auto* menu = new QMenu(this);
    QAction* clear = menu->addAction("Clear", log_, &QPlainTextEdit::clear);
    clear->setEnabled(!log_->document()->isEmpty());
    return menu;
}

// The button is disabled while start() or stop() runs on the window thread. Example: with the
// server running and stop() succeeding, the caption becomes "Start" and serverToggled(false) is
// emitted. If stop() fails, only the button's enabled state is restored.
void StatusPage::toggleServer() {
    HttpServer* server = HttpServer::instance();
    if (!server) return;
    startButton_->setEnabled(false);
    const bool wasRunning = server->isStarted();
    const bool toggled = wasRunning ? server->stop() : server->start();
    if (toggled) startButton_->setText(wasRunning ? "Start" : "Stop");
    startButton_->setEnabled(true);
    if (toggled) emit serverToggled(!wasRunning);
}

void StatusPage::refreshSessions() {
    HttpSessionManager* manager = sessionManager();
    if (!manager) return;
    const std::vector<std::shared_ptr<Session>> sessions = manager->getSessions();

    std::set<std::string> shown;
    // Rows are walked from the last one, so deleting a row does not shift the ones still to visit.
    // Example: rows A and B with sessions B and C deletes A, renames B in place, and the second
    // loop adds C. Kept rows update only the name; the address and connect time stay as first
    // drawn.
    for (int row = sessions_->topLevelItemCount() - 1; row >= 0; --row) {
        QTreeWidgetItem* item = sessions_->topLevelItem(row);
        const std::string guid = item->data(0, kGuidRole).toString().toStdString();
        const auto session = std::find_if(sessions.begin(), sessions.end(),
                                          [&](const std::shared_ptr<Session>& s) { return s->getGuid() == guid; });
        if (session == sessions.end()) {
            delete item;
        } else {
            item->setText(0, displayText((*session)->getUserDisplayName()));
            shown.insert(guid);
        }
    }
    // shown holds the guids of the rows kept above, so each session gets exactly one row.
    for (const std::shared_ptr<Session>& session : sessions) {
        if (shown.count(session->getGuid())) continue;
        auto* item = new QTreeWidgetItem(sessions_);
        item->setText(0, displayText(session->getUserDisplayName()));
        item->setText(1, QString::fromStdString(session->getRemoteAddress()));
        item->setText(2, timeText(session->getCreationTime(), "%Y-%m-%d %H:%M"));
        item->setData(0, kGuidRole, QString::fromStdString(session->getGuid()));
    }
}

void StatusPage::kickSelectedSession() {
    QTreeWidgetItem* item = sessions_->currentItem();
    HttpSessionManager* manager = sessionManager();
    if (!item || !manager) return;
    // The session may have ended since the row was drawn; then there is nothing to kick.
    if (std::shared_ptr<Session> session = manager->findSessionByGuid(item->data(0, kGuidRole).toString().toStdString()))
        manager->kick(session);
}

// Debug entries are dropped, and a warning shows the fixed kWarningLine instead of its message.
// The view then scrolls to the end so the newest line stays visible.
void StatusPage::appendLogEntry(int level, qint64 time, const QString& message) {
    if (level == kLogDebug) return;
    const QString text = level == kLogWarning ? QString::fromLatin1(kWarningLine) : message;
    log_->appendPlainText(timeText(time, "%Y-%m-%d %H:%M:%S") + " " + text);
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

// Runs on the logging thread. Debug entries are dropped before anything is queued, and the level,
// time and converted message are copied into the queued call so it does not refer to entry.
void StatusPage::entryLogged(const Event&, const LogEntry& entry) {
    if (entry.level == kLogDebug) return;
    const QString message = displayText(entry.message);
    QMetaObject::invokeMethod(
        this, [this, level = entry.level, time = entry.time, message] { appendLogEntry(level, time, message); },
        Qt::QueuedConnection);
}

// Session changes only queue a full refresh; the session passed in is not used.
void StatusPage::sessionRemoved(const Event&, const std::shared_ptr<Session>&, SessionRemoveReason) { queueRefresh(); }

void StatusPage::sessionAdded(const Event&, const std::shared_ptr<Session>&) { queueRefresh(); }

void StatusPage::queueRefresh() { QMetaObject::invokeMethod(this, &StatusPage::refreshSessions, Qt::QueuedConnection); }
