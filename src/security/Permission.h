#pragma once

#include <string>
#include <vector>

#include "core/Utilities.h"

class XmlElement;
class User;
class UserManager;

// One allow or deny rule of a site or a share. Empty guids concern every user ("Everyone"); an
// empty remoteAddress concerns every address ("Any"); a rule naming both a user and a group
// applies only when both hold.
struct Permission {
    Guid userGuid;
    Guid groupGuid;
    std::string remoteAddress;  // pattern of four groups of digits and "*"
    bool allowed = false;
};

// Kept in order for display and storage; the order does not change an evaluation.
using PermissionList = std::vector<Permission>;

// True when at least one rule applies to the user at `remoteAddress` and no applicable rule
// refuses. A disabled user is always refused. Group rules look the group up through the user's
// manager (else UserManager::instance()); a missing or disabled group makes the rule inapplicable.
bool checkPermission(const PermissionList& permissions, const User& user, const std::string& remoteAddress);

// Four dot-separated groups of one to three digits (no range check); with `allowWildcard`, "*"
// may stand among the digits of a group.
bool isValidIpAddress(const std::string& text, bool allowWildcard);

// Whether `address` (well-formed, no "*") matches `pattern`, where each "*" stands for one to three
// digits at its place in its group.
bool matchAddress(const std::string& address, const std::string& pattern);

// Reads the `permission` children of a `permissions` element, dropping rules whose user or group
// no longer exists in `users` (all rules naming one when `users` is null).
PermissionList readPermissions(const XmlElement& permissions, UserManager* users);
// The same against UserManager::instance().
PermissionList readPermissions(const XmlElement& permissions);
// A `permissions` element holding every rule, in order.
XmlElement writePermissions(const PermissionList& permissions);
