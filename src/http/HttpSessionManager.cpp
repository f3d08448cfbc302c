/*
 * Keeps the live sessions in a vector guarded by mutex_, each mirrored by a row in the sessions
 * table that is written before a session joins the list and deleted when it leaves. Sessions leave
 * through logout, kick, the expiry pass or stop. Each of these first takes the session out of the
 * list under the lock, then deletes its row, logs and notifies listeners with the lock released,
 * so only the path that took a session out removes it. The expiry thread runs between start and
 * stop, and stop joins it before emptying the list.
 */
#include "http/HttpSessionManager.h"

#include <algorithm>

#include "config/ConfigManager.h"
#include "core/LogManager.h"
#include "db/RecordTable.h"

namespace {
const char* const kCategory = "HttpSessionManager";
// Rows are addressed by the session's guid and by the dbId that ensureRow returns into the
// session.
const RecordTable kSessionRows{kCategory, "sessions", "sessionId", "session", ConnectionMode::kShared};

}  // namespace

HttpSessionManager::HttpSessionManager() = default;

HttpSessionManager::~HttpSessionManager() { stop(); }

bool HttpSessionManager::start() {
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (started_) return false;
    if (ConfigManager* config = ConfigManager::instance()) {
        maxSessions_ = config->getInt(kMaxSessionsKey);
        sessionTimeout_ = config->getInt(kSessionTimeoutKey);
    }
    // The lock is released while the expiry thread starts, because that thread's first pass locks
    // mutex_ in expireSessions.
    lock.unlock();
    // When the thread cannot start, started_ stays false.
    if (!expiryThread_.start()) return false;
    lock.lock();
    started_ = true;
    return true;
}

void HttpSessionManager::stop() {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!started_) return;
    }
    // The thread is joined before the list is emptied, so no expiry pass runs while the remaining
    // sessions are removed.
    expiryThread_.requestStop();
    expiryThread_.join();
    std::vector<std::shared_ptr<Session>> removed;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        removed.swap(sessions_);
    }
    // Passing no log format removes these sessions without a log line, outside the lock; listeners
    // see kSessionLoggedOut.
    for (const auto& session : removed) remove(session, kSessionLoggedOut, nullptr);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    started_ = false;
}

bool HttpSessionManager::isStarted() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return started_;
}

bool HttpSessionManager::addSession(const std::shared_ptr<Session>& session) {
    if (!session || session->getGuid().empty()) return false;
    // Always a new row. A session has no name of its own: its messages name it by its guid.
    int64_t dbId = 0;
    // The row comes first. A session refused by the limit below has its row deleted again.
    if (!kSessionRows.ensureRow(session->getGuid(), session->getGuid(), dbId)) return false;
    session->dbId_ = dbId;

    bool added = false;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Unsigned on purpose: -1 means no limit, 0 refuses every session.
        if (sessions_.size() < static_cast<size_t>(static_cast<unsigned int>(maxSessions_))) {
            // The manager is recorded only on a session that was admitted.
            session->manager_ = this;
            sessions_.push_back(session);
            added = true;
        }
    }
    if (!added) {
        deleteRow(*session);
        return false;
    }
    LOG_INFO(kCategory, "User \"%s\" (%s) logged on", session->getUserDisplayName().c_str(),
             session->getRemoteAddress().c_str());
    listeners_.notify(&HttpSessionListener::sessionAdded, session);
    return true;
}

std::shared_ptr<Session> HttpSessionManager::take(const Session& session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = std::find_if(sessions_.begin(), sessions_.end(),
                                    [&](const std::shared_ptr<Session>& s) { return s->getGuid() == session.getGuid(); });
    if (found == sessions_.end()) return nullptr;
    std::shared_ptr<Session> taken = *found;
    sessions_.erase(found);
    return taken;
}

bool HttpSessionManager::logout(const std::shared_ptr<Session>& session) {
    if (!session) return false;
    std::shared_ptr<Session> taken = take(*session);
    // A session already taken out by another path returns false here, so its row is deleted and
    // listeners are told only once.
    if (!taken) return false;
    remove(taken, kSessionLoggedOut, "User \"%s\" (%s) logged out");
    return true;
}

bool HttpSessionManager::kick(const std::shared_ptr<Session>& session) {
    if (!session) return false;
    std::shared_ptr<Session> taken = take(*session);
    if (!taken) return false;
    remove(taken, kSessionKicked, "User \"%s\" (%s) was kicked");
    return true;
}

void HttpSessionManager::remove(const std::shared_ptr<Session>& session, SessionRemoveReason reason,
                                const char* logFormat) {
    deleteRow(*session);
    if (logFormat) {
        LOG_INFO(kCategory, logFormat, session->getUserDisplayName().c_str(), session->getRemoteAddress().c_str());
    }
    listeners_.notify(&HttpSessionListener::sessionRemoved, session, reason);
}

void HttpSessionManager::deleteRow(const Session& session) { kSessionRows.deleteRow(session.getGuid(), session.dbId_); }

std::shared_ptr<Session> HttpSessionManager::findSessionByGuid(const std::string& guid) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& session : sessions_)
        if (session->getGuid() == guid) return session;
    return nullptr;
}

std::shared_ptr<Session> HttpSessionManager::findSessionByGuidAndAddress(const std::string& guid,
                                                                         const std::string& remoteAddress) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (const auto& session : sessions_)
        if (session->getGuid() == guid && session->getRemoteAddress() == remoteAddress) return session;
    return nullptr;
}

std::vector<std::shared_ptr<Session>> HttpSessionManager::getSessions() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sessions_;
}

size_t HttpSessionManager::getSessionCount() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return sessions_.size();
}

void HttpSessionManager::requestStarted(Session& session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Both fields are changed under mutex_ because expireSessions reads them under it. A
    // requestStarted without its requestEnded keeps the session from ever expiring.
    session.lastAccessTime_ = now();
    ++session.activeRequests_;
}

void HttpSessionManager::requestEnded(Session& session) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    session.lastAccessTime_ = now();
    --session.activeRequests_;
}

void HttpSessionManager::expireSessions() {
    std::vector<std::shared_ptr<Session>> expired;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const int64_t current = now();
        // The time-out in milliseconds is compared in whole seconds: 1800000 gives 1800, and a
        // session expires when more than 1800 have passed since its last access. A time-out below
        // 1000 gives 0.
        const int64_t timeoutSeconds = sessionTimeout_ / 1000;
        std::vector<std::shared_ptr<Session>> kept;
        for (auto& session : sessions_) {
            const bool idle = session->activeRequests_ == 0 && current - session->lastAccessTime_ > timeoutSeconds;
            (idle ? expired : kept).push_back(std::move(session));
        }
        sessions_.swap(kept);
    }
    for (const auto& session : expired) remove(session, kSessionTimedOut, "User \"%s\" (%s) timed out");
}

void HttpSessionManager::run() {
    while (!expiryThread_.isStopRequested()) {
        expireSessions();
        int timeout;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            timeout = sessionTimeout_;
        }
        // A time-out of 0 or less would give no sleep and spin, so 1 is used. Passes are one sleep
        // apart, so a session may outlive its time-out by up to one more sleep.
        expiryThread_.sleep(timeout <= 0 ? 1 : timeout);
    }
}
