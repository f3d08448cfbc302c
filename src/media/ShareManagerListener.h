#pragma once

#include "core/Event.h"

class Share;

// Observer of the share manager. Notifications run on the thread that made the change, after the
// manager's mutex was released; each receives a copy of the share concerned.
class ShareManagerListener {
public:
    virtual ~ShareManagerListener() = default;
    virtual void shareUpdated(const Event&, const Share&) {}
    virtual void shareRemoved(const Event&, const Share&) {}
    virtual void shareAdded(const Event&, const Share&) {}
};
