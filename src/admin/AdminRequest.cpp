/*
 * Wraps one HTTP request for the administration areas: parameter readers, the caller's user and
 * session, the refusal gate, the change log line, and the success and failure answer builders.
 * administration::answer builds an AdminRequest and sends it to the area function named by `area`.
 * It then sets that answer's status on the response as uncached JSON and returns the body.
 */
#include "admin/AdminRequest.h"

#include "admin/Administration.h"
#include "admin/Json.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "http/Session.h"
#include "security/User.h"

namespace {
constexpr const char* kCategory = "Administration";
}

AdminAnswer success(const std::string& body) { return AdminAnswer{200, body}; }

AdminAnswer failure(int status, const std::string& code, const std::string& message) {
    return AdminAnswer{status, JsonObject().text("error", code).text("message", message).str()};
}

AdminRequest::AdminRequest(HttpServerRequest& request, HttpServerResponse& response)
    : request(request), response(response), address_(request.getRemoteAddress()) {}

bool AdminRequest::has(const char* name) const {
    std::string value;
    return request.getParameter(name, value);
}

std::string AdminRequest::text(const char* name) const {
    std::string value;
    request.getParameter(name, value);
    return value;
}

bool AdminRequest::flag(const char* name) const {
    const std::string value = text(name);
    return value == "true" || value == "1" || value == "on";
}

// An empty or absent value gives `fallback`. A lone "-", anything over 18 characters, or any other
// non-digit gives nullopt. The 18-character limit keeps values inside int64 range before
// parseInt64 sees them. The sign counts toward it, so negatives get 17 digits. "-12" gives -12,
// while "+5" and "1e3" give nullopt.
std::optional<int64_t> AdminRequest::integer(const char* name, int64_t fallback) const {
    const std::string value = text(name);
    if (value.empty()) return fallback;
    size_t start = value[0] == '-' ? 1 : 0;
    if (start == value.size() || value.size() > 18) return std::nullopt;
    for (size_t i = start; i < value.size(); ++i) {
        if (value[i] < '0' || value[i] > '9') return std::nullopt;
    }
    return parseInt64(value);
}

bool AdminRequest::isPost() const { return request.getMethod() == "POST"; }

const std::shared_ptr<User>& AdminRequest::user() const { return request.getUser(); }

const std::shared_ptr<Session>& AdminRequest::session() const { return request.getSession(); }

// "set-up" names the caller in log lines when the request carries no user.
std::string AdminRequest::who() const { return user() ? user()->name() : std::string("set-up"); }

// Checks in order: logged on (401), administrator unless anyUser (403), then for changes POST
// (405) and a non-empty token equal to the session's (403). Without a session the expected token
// is empty, so any change is refused.
std::optional<AdminAnswer> AdminRequest::refuse(bool change, bool anyUser) const {
    if (!user()) return failure(401, "logged-out", "Log on first.");
    if (!anyUser && !user()->isRoleAdmin()) return failure(403, "forbidden", "Only administrators may do this.");
    if (change) {
        if (!isPost()) return failure(405, "method-not-allowed", "This address takes POST requests only.");
        const std::string token = text("token");
        const std::string expected = session() ? session()->getToken() : std::string();
        if (token.empty() || expected.empty() || token != expected)
            return failure(403, "bad-token", "The page is out of date; reload it and try again.");
    }
    return std::nullopt;
}

void AdminRequest::logChange(const std::string& what) const {
    LOG_INFO(kCategory, "%s %s (from %s)", who().c_str(), what.c_str(), address_.c_str());
}

namespace administration {

std::string answer(const std::string& area, HttpServerRequest& request, HttpServerResponse& response) {
    AdminRequest admin(request, response);
    AdminAnswer result;
    if (area == "setup") {
        result = setupArea(admin);
    } else if (area == "users") {
        result = usersArea(admin);
    } else if (area == "shares") {
        result = sharesArea(admin);
    } else if (area == "sites") {
        result = sitesArea(admin);
    } else if (area == "folders") {
        result = foldersArea(admin);
    } else if (area == "settings") {
        result = settingsArea(admin);
    } else if (area == "log") {
        result = logArea(admin);
    } else if (area == "statistics") {
        result = statisticsArea(admin);
    } else if (area == "account") {
        result = accountArea(admin);
    } else {
        result = failure(404, "not-found", "There is no such page.");
    }
    // The area's status goes onto the response, and no-store keeps the answers out of caches.
    response.setStatus(result.status);
    response.setContentType("application/json;charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    return result.body;
}

}  // namespace administration
