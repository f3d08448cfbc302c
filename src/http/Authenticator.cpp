/*
 * Decides whom a request belongs to. A session guid from the request counts only from the address
 * that created the session; failing that, the site's auth type picks Basic, the form, or a 403.
 * Password checks go through LogOnThrottle, which can answer 429 before any check and is told of
 * each success and failure. Each new session is made by logOn, which checks the user, the site's
 * permission and the session limits, registers the session, sets the cookie and stores an updated
 * copy of the user.
 */
#include "http/Authenticator.h"

#include <memory>

#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/HttpSessionManager.h"
#include "http/Session.h"
#include "security/User.h"
#include "security/UserManager.h"
#include "site/Site.h"

namespace {

// Percent-encodes what would end or change a query parameter value ("&", "+", "#", "%", spaces
// and control characters), so that a target with such characters survives the round trip.
std::string encodeTarget(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string result;
    for (unsigned char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            result += static_cast<char>(c);
        } else {
            result += '%';
            // Every other byte becomes two upper-case hex digits: '&' (0x26) gives "%26" and a
            // space gives "%20".
            result += kHex[c >> 4];
            result += kHex[c & 0x0F];
        }
    }
    return result;
}

const char* const kCategory = "Authenticator";

// False when there is no UserManager, no user of that name, or a wrong password.
bool findUser(const std::string& name, const std::string& password, User& user) {
    UserManager* users = UserManager::instance();
    return users && users->findUserByName(name, &user) && user.checkPassword(password);
}

// A name as the client sent it, safe for one log line: control characters and backslashes escaped.
std::string escapeForLog(const std::string& text) {
    static const char* const kHex = "0123456789abcdef";
    std::string result;
    // Only the first 256 bytes are logged, followed by "..." when the name was longer; bytes from
    // 0x80 up pass unchanged.
    for (const unsigned char c : text.substr(0, 256)) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            result += "\\x";
            result += kHex[c >> 4];
            result += kHex[c & 0x0F];
        } else {
            result += static_cast<char>(c);
        }
    }
    if (text.size() > 256) result += "...";
    return result;
}

}  // namespace

std::string Authenticator::localTarget(const std::string& target) {
    // For example, "/files/a?b" is kept, while "", "files", "//x" and "/\x" all give ""; a browser
    // would read the last two as another host.
    if (target.empty() || target[0] != '/') return std::string();
    if (target.size() > 1 && (target[1] == '/' || target[1] == '\\')) return std::string();
    // Browsers drop tabs and line breaks from a location (and the response drops line breaks), so
    // "/<LF>/host" would arrive as "//host".
    for (const unsigned char c : target) {
        if (c < 0x20 || c == 0x7F) return std::string();
    }
    return target;
}

void Authenticator::authenticate(HttpServerRequest& request, HttpServerResponse& response) {
    std::string guid;
    // The parameter is looked at first, and the cookie only when the parameter is absent.
    if (request.getParameter(kSessionParameter, guid) || request.getCookie(kSessionCookie, guid)) {
        // A guid used from another address finds no session, so that request falls through to a
        // fresh log-on.
        if (std::shared_ptr<Session> session = sessions_.findSessionByGuidAndAddress(guid, request.getRemoteAddress())) {
            auto user = std::make_shared<User>();
            UserManager* users = UserManager::instance();
            if (users && users->findUserByGuid(session->getUserGuid(), user.get())) {
                request.setSession(session);
                request.setUser(user);
                return;
            }
            // A session whose user no longer exists is ended, and the request goes on as if it had
            // carried none.
            sessions_.kick(session);  // its user is gone
        }
    }

    const std::string& authType = request.getSite()->getAuthType();
    if (authType == Site::kAuthBasic) {
        basic(request, response);
    } else if (authType == Site::kAuthForm) {
        form(request, response);
    } else {
        response.setStatus(403);
    }
}

