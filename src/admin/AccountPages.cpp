// One's own account, for every logged-on user: a new password (the old one required) and ending
// one's own sessions.
#include "admin/AdminRequest.h"
#include "http/HttpServer.h"
#include "http/HttpSessionManager.h"
#include "http/Session.h"
#include "security/UserManager.h"

namespace {

constexpr size_t kMinPassword = 8;

AdminAnswer changePassword(AdminRequest& request) {
    User user;
    if (!UserManager::instance()->findUserByGuid(request.user()->guid(), &user))
        return failure(404, "not-found", "Your account no longer exists.");
    if (!user.checkPassword(request.text("old")))
        return failure(403, "wrong-password", "The current password is wrong.");
    const std::string password = request.text("password");
    if (password.size() < kMinPassword) return failure(400, "weak-password", "The new password needs at least 8 characters.");
    user.setPassword(password);
    if (UserManager::instance()->updateUserAt(user, 0) != UserManager::Update::kDone)
        return failure(404, "not-found", "Your account no longer exists.");
    request.logChange("changed their own password");
    if (UserManager::instance()->save() != 0)
        return failure(500, "not-saved", "The password is changed but could not be written to its file.");
    return success();
}

AdminAnswer endSession(AdminRequest& request) {
    const std::optional<int64_t> id = request.integer("id", -1);
    if (!id) return failure(400, "bad-request", "The parameter \"id\" must be a whole number.");
    HttpSessionManager& sessions = HttpServer::instance()->getSessionManager();
    for (const std::shared_ptr<Session>& session : sessions.getSessions()) {
        // Only one's own: another user's session is as unknown as one that does not exist.
        if (session->getDbId() != *id || session->getUserGuid() != request.user()->guid()) continue;
        sessions.logout(session);
        request.logChange("ended their own session from " + session->getRemoteAddress());
        return success();
    }
    return failure(404, "not-found", "There is no such session.");
}

}  // namespace

AdminAnswer accountArea(AdminRequest& request) {
    if (auto refused = request.refuse(true, true)) return *refused;
    const std::string action = request.text("action");
    if (action == "password") return changePassword(request);
    if (action == "endSession") return endSession(request);
    return failure(400, "bad-request", "Unknown action.");
}
