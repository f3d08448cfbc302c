// One's own account, for every logged-on user: a new password (the old one required), ending
// one's own sessions, and the app passwords and API keys of one's apps.
#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "http/HttpServer.h"
#include "http/HttpSessionManager.h"
#include "http/Session.h"
#include "security/ClientSecrets.h"
#include "security/UserManager.h"

namespace {

// Compared against size(), so the minimum is counted in bytes.
constexpr size_t kMinPassword = 8;

// Looks the caller up again by guid so that a deleted account answers 404, and requires the old
// password before setting the new one. The change is logged before the save, so a failed save
// still leaves the log line. The 500 answer then says the password is changed but not written.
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

// Searches all sessions for one whose database id and owner guid both match, and logs the ended
// session's remote address. An absent id becomes -1.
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

// Compared against size(), so the limit is counted in bytes.
constexpr size_t kMaxSecretName = 64;

// Every kind other than kApiKey is named "appPassword". These are the two strings makeSecret
// accepts.
const char* kindName(ClientSecrets::Kind kind) {
    return kind == ClientSecrets::Kind::kApiKey ? "apiKey" : "appPassword";
}

// Holds only the entry's metadata and never the secret value itself.
std::string secretJson(const ClientSecrets::Entry& entry) {
    return JsonObject()
        .number("id", entry.id)
        .text("kind", kindName(entry.kind))
        .text("name", entry.name)
        .number("created", entry.created)
        .number("lastUsed", entry.lastUsed)
        .str();
}

AdminAnswer listSecrets(AdminRequest& request) {
    std::vector<std::string> items;
    // Lists only the calling user's entries.
    for (const ClientSecrets::Entry& entry : ClientSecrets::instance()->list(*request.user())) items.push_back(secretJson(entry));
    return success(JsonObject().raw("secrets", jsonArray(items)).str());
}

AdminAnswer makeSecret(AdminRequest& request) {
    const std::string kindText = request.text("kind");
    if (kindText != "appPassword" && kindText != "apiKey")
        return failure(400, "bad-request", "The kind is \"appPassword\" or \"apiKey\".");
    const std::string name = request.text("name");
    // Rejecting CR, LF and tab keeps the name, which logChange writes out, on one log line.
    if (name.empty() || name.size() > kMaxSecretName || name.find_first_of("\r\n\t") != std::string::npos)
        return failure(400, "bad-name", "Name it after the device or program, in at most 64 characters.");
    const ClientSecrets::Kind kind = kindText == "apiKey" ? ClientSecrets::Kind::kApiKey : ClientSecrets::Kind::kAppPassword;
    std::string secret;
    ClientSecrets::Entry entry;
    if (!ClientSecrets::instance()->create(*request.user(), kind, name, secret, entry))
        return failure(500, "not-saved", "It could not be made; the server's log says why.");
    request.logChange(std::string("made the ") + (kind == ClientSecrets::Kind::kApiKey ? "API key" : "app password") +
                      " \"" + name + "\"");
    // The only time the secret is shown.
    return success(JsonObject().raw("secret", secretJson(entry)).text("value", secret).str());
}

// The name is looked up first, only for the log line. When the id is not among the caller's
// entries, the name stays empty and revoke's answer decides the reply.
AdminAnswer revokeSecret(AdminRequest& request) {
    const std::optional<int64_t> id = request.integer("id", -1);
    if (!id) return failure(400, "bad-request", "The parameter \"id\" must be a whole number.");
    std::string name;
    for (const ClientSecrets::Entry& entry : ClientSecrets::instance()->list(*request.user()))
        if (entry.id == *id) name = entry.name;
    // Another user's secret is as unknown as one that does not exist.
    if (!ClientSecrets::instance()->revoke(*request.user(), *id))
        return failure(404, "not-found", "There is no such app password or key.");
    request.logChange("revoked the app password or key \"" + name + "\"");
    return success();
}

}  // namespace

// Listing needs only a logged-on user: any method, no token. Every other action, unknown ones
// included, must first pass the change gate. So a GET with an unknown action gets 405 rather than
// 400.
AdminAnswer accountArea(AdminRequest& request) {
    const std::string action = request.text("action");
    if (action == "appSecrets") {
        if (auto refused = request.refuse(false, true)) return *refused;
        return listSecrets(request);
    }
    if (auto refused = request.refuse(true, true)) return *refused;
    if (action == "makeAppSecret") return makeSecret(request);
    if (action == "revokeAppSecret") return revokeSecret(request);
    if (action == "password") return changePassword(request);
    if (action == "endSession") return endSession(request);
    return failure(400, "bad-request", "Unknown action.");
}
