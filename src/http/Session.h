#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/Utilities.h"

class HttpSessionManager;

// One logged-on user at one remote address. Shared by reference between the session manager, the
// requests that use it and script objects; a reference may outlive the session's place in the
// manager, and then the session is simply no longer found.
class Session {
public:
    // A new session with a fresh random guid, created and last accessed now, not yet in a manager.
    Session(const Guid& userGuid, const std::string& userAgent, const std::string& remoteAddress);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const Guid& getGuid() const { return guid_; }
    const Guid& getUserGuid() const { return userGuid_; }
    const std::string& getUserAgent() const { return userAgent_; }
    const std::string& getRemoteAddress() const { return remoteAddress_; }
    int64_t getCreationTime() const { return creationTime_; }
    int64_t getDbId() const;
    int64_t getLastAccessTime() const;
    int getActiveRequests() const;
    // The manager that holds (or held) the session; null before it was added.
    HttpSessionManager* getManager() const;

    // The name of the session's user, or its guid when no such user exists (any more).
    std::string getUserDisplayName() const;

    // Attributes by exact name.
    bool getAttribute(const std::string& name, std::string& value) const;
    void setAttribute(const std::string& name, const std::string& value);
    void removeAttribute(const std::string& name);
    std::vector<std::string> getAttributeNames() const;

    // A random text of 32 hex digits made at the first call and the same for the session's life:
    // pages put it into their forms, and a request that changes something must bring it back, which
    // another site's page cannot do. Empty when the random source fails.
    std::string getToken();

    // A version-4 UUID from the cryptographic random source, in the 36-character lowercase form;
    // empty when the source fails. Session guids are the only thing a browser shows to be let in, so they must not be guessable.
    static Guid generateSessionGuid();

private:
    friend class HttpSessionManager;
    // The attribute mutex: the manager's pool mutex for this session, or the session's own mutex
    // before it has a manager.
    std::recursive_mutex& attributeMutex() const;

    // Set at construction:
    const Guid guid_;
    const Guid userGuid_;
    const std::string userAgent_;
    const std::string remoteAddress_;
    const int64_t creationTime_;

    // Set by the manager once, before the session is shared with other threads.
    HttpSessionManager* manager_ = nullptr;
    int64_t dbId_ = 0;

    // Guarded by the manager's mutex:
    int64_t lastAccessTime_;
    int activeRequests_ = 0;

    // Guarded by attributeMutex():
    std::map<std::string, std::string> attributes_;
    std::string token_;
    mutable std::recursive_mutex ownMutex_;
};
