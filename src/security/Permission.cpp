/*
 * Parses and matches dotted four-group address patterns, evaluates lists of allow and deny rules
 * for a user at a remote address, and converts rule lists to and from XML. checkPermission filters
 * each rule by user, by group (looked up through a UserManager) and by address, and one applicable
 * refusal overrides any grants; readPermissions drops rules that name accounts no longer found.
 */
#include "security/Permission.h"

#include "config/XmlFile.h"
#include "security/Group.h"
#include "security/User.h"
#include "security/UserManager.h"

namespace {
constexpr int kMaxGroupDigits = 3;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits dotted text into exactly four non-empty groups of at most three characters, each a digit
// (or "*" when allowed).
bool splitGroups(const std::string& text, bool allowWildcard, std::string (&groups)[4]) {
    // index counts the dots seen; a dot closes the current group, which must be non-empty, and a
    // fourth dot fails at once. Examples: "10..0.1" fails on the empty group, "1.2.3.4.5" on its
    // fourth dot, "1234.0.0.1" on its fourth digit.
    size_t index = 0;
    for (char c : text) {
        if (c == '.') {
            if (groups[index].empty() || ++index == 4) return false;
        } else if (isDigit(c) || (allowWildcard && c == '*')) {
            if (groups[index].size() == kMaxGroupDigits) return false;
            groups[index].push_back(c);
        } else {
            return false;
        }
    }
    // Needs exactly three dots and a non-empty last group, so "1.2.3." and "1.2.3" both fail.
    return index == 3 && !groups[3].empty();
}

// Whether the digits from `digit` on match the pattern from `symbol` on, each "*" taking one to
// three digits.
bool matchGroup(const std::string& digits, size_t digit, const std::string& pattern, size_t symbol) {
    // Backtracks recursively: a literal must equal the next digit, and a "*" tries taking one,
    // two, then three digits. Example: pattern "1*" against "123": "1" matches; "*" taking one
    // digit leaves "3" unmatched, but taking two ends both strings, so the result is true. Against
    // "1" it fails, because "*" needs at least one digit.
    if (symbol == pattern.size()) return digit == digits.size();
    if (pattern[symbol] != '*')
        return digit < digits.size() && digits[digit] == pattern[symbol] &&
               matchGroup(digits, digit + 1, pattern, symbol + 1);
    for (size_t taken = 1; taken <= kMaxGroupDigits && digit + taken <= digits.size(); ++taken)
        if (matchGroup(digits, digit + taken, pattern, symbol + 1)) return true;
    return false;
}

}  // namespace

bool isValidIpAddress(const std::string& text, bool allowWildcard) {
    std::string groups[4];
    return splitGroups(text, allowWildcard, groups);
}

bool matchAddress(const std::string& address, const std::string& pattern) {
    std::string addressGroups[4];
    std::string patternGroups[4];
    // The address is split without wildcards, so an address containing "*" never matches any
    // pattern.
    if (!splitGroups(address, false, addressGroups) || !splitGroups(pattern, true, patternGroups)) return false;
    for (int i = 0; i < 4; ++i)
        if (!matchGroup(addressGroups[i], 0, patternGroups[i], 0)) return false;
    return true;
}

bool checkPermission(const PermissionList& permissions, const User& user, const std::string& remoteAddress) {
    if (user.disabled()) return false;
    UserManager* users = user.manager() ? user.manager() : UserManager::instance();

    // Example: rules [allow Everyone, deny group G]. A member of an enabled G is refused and
    // anyone else is granted. With an empty list nothing applies, so the result is false.
    bool granted = false;
    for (const Permission& rule : permissions) {
        if (!rule.userGuid.empty() && rule.userGuid != user.guid()) continue;
        if (!rule.groupGuid.empty()) {
            Group group;
            if (!users || !users->findGroupByGuid(rule.groupGuid, &group) || group.disabled() ||
                !user.isMemberOf(group.guid()))
                continue;
        }
        if (!rule.remoteAddress.empty() && !matchAddress(remoteAddress, rule.remoteAddress)) continue;
        // One applicable refusing rule decides, wherever it stands.
        if (!rule.allowed) return false;
        granted = true;
    }
    return granted;
}

PermissionList readPermissions(const XmlElement& permissions, UserManager* users) {
    PermissionList list;
    for (const XmlElement& element : permissions.children("permission")) {
        Permission rule;
        rule.userGuid = element.childText("userGuid");
        rule.groupGuid = element.childText("groupGuid");
        rule.remoteAddress = element.childText("remoteAddress");
        rule.allowed = isTrueText(element.childText("allowed"));
        if (!rule.userGuid.empty() && (!users || !users->findUserByGuid(rule.userGuid))) continue;
        if (!rule.groupGuid.empty() && (!users || !users->findGroupByGuid(rule.groupGuid))) continue;
        list.push_back(rule);
    }
    return list;
}

PermissionList readPermissions(const XmlElement& permissions) {
    return readPermissions(permissions, UserManager::instance());
}

XmlElement writePermissions(const PermissionList& permissions) {
    XmlElement element("permissions");
    for (const Permission& rule : permissions) {
        XmlElement permission("permission");
        permission.addTextChild("userGuid", rule.userGuid);
        permission.addTextChild("groupGuid", rule.groupGuid);
        permission.addTextChild("remoteAddress", rule.remoteAddress);
        permission.addTextChild("allowed", toBoolText(rule.allowed));
        element.addChild(permission);
    }
    return element;
}
