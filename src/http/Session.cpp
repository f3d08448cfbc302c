/*
 * Implements the session: its identity is fixed at construction, and its last-access time and
 * active-request count are read under the manager's recursive mutex once a manager is set.
 * Attributes and the form token are guarded by attributeMutex(), which switches from the session's
 * own mutex to the one the manager chooses for it. Guids and tokens come from the cryptographic
 * random source, and a failure there gives an empty value instead of a weaker one.
 */
#include "http/Session.h"

#include <cstdio>

#include "core/Crypto.h"
#include "http/HttpSessionManager.h"
#include "security/User.h"
#include "security/UserManager.h"

Session::Session(const Guid& userGuid, const std::string& userAgent, const std::string& remoteAddress)
    : guid_(generateSessionGuid()),
      userGuid_(userGuid),
      userAgent_(userAgent),
      remoteAddress_(remoteAddress),
      creationTime_(now()),
      lastAccessTime_(creationTime_) {}

int64_t Session::getDbId() const { return dbId_; }

int64_t Session::getLastAccessTime() const {
    // With no manager there is no manager mutex to take; the header says the manager is set before
    // the session is shared with other threads.
    if (!manager_) return lastAccessTime_;
    std::lock_guard<std::recursive_mutex> lock(manager_->mutex());
    return lastAccessTime_;
}

int Session::getActiveRequests() const {
    if (!manager_) return activeRequests_;
    std::lock_guard<std::recursive_mutex> lock(manager_->mutex());
    return activeRequests_;
}

HttpSessionManager* Session::getManager() const { return manager_; }

std::string Session::getUserDisplayName() const {
    User user;
    UserManager* users = UserManager::instance();
    // Falls back to the guid text both when there is no UserManager instance and when the user is
    // not found.
    if (users && users->findUserByGuid(userGuid_, &user)) return user.name();
    return userGuid_;
}

std::recursive_mutex& Session::attributeMutex() const {
    // The mutex is chosen on each call, so once manager_ is set every later lock of the attributes
    // goes to the manager's mutex.
    return manager_ ? manager_->attributeMutexFor(*this) : ownMutex_;
}

bool Session::getAttribute(const std::string& name, std::string& value) const {
    std::lock_guard<std::recursive_mutex> lock(attributeMutex());
    const auto found = attributes_.find(name);
    if (found == attributes_.end()) return false;
    value = found->second;
    return true;
}

void Session::setAttribute(const std::string& name, const std::string& value) {
    std::lock_guard<std::recursive_mutex> lock(attributeMutex());
    attributes_[name] = value;
}

void Session::removeAttribute(const std::string& name) {
    std::lock_guard<std::recursive_mutex> lock(attributeMutex());
    attributes_.erase(name);
}

std::vector<std::string> Session::getAttributeNames() const {
    std::lock_guard<std::recursive_mutex> lock(attributeMutex());
    std::vector<std::string> names;
    names.reserve(attributes_.size());
    for (const auto& entry : attributes_) names.push_back(entry.first);
    return names;
}

std::string Session::getToken() {
    std::lock_guard<std::recursive_mutex> lock(attributeMutex());
    // The token is made under the attribute lock, so two first calls at once get the same text. A
    // failed random source leaves token_ empty, and the next call tries again.
    if (token_.empty()) {
        unsigned char bytes[16];
        if (!randomBytes(bytes, sizeof bytes)) return std::string();
        static const char* const kHex = "0123456789abcdef";
        for (const unsigned char byte : bytes) {
            // Each byte gives two digits, high nibble first: 0xA5 gives "a5", so 16 bytes give 32
            // characters.
            token_ += kHex[byte >> 4];
            token_ += kHex[byte & 0x0F];
        }
    }
    return token_;
}

Guid Session::generateSessionGuid() {
    unsigned char bytes[16];
    // Without random bytes there is no safe session guid: an empty one, which addSession refuses.
    if (!randomBytes(bytes, sizeof bytes)) return Guid();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 10
    // 32 hex digits and four hyphens make 36 characters, plus the terminating zero make 37.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return Guid(text, 36);
}
