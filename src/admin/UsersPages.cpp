// Users and groups: the list with download statistics, adding, editing and deleting, as the
// window's Users tab does. Edits carry the revision they were made on; a stale one is refused.
#include <algorithm>
#include <vector>

#include "admin/AdminRequest.h"
#include "admin/Json.h"
#include "core/Utilities.h"
#include "http/HttpServer.h"
#include "http/HttpSessionManager.h"
#include "http/Session.h"
#include "media/StatisticsManager.h"
#include "security/UserManager.h"

namespace {

// 2^20 bytes: quota megabytes from a request are multiplied by this and stored bytes are divided
// by it for display, so a byte quota that is not whole megabytes shows truncated.
constexpr int64_t kMegabyte = 1 << 20;

// Any other code gives an empty string, so an unexpected stored period appears in the JSON as "".
const char* periodName(int32_t period) {
    switch (period) {
        case DownloadPeriod::Day: return "day";
        case DownloadPeriod::Week: return "week";
        case DownloadPeriod::Month: return "month";
        default: return "";
    }
}

// Any other name gives 0, which applyFields refuses as a bad quota period.
int32_t periodCode(const std::string& name) {
    if (name == "day") return DownloadPeriod::Day;
    if (name == "week") return DownloadPeriod::Week;
    if (name == "month") return DownloadPeriod::Month;
    return 0;
}

// Takes an Account so users and groups list the same limit fields; the result is merged into each
// record by merge().
std::string limits(const Account& account) {
    return JsonObject()
        .boolean("disabled", account.disabled())
        .boolean("admin", account.admin())
        .boolean("browser", account.browser())
        .boolean("bypassLimits", account.bypassLimits())
        .raw("quota", JsonObject()
                          .boolean("enabled", account.maxDownloadEnabled())
                          .number("megabytes", account.maxDownloadBytes() / kMegabyte)
                          .text("period", periodName(account.maxDownloadPeriod()))
                          .str())
        .raw("bandwidth", JsonObject().boolean("enabled", account.maxBandwidthEnabled()).number("kbps", account.maxBandwidth()).str())
        .raw("bitRate", JsonObject().boolean("enabled", account.maxBitRateEnabled()).number("kbps", account.maxBitRate()).str())
        .raw("sessions", JsonObject().boolean("enabled", account.maxSessionsEnabled()).number("max", account.maxSessions()).str())
        .raw("sessionsPerAddress",
             JsonObject().boolean("enabled", account.maxSessionsPerIpEnabled()).number("max", account.maxSessionsPerIp()).str())
        .str();
}

// The shared fields go into one object; the record's own come first.
std::string merge(const std::string& own, const std::string& shared) {
    // Drops the closing brace of `own` and the opening brace of `shared`: {"a":1} and {"b":2}
    // become {"a":1,"b":2}. Both must be objects with at least one field; an empty `own` would
    // give "{," and broken JSON.
    return own.substr(0, own.size() - 1) + "," + shared.substr(1);
}

std::string userJson(const User& user) {
    std::vector<std::string> groups;
    // jsonString quotes each guid, so the array holds JSON strings rather than raw text.
    for (const Guid& guid : user.memberOf()) groups.push_back(jsonString(guid));
    StatisticsManager* statistics = StatisticsManager::instance();
    // With no statistics manager the download figures come from a default-constructed
    // DownloadTotals.
    const DownloadTotals totals = statistics ? statistics->getTotals(user) : DownloadTotals();
    auto period = [](int64_t files, int64_t bytes) { return JsonObject().number("files", files).number("bytes", bytes).str(); };
    const std::string own = JsonObject()
                                .text("id", user.guid())
                                .text("name", user.name())
                                .text("revision", std::to_string(user.revision()))
                                .raw("groups", jsonArray(groups))
                                .number("logins", user.logins())
                                .number("lastLogin", user.lastLoginTime())
                                .text("lastAddress", user.lastKnownIp())
                                .raw("downloads", JsonObject()
                                                      .raw("today", period(totals.todayFiles, totals.todayBytes))
                                                      .raw("week", period(totals.weekFiles, totals.weekBytes))
                                                      .raw("month", period(totals.monthFiles, totals.monthBytes))
                                                      .raw("total", period(totals.totalFiles, totals.totalBytes))
                                                      .str())
                                .str();
    return merge(own, limits(user));
}

std::string groupJson(const Group& group) {
    std::vector<std::string> members;
    for (const Guid& guid : group.members()) members.push_back(jsonString(guid));
    const std::string own = JsonObject()
                                .text("id", group.guid())
                                .text("name", group.name())
                                .text("revision", std::to_string(group.revision()))
                                .raw("members", jsonArray(members))
                                .str();
    return merge(own, limits(group));
}

// Refuses empty names, names over 64 bytes (size() counts bytes, so multibyte characters use more
// than one), names of spaces only, and control bytes below 0x20 or DEL; the unsigned cast lets
// bytes of 0x80 and up through.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.find_first_not_of(' ') == std::string::npos) return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A name no user and no group has yet (but `self`, when renaming).
bool nameTaken(const std::string& name, const Guid& self) {
    UserManager* users = UserManager::instance();
    User user;
    Group group;
    // Users and groups share one name space: a match of either kind counts unless its guid is
    // `self`.
    return (users->findUserByName(name, &user) && user.guid() != self) ||
           (users->findGroupByName(name, &group) && group.guid() != self);
}

// Applies the fields the request carries to `account`; the names of what changed go to `what`.
// An answer when a value is malformed.
std::optional<AdminAnswer> applyFields(const AdminRequest& request, Account& account, std::vector<std::string>& what) {
    // Name is only checked when the request carries it, so addUser and addGroup must demand it
    // beforehand; a refusal here or later may leave `account` partly changed, and each caller then
    // returns without storing it.
    if (request.has("name")) {
        const std::string name = request.text("name");
        if (!validName(name)) return failure(400, "bad-name", "Enter a name (at most 64 characters).");
        if (nameTaken(name, account.guid())) return failure(409, "name-taken", "A user or group of that name exists already.");
        if (name != account.name()) {
            account.setName(name);
            what.push_back("name");
        }
    }
    // Each boolean parameter is paired with a getter and setter member pointer so one loop handles
    // them all; the parameter name itself is what goes into `what`.
    struct Flag {
        const char* parameter;
        bool (Account::*get)() const;
        void (Account::*set)(bool);
    };
    const Flag flags[] = {
        {"disabled", &Account::disabled, &Account::setDisabled},
        {"admin", &Account::admin, &Account::setAdmin},
        {"browser", &Account::browser, &Account::setBrowser},
        {"bypassLimits", &Account::bypassLimits, &Account::setBypassLimits},
        {"quotaEnabled", &Account::maxDownloadEnabled, &Account::setMaxDownloadEnabled},
        {"bandwidthEnabled", &Account::maxBandwidthEnabled, &Account::setMaxBandwidthEnabled},
        {"bitRateEnabled", &Account::maxBitRateEnabled, &Account::setMaxBitRateEnabled},
        {"sessionsEnabled", &Account::maxSessionsEnabled, &Account::setMaxSessionsEnabled},
        {"sessionsPerAddressEnabled", &Account::maxSessionsPerIpEnabled, &Account::setMaxSessionsPerIpEnabled},
    };
    for (const Flag& flag : flags) {
        if (!request.has(flag.parameter)) continue;
        // Only flags the request carries are touched; an absent flag leaves the account's value as
        // it is, and an unchanged one adds nothing to `what`.
        const bool value = request.flag(flag.parameter);
        if (value != (account.*flag.get)()) {
            (account.*flag.set)(value);
            what.push_back(flag.parameter);
        }
    }
    struct Number {
        const char* parameter;
        int64_t max;
        int64_t scale;
    };
    // `max` is in the request's unit and `scale` converts to the stored one: 2^40 megabytes times
    // 2^20 is 2^60 bytes, within int64, and the other maxima fit the int32 setters after the cast.
    const Number numbers[] = {{"quotaMegabytes", int64_t(1) << 40, kMegabyte},
                              {"bandwidthKbps", 1 << 30, 1},
                              {"bitRateKbps", 100000, 1},
                              {"sessions", 10000, 1},
                              {"sessionsPerAddress", 10000, 1}};
    for (const Number& number : numbers) {
        if (!request.has(number.parameter)) continue;
        const std::optional<int64_t> value = request.integer(number.parameter, 0);
        // A missing, unparsable, negative or too-large value refuses the whole edit, including
        // fields already applied above.
        if (!value || *value < 0 || *value > number.max)
            return failure(400, "bad-request", std::string("The value of \"") + number.parameter + "\" is not a number in range.");
        const int64_t scaled = *value * number.scale;
        const std::string name = number.parameter;
        // The parameter name routes the scaled value to its setter; quotaMegabytes=5 becomes
        // 5242880 bytes and is stored only if it differs from maxDownloadBytes().
        if (name == "quotaMegabytes" && scaled != account.maxDownloadBytes()) {
            account.setMaxDownloadBytes(scaled);
            what.push_back("quota");
        } else if (name == "bandwidthKbps" && scaled != account.maxBandwidth()) {
            account.setMaxBandwidth(static_cast<int32_t>(scaled));
            what.push_back("bandwidth limit");
        } else if (name == "bitRateKbps" && scaled != account.maxBitRate()) {
            account.setMaxBitRate(static_cast<int32_t>(scaled));
            what.push_back("bit rate limit");
        } else if (name == "sessions" && scaled != account.maxSessions()) {
            account.setMaxSessions(static_cast<int32_t>(scaled));
            what.push_back("session limit");
        } else if (name == "sessionsPerAddress" && scaled != account.maxSessionsPerIp()) {
            account.setMaxSessionsPerIp(static_cast<int32_t>(scaled));
            what.push_back("session limit per address");
        }
    }
    if (request.has("quotaPeriod")) {
        const int32_t period = periodCode(request.text("quotaPeriod"));
        if (!period) return failure(400, "bad-request", "The quota period is day, week or month.");
        if (period != account.maxDownloadPeriod()) {
            account.setMaxDownloadPeriod(period);
            what.push_back("quota period");
        }
    }
    return std::nullopt;
}

std::optional<AdminAnswer> applyGroups(const AdminRequest& request, User& user, std::vector<std::string>& what) {
    // An absent "groups" leaves membership untouched; a present but empty one clears it.
    if (!request.has("groups")) return std::nullopt;
    std::vector<Guid> wanted;
    const std::string list = request.text("groups");
    size_t start = 0;
    // Comma-separated guids; using <= visits the text after the last comma, and empty items are
    // skipped, so "a,,b," gives a then b.
    while (start <= list.size()) {
        // find() returns npos when no comma follows; min() clamps it to the end of the text.
        const size_t end = std::min(list.find(',', start), list.size());
        const std::string guid = list.substr(start, end - start);
        if (!guid.empty()) {
            // A single unknown guid refuses the edit; duplicates are kept once, in the order first
            // seen.
            if (!UserManager::instance()->findGroupByGuid(guid)) return failure(400, "bad-request", "There is no such group.");
            if (std::find(wanted.begin(), wanted.end(), guid) == wanted.end()) wanted.push_back(guid);
        }
        // After the last item end equals size(), so start becomes size() + 1 and the loop stops.
        start = end + 1;
    }
    // The comparison follows order, so sending the same groups in another order counts as a
    // change.
    if (wanted != user.memberOf()) {
        user.setMemberOf(wanted);
        what.push_back("groups");
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

// A disabled or deleted account's sessions end at once: its next request meets the log-on page.
void endSessions(const Guid& userGuid) {
    HttpServer* server = HttpServer::instance();
    // Without a running server there are no sessions to end.
    if (!server) return;
    HttpSessionManager& sessions = server->getSessionManager();
    for (const std::shared_ptr<Session>& session : sessions.getSessions()) {
        if (session->getUserGuid() == userGuid) sessions.kick(session);
    }
}

AdminAnswer saved(const AdminRequest& request, const std::string& what, const std::string& body) {
    // The change is logged and already held by UserManager before the file is written; a failed
    // save is reported as 500 but not rolled back.
    request.logChange(what);
    if (UserManager::instance()->save() != 0)
        return failure(500, "not-saved", "The change is made but could not be written to its file.");
    return success(body);
}

// Any outcome other than kStale, such as the record vanishing between lookup and update, is
// answered as not found.
AdminAnswer staleOrMissing(UserManager::Update outcome) {
    if (outcome == UserManager::Update::kStale)
        return failure(409, "stale", "changed by someone else");
    return failure(404, "not-found", "There is no such record.");
}

std::optional<uint64_t> revisionOf(const AdminRequest& request) {
    const std::string text = request.text("revision");
    // Only plain digits, at most 20 characters, so signs, spaces and hex never reach stoull.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 20) return std::nullopt;
    return std::stoull(text);
}

AdminAnswer list() {
    UserManager* users = UserManager::instance();
    std::vector<std::string> userItems;
    std::vector<std::string> groupItems;
    for (const User& user : users->getUsers()) userItems.push_back(userJson(user));
    for (const Group& group : users->getGroups()) groupItems.push_back(groupJson(group));
    return success(JsonObject().raw("users", jsonArray(userItems)).raw("groups", jsonArray(groupItems)).str());
}

AdminAnswer addUser(AdminRequest& request) {
    User user;
    std::vector<std::string> what;
    // applyFields checks the name only when present, so a new user without one is refused here.
    if (!request.has("name")) return failure(400, "bad-name", "Enter a name (at most 64 characters).");
    if (auto refused = applyFields(request, user, what)) return *refused;
    if (auto refused = applyGroups(request, user, what)) return *refused;
    const std::string password = request.text("password");
    if (password.empty()) return failure(400, "bad-password", "Enter a password.");
    user.setPassword(password);
    if (!UserManager::instance()->addUser(user)) return failure(500, "not-saved", "The user could not be added.");
    return saved(request, "added the user '" + user.name() + "'", userJson(user));
}

AdminAnswer updateUser(AdminRequest& request) {
    // `user` is a copy; changes reach the store only through updateUserAt.
    User user;
    if (!UserManager::instance()->findUserByGuid(request.text("id"), &user))
        return failure(404, "not-found", "There is no such user.");
    const std::optional<uint64_t> revision = revisionOf(request);
    if (!revision) return failure(400, "bad-request", "The edit carries no revision.");
    // This first check answers early; updateUserAt is given the same revision, so an edit saved by
    // someone else after the lookup is still refused there as kStale.
    if (*revision != user.revision()) return failure(409, "stale", "changed by someone else");
    std::vector<std::string> what;
    if (auto refused = applyFields(request, user, what)) return *refused;
    if (auto refused = applyGroups(request, user, what)) return *refused;
    if (!request.text("password").empty()) {
        user.setPassword(request.text("password"));
        what.push_back("password");
    }
    const bool self = request.user() && request.user()->guid() == user.guid();
    // isChanged limits this to the fields this request altered: an administrator may edit their
    // own record but not disable it or drop their own admin role.
    if (self && ((user.isChanged(AccountField::kDisabled) && user.disabled()) ||
                 (user.isChanged(AccountField::kAdmin) && !user.admin())))
        return failure(409, "own-account", "You cannot disable your own account or take your own administrator role.");
    // Nothing changed: the record is answered as it stands, with no update, log entry or save.
    if (what.empty()) return success(userJson(user));
    const UserManager::Update outcome = UserManager::instance()->updateUserAt(user, *revision);
    if (outcome != UserManager::Update::kDone) return staleOrMissing(outcome);
    // Sessions are ended only after the update went through, and only when the stored result is
    // disabled.
    if (user.disabled()) endSessions(user.guid());
    User current;
    // Re-read so the answer carries the record as stored, including the revision the next edit
    // must send.
    UserManager::instance()->findUserByGuid(user.guid(), &current);
    return saved(request, "changed the user '" + current.name() + "' (" + joined(what) + ")", userJson(current));
}

AdminAnswer removeUser(AdminRequest& request) {
    User user;
    if (!UserManager::instance()->findUserByGuid(request.text("id"), &user))
        return failure(404, "not-found", "There is no such user.");
    // An administrator cannot delete the account behind their own request.
    if (request.user() && request.user()->guid() == user.guid())
        return failure(409, "own-account", "You cannot delete your own account.");
    if (!UserManager::instance()->removeUser(user)) return failure(404, "not-found", "There is no such user.");
    // The deleted user's open sessions end after removal, before the file is saved.
    endSessions(user.guid());
    return saved(request, "deleted the user '" + user.name() + "'", "{\"ok\":true}");
}

AdminAnswer addGroup(AdminRequest& request) {
    Group group;
    std::vector<std::string> what;
    if (!request.has("name")) return failure(400, "bad-name", "Enter a name (at most 64 characters).");
    if (auto refused = applyFields(request, group, what)) return *refused;
    // Groups take only the shared fields; membership is edited from the user's side through
    // applyGroups.
    if (!UserManager::instance()->addGroup(group)) return failure(500, "not-saved", "The group could not be added.");
    return saved(request, "added the group '" + group.name() + "'", groupJson(group));
}

AdminAnswer updateGroup(AdminRequest& request) {
    Group group;
    if (!UserManager::instance()->findGroupByGuid(request.text("id"), &group))
        return failure(404, "not-found", "There is no such group.");
    const std::optional<uint64_t> revision = revisionOf(request);
    if (!revision) return failure(400, "bad-request", "The edit carries no revision.");
    if (*revision != group.revision()) return failure(409, "stale", "changed by someone else");
    std::vector<std::string> what;
    if (auto refused = applyFields(request, group, what)) return *refused;
    // Same early answer as for users: no change means no update, log or save.
    if (what.empty()) return success(groupJson(group));
    const UserManager::Update outcome = UserManager::instance()->updateGroupAt(group, *revision);
    if (outcome != UserManager::Update::kDone) return staleOrMissing(outcome);
    Group current;
    UserManager::instance()->findGroupByGuid(group.guid(), &current);
    return saved(request, "changed the group '" + current.name() + "' (" + joined(what) + ")", groupJson(current));
}

AdminAnswer removeGroup(AdminRequest& request) {
    Group group;
    if (!UserManager::instance()->findGroupByGuid(request.text("id"), &group))
        return failure(404, "not-found", "There is no such group.");
    // No self check and no sessions are ended here; the removal goes straight to UserManager.
    if (!UserManager::instance()->removeGroup(group)) return failure(404, "not-found", "There is no such group.");
    return saved(request, "deleted the group '" + group.name() + "'", "{\"ok\":true}");
}

}  // namespace

AdminAnswer usersArea(AdminRequest& request) {
    const bool change = request.isPost();
    // refuse() is told whether the request changes anything; a GET only lists, so any POST is
    // treated as a change.
    if (auto refused = request.refuse(change)) return *refused;
    if (!change) return list();
    const std::string action = request.text("action");
    // Each POST names its action; anything not listed below is a 400.
    if (action == "add") return addUser(request);
    if (action == "update") return updateUser(request);
    if (action == "delete") return removeUser(request);
    if (action == "addGroup") return addGroup(request);
    if (action == "updateGroup") return updateGroup(request);
    if (action == "deleteGroup") return removeGroup(request);
    return failure(400, "bad-request", "Unknown action.");
}
