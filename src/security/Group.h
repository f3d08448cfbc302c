#pragma once

#include <string>
#include <vector>

#include "security/Account.h"

// A named bundle of roles and limits that users belong to. A disabled group contributes nothing to
// its members and makes permission rules naming it inapplicable.
class Group : public Account {
public:
    // Guids of the member users, in member order; the only side of membership that is stored.
    const std::vector<Guid>& members() const { return members_; }

    bool hasMember(const Guid& user) const;
    void addMember(const Guid& user);
    // Removes every equal entry; marks members only when one was removed.
    void removeMember(const Guid& user);
    void setMembers(const std::vector<Guid>& users);

private:
    friend class UserManager;

    std::vector<Guid> members_;
};
