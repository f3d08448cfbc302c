#pragma once

#include <string>

#include "http/LogOnThrottle.h"

class HttpServerRequest;
class HttpServerResponse;
class HttpSessionManager;
class User;

// Lets a request in: resumes the session named by the parameter "auth_sessionguid" or the cookie
// "sessionguid" (from the same address only), or logs a user on by Basic credentials, by the site's
// log-on form, or as the site's anonymous user. A log-on checks the user's state, the site's rules
// and the user's session limits, then creates the session and sets its cookie. Stateless apart
// from its settings and the count of failed log-ons by address (LogOnThrottle); runs on many
// workers at once. Every failed log-on is logged as a warning with the user name and address.
class Authenticator {
public:
    static constexpr const char* kSessionCookie = "sessionguid";
    static constexpr const char* kSessionParameter = "auth_sessionguid";
    static constexpr const char* kUserNameParameter = "auth_username";
    static constexpr const char* kPasswordParameter = "auth_password";
    static constexpr const char* kTargetParameter = "auth_target";
    static constexpr const char* kLogOnPath = "/auth/";

    explicit Authenticator(HttpSessionManager& sessions) : sessions_(sessions) {}

    // Whether the session cookie carries "; Secure" (the server runs TLS).
    void setSecure(bool secure) { secure_ = secure; }
    // Failed password checks by address; its limits are set at every server start.
    LogOnThrottle& getThrottle() { return throttle_; }

    // For the request's site. Afterwards the request carries a session and a user, or the response
    // a status other than 200 (with its challenge or redirect).
    void authenticate(HttpServerRequest& request, HttpServerResponse& response);
    bool logOn(HttpServerRequest& request, HttpServerResponse& response, const User& user);
    bool logOnAnonymous(HttpServerRequest& request, HttpServerResponse& response);
    // For a handler whose clients send credentials with every request (the handler has checked
    // them): attaches the user's session from the client's address, or logs the user on as logOn
    // does (state, the site's rules, session limits) without a cookie, since such clients keep none.
    bool logOnClient(HttpServerRequest& request, HttpServerResponse& response, const User& user);

    // Whether the user may open one more session from `remoteAddress`.
    bool checkSessionLimits(const User& user, const std::string& remoteAddress) const;

    // `target` when it is a path on this server ("/" first, but not "//" or "/\", and no control
    // characters), else "":
    // anything else would send the browser to another site after log-on.
    static std::string localTarget(const std::string& target);

private:
    void basic(HttpServerRequest& request, HttpServerResponse& response);
    void form(HttpServerRequest& request, HttpServerResponse& response);
    // Whether the client's address may try a password now; if not, answers 429 with Retry-After.
    bool mayTry(HttpServerRequest& request, HttpServerResponse& response);
    // Checks the password of `name`, keeping the count of the address's failures and logging them.
    bool checkPassword(HttpServerRequest& request, const std::string& name, const std::string& password, User& user);

    HttpSessionManager& sessions_;
    bool secure_ = false;  // set before the server starts serving
    LogOnThrottle throttle_;
};
