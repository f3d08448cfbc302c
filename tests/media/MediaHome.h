#pragma once

#include <cstdint>
#include <string>

#include "support/LogRecorder.h"
#include "support/TempDir.h"

// A temporary home with what the media code needs: a debug log whose entries are kept, the
// "server" and "index" databases prepared with the shipped init scripts, a user manager and a share
// manager. Singletons are created here and destroyed in reverse order.
class MediaHome {
public:
    MediaHome();
    virtual ~MediaHome();

    const std::string& path() const { return home_.path(); }
    std::string file(const std::string& relative) const { return home_.path() + "/" + relative; }

    // Whether an entry of `category` containing `text` was logged.
    bool logged(const std::string& category, const std::string& text) { return log_.count(category, text) > 0; }
    int countLogged(const std::string& category, const std::string& text) { return log_.count(category, text); }
    void clearLog() { log_.clear(); }

    // A scalar of the "index" database; -1 when the query fails.
    int64_t indexScalar(const std::string& sql);

private:
    TempHome home_;
    LogRecorder log_;
};
