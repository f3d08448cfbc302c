#pragma once

#include <string>

class HttpServerRequest;
class HttpServerResponse;
class HttpSessionManager;
class User;

// Lets a request in: resumes the session named by the parameter "auth_sessionguid" or the cookie
// "sessionguid" (from the same address only), or logs a user on by Basic credentials, by the site's
// log-on form, or as the site's anonymous user. A log-on checks the user's state, the site's rules
// and the user's session limits, then creates the session and sets its cookie. Stateless apart
// from its settings; runs on many workers at once.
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

    // For the request's site. Afterwards the request carries a session and a user, or the response
    // a status other than 200 (with its challenge or redirect).
    void authenticate(HttpServerRequest& request, HttpServerResponse& response);
    bool logOn(HttpServerRequest& request, HttpServerResponse& response, const User& user);
    bool logOnAnonymous(HttpServerRequest& request, HttpServerResponse& response);

    // Whether the user may open one more session from `remoteAddress`.
    bool checkSessionLimits(const User& user, const std::string& remoteAddress) const;

    // `target` when it is a path on this server ("/" first, but not "//" or "/\", and no control
    // characters), else "":
    // anything else would send the browser to another site after log-on.
    static std::string localTarget(const std::string& target);

private:
    void basic(HttpServerRequest& request, HttpServerResponse& response);
    void form(HttpServerRequest& request, HttpServerResponse& response);

    HttpSessionManager& sessions_;
    bool secure_ = false;  // set before the server starts serving
};
