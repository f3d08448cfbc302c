#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "security/Account.h"

class Group;

// One account that can log on. Besides its stored fields it answers the effective role and limit
// questions, which combine its own settings with those of its enabled groups (looked up through
// its manager, so copies answer them too).
class User : public Account {
public:
    // The lowercase hexadecimal MD5 digest; the clear password is never kept.
    const std::string& password() const { return password_; }
    int32_t logins() const { return logins_; }
    const std::string& lastKnownIp() const { return lastKnownIp_; }
    int64_t lastLoginTime() const { return lastLoginTime_; }  // seconds since 1970 UTC
    // Guids of the groups the user belongs to, kept consistent with the groups' members by the
    // manager.
    const std::vector<Guid>& memberOf() const { return memberOf_; }

    // Stores the digest of `clearText`.
    void setPassword(const std::string& clearText);
    bool checkPassword(const std::string& candidate) const;
    void setLogins(int32_t logins);
    void setLastKnownIp(const std::string& address);
    void setLastLoginTime(int64_t time);
    void setMemberOf(const std::vector<Guid>& groups);

    bool isMemberOf(const Guid& group) const;
    void joinGroup(const Guid& group);
    // Removes every equal entry; marks memberOf only when one was removed.
    void leaveGroup(const Guid& group);

    // Effective roles: the user's own flag or that of any enabled group. The user's own disabled
    // flag is not consulted.
    bool isRoleAdmin() const;
    bool isRoleBrowser() const;
    bool isRoleBypassLimits() const;
    // The user's own limit when enabled, else the largest enabled limit of its enabled groups;
    // -1 for unlimited.
    int32_t getMaxBandwidth() const;  // kilobytes per second
    int32_t getMaxSessions() const;
    int32_t getMaxSessionsPerIp() const;
    int32_t getMaxBitRate() const;  // kbit/s
    // The quota that applies (the user's own, else the enabled group's with the longest period);
    // false when none does. `period` is a DownloadPeriod code.
    bool getDownloadQuota(int64_t& limit, int32_t& period) const;
    // Whether a transfer of `bytes` more stays under the quota of its period (own or group).
    bool checkDownloadQuota(int64_t bytes) const;
    // The user's own option, else that of the first enabled group (in memberOf order) that has it.
    bool getRoleOption(const std::string& name, std::string& value) const;
    // Own and enabled groups' option names, each once, in name order.
    std::vector<std::string> getRoleOptionNames() const;

    // The enabled groups the user's memberOf names, in memberOf order.
    std::vector<Group> contributingGroups() const;

private:
    friend class UserManager;

    std::string password_;
    int32_t logins_ = 0;
    std::string lastKnownIp_;
    int64_t lastLoginTime_ = 0;
    std::vector<Guid> memberOf_;
};