bool Authenticator::mayTry(HttpServerRequest& request, HttpServerResponse& response) {
    const int64_t seconds = throttle_.secondsBlocked(request.getRemoteAddress());
    if (seconds <= 0) return true;
    response.setHeader("Retry-After", toString(seconds));
    response.setStatus(429);
    return false;
}

bool Authenticator::checkPassword(HttpServerRequest& request, const std::string& name, const std::string& password,
                                  User& user) {
    const std::string address = request.getRemoteAddress();
    if (findUser(name, password, user)) {
        throttle_.recordSuccess(address);
        return true;
    }
    LOG_WARNING(kCategory, "Failed log-on of user \"%s\" from %s", escapeForLog(name).c_str(), address.c_str());
    // A positive result is the number of seconds the address is now refused, and it is logged.
    const int64_t blocked = throttle_.recordFailure(address);
    if (blocked > 0) {
        LOG_WARNING(kCategory, "Log-on attempts from %s refused for %lld seconds after repeated failures",
                    address.c_str(), static_cast<long long>(blocked));
    }
    return false;
}

void Authenticator::basic(HttpServerRequest& request, HttpServerResponse& response) {
    const Site& site = *request.getSite();
    // When credentials are present they are checked, and a wrong password falls through to a fresh
    // 401 challenge. Without credentials the site's anonymous user is used if allowed; otherwise
    // the challenge is sent.
    if (!request.getAuthUserName().empty()) {
        if (!mayTry(request, response)) return;
        User user;
        if (checkPassword(request, request.getAuthUserName(), request.getAuthPassword(), user)) {
            logOn(request, response, user);
            return;
        }
    } else if (site.isAnonymousAccess()) {
        logOnAnonymous(request, response);
        return;
    }
    response.setHeader("WWW-Authenticate", "Basic Realm=\"" + site.getAuthRealm() + "\"");
    response.setStatus(401);
}

void Authenticator::form(HttpServerRequest& request, HttpServerResponse& response) {
    const Site& site = *request.getSite();
    const std::string formUri = site.getPath() + site.getAuthForm();
    // Only a POST to the site's path followed by kLogOnPath submits the form. Every other request
    // is sent to the form, or logged on anonymously.
    if (request.getMethod() == "POST" && request.getUri() == site.getPath() + kLogOnPath) {
        if (!mayTry(request, response)) return;
        std::string name, password, target;
        request.getParameter(kUserNameParameter, name);
        request.getParameter(kPasswordParameter, password);
        request.getParameter(kTargetParameter, target);
        target = localTarget(target);
        User user;
        if (checkPassword(request, name, password, user)) {
            // When logOn refuses, its 403 stays and no redirect is made.
            if (logOn(request, response, user)) {
                // With no usable target the browser goes to the site's path, or to "/" when that
                // is empty.
                if (target.empty()) target = site.getPath();
                if (target.empty()) target = "/";
                response.redirect(target);
            }
            return;
        }
        // A failed password goes back to the form with "?error" and keeps the target encoded: "/a
        // b" becomes "&target=/a%20b".
        std::string location = formUri + "?error";
        if (!target.empty()) location += "&target=" + encodeTarget(target);
        response.redirect(location);
        return;
    }

    if (site.isAnonymousAccess()) {
        logOnAnonymous(request, response);
        return;
    }
    std::string location = formUri;
    // The page asked for becomes the target so the form can return there; for a site at "/" it is
    // left off.
    const std::string target = localTarget(request.getUri());
    if (request.getSitePath() != "/" && !target.empty()) location += "?target=" + encodeTarget(target);
    response.redirect(location);
}

bool Authenticator::logOnAnonymous(HttpServerRequest& request, HttpServerResponse& response) {
    User user;
    UserManager* users = UserManager::instance();
    if (!users || !users->findUserByGuid(request.getSite()->getAnonymousUserGuid(), &user)) {
        response.setStatus(403);
        return false;
    }
    return logOn(request, response, user);
}

