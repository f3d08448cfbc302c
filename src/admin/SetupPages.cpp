// The first start: the set-up page asks for the state and creates the administrator; the rest of
// the set-up (the first folder, its indexing) happens logged on, on the administration pages.
#include <mutex>

#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "admin/SetupGate.h"
#include "core/LogManager.h"
#include "security/UserManager.h"

namespace {

// The refusal message below states the same minimum as fixed text.
constexpr size_t kMinPassword = 8;

// Serializes account creation. With the second isOpen check under this lock, only one of two
// simultaneous create requests adds an administrator; the other gets 404.
std::mutex& creationMutex() {
    static std::mutex mutex;
    return mutex;
}

// Accepts 1 to 64 bytes with no control characters (below 0x20, or 0x7f) and not all spaces.
// Length counts bytes, so multibyte characters use more than one.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    }
    return name.find_first_not_of(' ') != std::string::npos;
}

AdminAnswer refusal(SetupGate::Access access) {
    switch (access) {
        case SetupGate::Access::kCodeNeeded:
            return failure(403, "code-needed", "From another machine, enter the set-up code that the server printed at start.");
        case SetupGate::Access::kWrongCode:
            return failure(403, "wrong-code", "The set-up code is wrong.");
        // This covers kLocked; setupArea never passes kAllowed here.
        default:
            return failure(403, "locked", "Too many wrong codes: set up from the server's own machine, or restart it.");
    }
}

}  // namespace

AdminAnswer setupArea(AdminRequest& request) {
    SetupGate& gate = SetupGate::instance();
    // While set-up is closed the page answers as if it did not exist.
    if (!gate.isOpen()) return failure(404, "not-found", "There is no such page.");
    const bool local = SetupGate::isLoopback(request.address());
    if (!request.isPost()) {
        // A GET gives the form token. A code is asked for only when the request is not from a
        // loopback address.
        return success(JsonObject().boolean("open", true).boolean("codeNeeded", !local).text("token", gate.token()).str());
    }
    // An empty token is refused first, because token() returns an empty text once the gate is
    // closed.
    if (request.text("token").empty() || request.text("token") != gate.token())
        return failure(403, "bad-token", "The page is out of date; reload it and try again.");
    // The code is checked before the action and the fields, so a wrong code counts even when the
    // rest of the request is invalid.
    const SetupGate::Access access = gate.check(request.address(), request.text("code"));
    if (access != SetupGate::Access::kAllowed) return refusal(access);
    if (request.text("action") != "create") return failure(400, "bad-request", "Unknown action.");

    const std::string name = request.text("name");
    const std::string password = request.text("password");
    if (!validName(name)) return failure(400, "bad-name", "Enter a user name (at most 64 characters).");
    if (password.size() < kMinPassword)
        return failure(400, "weak-password", "The password needs at least 8 characters.");

    std::lock_guard<std::mutex> lock(creationMutex());
    if (!gate.isOpen()) return failure(404, "not-found", "There is no such page.");
    UserManager* users = UserManager::instance();
    User user;
    user.setName(name);
    user.setPassword(password);
    user.setAdmin(true);
    if (!users->addUser(user)) return failure(500, "not-saved", "The account could not be created.");
    // The gate closes as soon as the account is added, even if writing the users file then fails.
    gate.close();
    const bool saved = users->save() == 0;
    request.logChange("created the administrator '" + name + "'");
    if (!saved) return failure(500, "not-saved", "The account was created but could not be written to its file.");
    return success();
}
