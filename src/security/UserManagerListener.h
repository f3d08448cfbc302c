#pragma once

#include "core/Event.h"

class User;
class Group;

// Observer of the user manager. Notifications run on the thread that made the change, after the
// manager's mutex was released, so an observer may call back into the manager. Each receives a
// copy of the record concerned; the defaults do nothing.
class UserManagerListener {
public:
    virtual ~UserManagerListener() = default;
    virtual void userUpdated(const Event&, const User&) {}
    virtual void userRemoved(const Event&, const User&) {}
    virtual void userAdded(const Event&, const User&) {}
    virtual void groupUpdated(const Event&, const Group&) {}
    virtual void groupRemoved(const Event&, const Group&) {}
    virtual void groupAdded(const Event&, const Group&) {}
};
