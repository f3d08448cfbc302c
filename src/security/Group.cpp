/*
 * Edits the stored member list and marks kMembers after each change, so the manager's group update
 * applies it; addMember appends without a duplicate check, and removeMember uses erase-remove.
 */
#include "security/Group.h"

#include <algorithm>

bool Group::hasMember(const Guid& user) const {
    return std::find(members_.begin(), members_.end(), user) != members_.end();
}

void Group::addMember(const Guid& user) {
    members_.push_back(user);
    mark(AccountField::kMembers);
}

void Group::removeMember(const Guid& user) {
    const auto end = std::remove(members_.begin(), members_.end(), user);
    if (end == members_.end()) return;
    members_.erase(end, members_.end());
    mark(AccountField::kMembers);
}

void Group::setMembers(const std::vector<Guid>& users) {
    members_ = users;
    mark(AccountField::kMembers);
}
