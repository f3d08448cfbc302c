#pragma once

#include <string>

#include "security/Permission.h"

// Access rules as the pages see them: JSON objects out, and one text in, rules separated by ";",
// each "allow" or "deny", the user's guid, the group's guid and the address pattern, separated by
// "," (empty for everyone, any group, any address).
std::string rulesJson(const PermissionList& rules);
// False when a rule is malformed or names a user or group that does not exist.
bool parseRules(const std::string& text, PermissionList& rules);
bool sameRules(const PermissionList& a, const PermissionList& b);
