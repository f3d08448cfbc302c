#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/Settings.h"
#include "core/ListenerList.h"
#include "core/LockPool.h"
#include "core/Runnable.h"
#include "core/WorkerThread.h"
#include "http/HttpSessionListener.h"
#include "http/Session.h"

// The sessions of the running server: the server-wide limit, one row per session in the table
// sessions of the "server" database, expiry of idle sessions on its own thread, and the log lines
// of log-on, log-out, kick and time-out. Started and stopped with the HTTP server.
//
// Thread safety: every operation may be called from any thread. The list and the request counters
// are guarded by mutex_; database work, log lines and listener calls happen after it is released.
class HttpSessionManager : private Runnable {
public:
    static constexpr const char* kMaxSessionsKey = Settings::kMaxSessions.key;
    static constexpr const char* kSessionTimeoutKey = Settings::kSessionTimeout.key;
    static constexpr int kAttributeLocks = 10;

    HttpSessionManager();
    ~HttpSessionManager() override;  // stops

    // Reads maxSessions and sessionTimeout and starts the expiry thread; false when already
    // started or when the thread cannot start.
    bool start();
    // Ends the expiry thread and removes every session (rows deleted, listeners told, no log line).
    void stop();
    bool isStarted() const;

    // Stores the session's row and appends it within the server-wide limit; false when refused.
    bool addSession(const std::shared_ptr<Session>& session);
    bool logout(const std::shared_ptr<Session>& session);
    bool kick(const std::shared_ptr<Session>& session);

    std::shared_ptr<Session> findSessionByGuid(const std::string& guid) const;
    std::shared_ptr<Session> findSessionByGuidAndAddress(const std::string& guid,
                                                         const std::string& remoteAddress) const;
    std::vector<std::shared_ptr<Session>> getSessions() const;
    size_t getSessionCount() const;

    // Request accounting: a session with a running request is never expired.
    void requestStarted(Session& session);
    void requestEnded(Session& session);

    // Removes every session idle for longer than the time-out (the expiry thread's work, callable
    // directly so that tests can drive it with a test clock).
    void expireSessions();

    void addListener(HttpSessionListener* listener) { listeners_.addListener(listener); }
    void removeListener(HttpSessionListener* listener) { listeners_.removeListener(listener); }

    // The pool mutex that guards a session's attributes, and the mutex of the list.
    std::recursive_mutex& attributeMutexFor(const Session& session) const { return *attributeLocks_.lockFor(&session); }
    std::recursive_mutex& mutex() const { return mutex_; }

private:
    void run() override;  // the expiry thread
    // Takes the first session with the same guid out of the list; null when it is not there.
    std::shared_ptr<Session> take(const Session& session);
    // Deletes the row, writes the log line (when given) and tells the listeners.
    void remove(const std::shared_ptr<Session>& session, SessionRemoveReason reason, const char* logFormat);
    void deleteRow(const Session& session);

    ListenerList<HttpSessionListener> listeners_;
    LockPool attributeLocks_{kAttributeLocks};
    WorkerThread expiryThread_{this};

    mutable std::recursive_mutex mutex_;
    // Guarded by mutex_:
    std::vector<std::shared_ptr<Session>> sessions_;  // in order of addition
    int maxSessions_ = Settings::kMaxSessions.defaultValue;
    int sessionTimeout_ = Settings::kSessionTimeout.defaultValue;  // milliseconds
    bool started_ = false;
};
