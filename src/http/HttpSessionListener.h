#pragma once

#include <memory>

#include "core/Event.h"

class Session;

// Why a session left the session manager.
enum SessionRemoveReason : int {
    kSessionLoggedOut = 0,  // logged out, or the server stopped
    kSessionKicked = 1,
    kSessionTimedOut = 2,
};

// Observer of the session manager (the desktop's session list). Called on the thread that added or
// removed the session, with the listener list's mutex held.
class HttpSessionListener {
public:
    virtual ~HttpSessionListener() = default;
    virtual void sessionRemoved(const Event&, const std::shared_ptr<Session>& session, SessionRemoveReason reason) = 0;
    virtual void sessionAdded(const Event&, const std::shared_ptr<Session>& session) = 0;
};
