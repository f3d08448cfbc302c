/*
 * Implements a user's own stored fields and the effective role, limit, quota and option queries,
 * which merge the user's settings with those of the enabled groups it names. Each query calls
 * contributingGroups. That method looks each memberOf guid up through the user's manager and
 * collects copies of the groups found, so a user with no manager sees only its own settings.
 * Setters record the changed field with mark, and the manager's update reads these marks.
 */
#include "security/User.h"

#include <algorithm>
#include <set>

#include "security/DownloadAccounting.h"
#include "security/Group.h"
#include "security/UserManager.h"

namespace {
// The effective value of one limit: the user's own when enabled, else the largest enabled one of
// the groups, else -1 (unlimited).
template <typename Value, typename Enabled>
int32_t effectiveLimit(const User& user, const std::vector<Group>& groups, Value value, Enabled enabled) {
    // Example: the user's own limit is disabled, and its enabled groups hold 100 and 500 while a
    // disabled-limit group holds 900, giving 500. With no enabled limit anywhere the result is -1.
    // An enabled own value wins even when it is smaller than a group's.
    if ((user.*enabled)()) return (user.*value)();
    int32_t limit = -1;
    for (const Group& group : groups)
        if ((group.*enabled)()) limit = std::max(limit, (group.*value)());
    return limit;
}
}  // namespace

void User::setPassword(const std::string& clearText) {
    // checkPassword hashes the candidate the same way and compares the two digests.
    password_ = md5Hex(clearText);
    mark(AccountField::kPassword);
}

bool User::checkPassword(const std::string& candidate) const { return md5Hex(candidate) == password_; }

void User::setLogins(int32_t logins) {
    logins_ = logins;
    mark(AccountField::kLogins);
}

void User::setLastKnownIp(const std::string& address) {
    lastKnownIp_ = address;
    mark(AccountField::kLastKnownIp);
}

void User::setLastLoginTime(int64_t time) {
    lastLoginTime_ = time;
    mark(AccountField::kLastLoginTime);
}

void User::setMemberOf(const std::vector<Guid>& groups) {
    memberOf_ = groups;
    mark(AccountField::kMemberOf);
}

bool User::isMemberOf(const Guid& group) const {
    return std::find(memberOf_.begin(), memberOf_.end(), group) != memberOf_.end();
}

void User::joinGroup(const Guid& group) {
    // Appends without a duplicate check; callers test isMemberOf first to avoid one.
    memberOf_.push_back(group);
    mark(AccountField::kMemberOf);
}

void User::leaveGroup(const Guid& group) {
    const auto end = std::remove(memberOf_.begin(), memberOf_.end(), group);
    if (end == memberOf_.end()) return;
    memberOf_.erase(end, memberOf_.end());
    mark(AccountField::kMemberOf);
}

std::vector<Group> User::contributingGroups() const {
    std::vector<Group> groups;
    UserManager* users = manager();
    if (!users) return groups;
    for (const Guid& guid : memberOf_) {
        Group group;
        // Groups that the manager does not find, or that are disabled, are skipped without notice.
        if (users->findGroupByGuid(guid, &group) && !group.disabled()) groups.push_back(group);
    }
    return groups;
}

bool User::isRoleAdmin() const {
    if (admin()) return true;
    for (const Group& group : contributingGroups())
        if (group.admin()) return true;
    return false;
}

bool User::isRoleBrowser() const {
    if (browser()) return true;
    for (const Group& group : contributingGroups())
        if (group.browser()) return true;
    return false;
}

bool User::isRoleBypassLimits() const {
    if (bypassLimits()) return true;
    for (const Group& group : contributingGroups())
        if (group.bypassLimits()) return true;
    return false;
}

int32_t User::getMaxBandwidth() const {
    return effectiveLimit(*this, contributingGroups(), &Account::maxBandwidth, &Account::maxBandwidthEnabled);
}

int32_t User::getMaxBitRate() const {
    return effectiveLimit(*this, contributingGroups(), &Account::maxBitRate, &Account::maxBitRateEnabled);
}

int32_t User::getMaxSessions() const {
    return effectiveLimit(*this, contributingGroups(), &Account::maxSessions, &Account::maxSessionsEnabled);
}

int32_t User::getMaxSessionsPerIp() const {
    return effectiveLimit(*this, contributingGroups(), &Account::maxSessionsPerIp,
                          &Account::maxSessionsPerIpEnabled);
}

bool User::getDownloadQuota(int64_t& limit, int32_t& period) const {
    limit = 0;
    period = 0;
    // When the user's own quota is enabled, the groups are not consulted. If that quota's period
    // lies outside Day to Month, the result is false.
    if (maxDownloadEnabled()) {
        limit = maxDownloadBytes();
        period = maxDownloadPeriod();
    } else {
        // The group with the longest period sets the quota; the first one wins a tie.
        for (const Group& group : contributingGroups()) {
            // period starts at 0, so any enabled group with a positive period can set the quota.
            if (group.maxDownloadEnabled() && group.maxDownloadPeriod() > period) {
                limit = group.maxDownloadBytes();
                period = group.maxDownloadPeriod();
            }
        }
    }
    return period >= DownloadPeriod::Day && period <= DownloadPeriod::Month;
}

bool User::checkDownloadQuota(int64_t bytes) const {
    // A zero-byte transfer always passes, without looking up any quota.
    if (bytes == 0) return true;

    int64_t limit = 0;
    int32_t period = 0;
    if (!getDownloadQuota(limit, period)) return true;

    DownloadTotals totals;
    // With no accounting installed the totals stay zero, so only a single transfer that by itself
    // reaches the limit is refused.
    if (DownloadAccounting* accounting = DownloadAccounting::installed()) totals = accounting->getTotals(*this);
    // Example: limit 1000 with 900 used this period. 100 more sums to 1000, which is not below
    // 1000, so it is refused; 99 more is allowed. The sum is taken in unsigned 64-bit arithmetic.
    int64_t used;
    switch (period) {
        case DownloadPeriod::Day: used = totals.todayBytes; break;
        case DownloadPeriod::Week: used = totals.weekBytes; break;
        case DownloadPeriod::Month: used = totals.monthBytes; break;
        default: return true;
    }
    // Reaching the limit exactly is refused.
    return static_cast<uint64_t>(used) + static_cast<uint64_t>(bytes) < static_cast<uint64_t>(limit);
}

bool User::getRoleOption(const std::string& name, std::string& value) const {
    // The user's own option is looked up first, so it shadows any group value of the same name.
    if (getOption(name, value)) return true;
    for (const Group& group : contributingGroups())
        if (group.getOption(name, value)) return true;
    return false;
}

std::vector<std::string> User::getRoleOptionNames() const {
    // A std::set drops repeated names and yields them sorted.
    std::set<std::string> names;
    for (const Group& group : contributingGroups())
        for (const auto& option : group.options()) names.insert(option.first);
    for (const auto& option : options()) names.insert(option.first);
    return std::vector<std::string>(names.begin(), names.end());
}
