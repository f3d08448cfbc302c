/*
 * Converts share access rules between a PermissionList and the two forms the pages use. rulesJson
 * writes each rule as a JSON object and adds the user and group names found through UserManager.
 * parseRules reads the ';'- and ','-separated text back, checking that each named user and group
 * exists and each address passes isValidIpAddress. sameRules compares two lists in order, so
 * callers can tell whether an edit changed anything. rulesJson and parseRules call
 * UserManager::instance() and use it directly, so the user manager must exist.
 */
#include "admin/Rules.h"

#include <vector>

#include "admin/Json.h"
#include "security/UserManager.h"

namespace {

// Empty pieces are kept: "a;;b" gives "a", "" and "b", a trailing separator gives a trailing "",
// and an empty text gives one "".
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

std::string rulesJson(const PermissionList& rules) {
    UserManager* users = UserManager::instance();
    std::vector<std::string> items;
    for (const Permission& rule : rules) {
        User user;
        Group group;
        // Names are looked up only for non-empty guids. A guid that matches no account is still
        // sent, with an empty name.
        const bool hasUser = !rule.userGuid.empty() && users->findUserByGuid(rule.userGuid, &user);
        const bool hasGroup = !rule.groupGuid.empty() && users->findGroupByGuid(rule.groupGuid, &group);
        items.push_back(JsonObject()
                            .boolean("allowed", rule.allowed)
                            .text("user", rule.userGuid)
                            .text("userName", hasUser ? user.name() : "")
                            .text("group", rule.groupGuid)
                            .text("groupName", hasGroup ? group.name() : "")
                            .text("address", rule.remoteAddress)
                            .str());
    }
    return jsonArray(items);
}

// The list is cleared first, so after a false return it may hold the rules parsed before the bad
// one. Callers must not use it in that case.
bool parseRules(const std::string& text, PermissionList& rules) {
    rules.clear();
    if (text.empty()) return true;
    UserManager* users = UserManager::instance();
    for (const std::string& item : split(text, ';')) {
        // Empty items are skipped, so a trailing ';' or ";;" is accepted.
        if (item.empty()) continue;
        const std::vector<std::string> fields = split(item, ',');
        // Each rule needs exactly four fields, so a comma inside a field makes the whole text
        // invalid.
        if (fields.size() != 4 || (fields[0] != "allow" && fields[0] != "deny")) return false;
        Permission rule{fields[1], fields[2], fields[3], fields[0] == "allow"};
        if (!rule.userGuid.empty() && !users->findUserByGuid(rule.userGuid)) return false;
        if (!rule.groupGuid.empty() && !users->findGroupByGuid(rule.groupGuid)) return false;
        if (!rule.remoteAddress.empty() && !isValidIpAddress(rule.remoteAddress, true)) return false;
        rules.push_back(rule);
    }
    return true;
}

// Order counts: the same rules in another order are reported as different.
bool sameRules(const PermissionList& a, const PermissionList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].userGuid != b[i].userGuid || a[i].groupGuid != b[i].groupGuid ||
            a[i].remoteAddress != b[i].remoteAddress || a[i].allowed != b[i].allowed)
            return false;
    }
    return true;
}