bool Authenticator::logOn(HttpServerRequest& request, HttpServerResponse& response, const User& user) {
    const std::string remoteAddress = request.getRemoteAddress();
    // The checks run in this order, each failing with 403: a disabled user, the site refusing the
    // user from this address, the user's session limits, and finally the session manager refusing
    // the session.
    if (user.disabled()) {
        response.setStatus(403);
        response.setSubStatus(HttpServerResponse::kSubStatusUserDisabled);
        return false;
    }
    if (!request.getSite()->checkPermission(user, remoteAddress)) {
        response.setStatus(403);
        return false;
    }
    if (!checkSessionLimits(user, remoteAddress)) {
        response.setStatus(403);
        response.setSubStatus(HttpServerResponse::kSubStatusUserSessionLimits);
        return false;
    }
    std::string userAgent;
    request.getHeader("user-agent", userAgent);
    auto session = std::make_shared<Session>(user.guid(), userAgent, remoteAddress);
    if (!sessions_.addSession(session)) {
        response.setStatus(403);
        response.setSubStatus(HttpServerResponse::kSubStatusSessionNotAdded);
        return false;
    }

    request.setSession(session);
    // The cookie is the key to the session: kept from scripts, from other sites' requests and,
    // under TLS, from plain connections.
    std::string cookie = std::string(kSessionCookie) + "=" + session->getGuid() + ";path=/; HttpOnly; SameSite=Lax";
    if (secure_) cookie += "; Secure";
    response.setHeader("Set-Cookie", cookie);

    // The log-on count, address and time go on a copy because user is const; updateUser stores
    // that copy, and the request gets it instead of the caller's object.
    auto copy = std::make_shared<User>(user);
    copy->clearChanges();
    copy->setLogins(user.logins() + 1);
    copy->setLastKnownIp(remoteAddress);
    copy->setLastLoginTime(now());
    if (UserManager* users = UserManager::instance()) users->updateUser(*copy);
    request.setUser(copy);
    return true;
}

bool Authenticator::logOnClient(HttpServerRequest& request, HttpServerResponse& response, const User& user) {
    const std::string remoteAddress = request.getRemoteAddress();
    if (user.disabled()) {
        response.setStatus(403);
        response.setSubStatus(HttpServerResponse::kSubStatusUserDisabled);
        return false;
    }
    if (!request.getSite()->checkPermission(user, remoteAddress)) {
        response.setStatus(403);
        return false;
    }
    // An existing session of the same user from the same address is reused without a session-limit
    // check, since it adds no session.
    for (const std::shared_ptr<Session>& session : sessions_.getSessions()) {
        if (session->getUserGuid() != user.guid() || session->getRemoteAddress() != remoteAddress) continue;
        request.setSession(session);
        request.setUser(std::make_shared<User>(user));
        return true;
    }
    // Otherwise a new session is made as for a browser, and its Set-Cookie header is removed
    // again.
    if (!logOn(request, response, user)) return false;
    response.removeHeader("Set-Cookie");
    return true;
}

bool Authenticator::checkSessionLimits(const User& user, const std::string& remoteAddress) const {
    // A user in the bypass role is never limited. A negative limit means no limit, and zero
    // forbids every session.
    if (user.isRoleBypassLimits()) return true;
    const int32_t perUser = user.getMaxSessions();
    const int32_t perAddress = user.getMaxSessionsPerIp();
    if (perUser < 0 && perAddress < 0) return true;
    if (perUser == 0 || perAddress == 0) return false;
    int32_t ofUser = 0, fromAddress = 0;
    for (const std::shared_ptr<Session>& session : sessions_.getSessions()) {
        if (session->getUserGuid() != user.guid()) continue;
        ++ofUser;
        if (session->getRemoteAddress() == remoteAddress) ++fromAddress;
        // The loop stops as soon as a count reaches its limit. With perUser 2 and perAddress -1, a
        // user who already holds two sessions is refused at the second one counted.
        if ((perUser >= 0 && ofUser >= perUser) || (perAddress >= 0 && fromAddress >= perAddress)) return false;
    }
    return true;
}
