/*
 * Keeps the stored users and groups in memory, loads and saves them as one XML file, and hands out
 * copies. An editor changes a copy and passes it back to an update method, which applies only the
 * fields the copy has marked. Every access to the stored vectors happens under one recursive
 * mutex, and listeners are notified after it is released. Membership is written only on the group
 * side and rebuilt into each user's memberOf on load, and the reconcile helpers keep both sides
 * equal. Each account also carries a database row id and a revision for detecting concurrent
 * edits.
 */
#include "security/UserManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>

#include "config/XmlFile.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "db/RecordTable.h"

namespace {
constexpr const char* kCategory = "UserManager";

// One process-wide counter, seeded with the current time in microseconds and incremented
// atomically. Revisions are therefore nonzero, which matters because 0 means "no staleness check"
// in the update methods. A new run also starts above an earlier run's values unless the clock went
// back.
uint64_t nextRevision() {
    static std::atomic<uint64_t> counter{static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count())};
    return ++counter;
}

// Log-ons count themselves on the record; they are not an editor's change.
bool editorChange(const Account& copy) {
    // Walks every marker below kCount and skips the three log-on fields. A copy that changed only
    // those fields keeps the stored revision, so an editor holding that revision is not turned
    // away as stale just because the user logged on meanwhile.
    for (int field = 0; field < static_cast<int>(AccountField::kCount); ++field) {
        const auto marker = static_cast<AccountField>(field);
        if (marker == AccountField::kLogins || marker == AccountField::kLastKnownIp ||
            marker == AccountField::kLastLoginTime)
            continue;
        if (copy.isChanged(marker)) return true;
    }
    return false;
}
// Readable by the owner only: the file holds password digests.
constexpr mode_t kFileMode = 0600;

// ensureRow below may fill in a new dbId through its reference argument and reports failure as
// false; deleteRow drops the row of a removed account.
const RecordTable kUserRows{kCategory, "users", "userId", "user", ConnectionMode::kExclusive};
const RecordTable kGroupRows{kCategory, "groups", "groupId", "group", ConnectionMode::kExclusive};

// Each reader leaves the field as it was when the child element is missing, so a file lacking a
// field keeps the record's default.
void readText(const XmlElement& parent, const char* name, std::string& field) { parent.findChildText(name, field); }

void readBool(const XmlElement& parent, const char* name, bool& field) {
    std::string text;
    if (parent.findChildText(name, text)) field = isTrueText(text);
}

void readInt(const XmlElement& parent, const char* name, int32_t& field) {
    std::string text;
    if (parent.findChildText(name, text)) field = parseInt(text);
}

void readInt64(const XmlElement& parent, const char* name, int64_t& field) {
    std::string text;
    if (parent.findChildText(name, text)) field = parseInt64(text);
}

void addBool(XmlElement& parent, const char* name, bool value) { parent.addTextChild(name, toBoolText(value)); }
void addInt(XmlElement& parent, const char* name, long long value) { parent.addTextChild(name, toString(value)); }

void addLimits(XmlElement& element, const Account& record) {
    addBool(element, "admin", record.admin());
    addBool(element, "browser", record.browser());
    addBool(element, "bypassLimits", record.bypassLimits());
    addInt(element, "maxBandwidth", record.maxBandwidth());
    addBool(element, "maxBandwidthEnabled", record.maxBandwidthEnabled());
    addInt(element, "maxDownloadBytes", record.maxDownloadBytes());
    addBool(element, "maxDownloadEnabled", record.maxDownloadEnabled());
    addInt(element, "maxDownloadPeriod", record.maxDownloadPeriod());
    addInt(element, "maxSessions", record.maxSessions());
    addBool(element, "maxSessionsEnabled", record.maxSessionsEnabled());
    addInt(element, "maxSessionsPerIp", record.maxSessionsPerIp());
    addBool(element, "maxSessionsPerIpEnabled", record.maxSessionsPerIpEnabled());
    addInt(element, "maxBitRate", record.maxBitRate());
    addBool(element, "maxBitRateEnabled", record.maxBitRateEnabled());
    // Each option becomes an option element with a name attribute and its value as text; an empty
    // value is written with no text at all.
    XmlElement options("options");
    for (const auto& entry : record.options()) {
        XmlElement option("option");
        option.setAttribute("name", entry.first);
        if (!entry.second.empty()) option.setText(entry.second);
        options.addChild(option);
    }
    element.addChild(options);
}

// No memberOf is written: membership lives only in each group's members list, and load rebuilds it
// from there.
XmlElement userElement(const User& user) {
    XmlElement element("user");
    element.addTextChild("guid", user.guid());
    addInt(element, "dbId", user.dbId());
    element.addTextChild("name", user.name());
    addBool(element, "disabled", user.disabled());
    element.addTextChild("password", user.password());
    addInt(element, "logins", user.logins());
    element.addTextChild("lastKnownIp", user.lastKnownIp());
    addInt(element, "lastLoginTime", user.lastLoginTime());
    addLimits(element, user);
    return element;
}

XmlElement groupElement(const Group& group) {
    XmlElement element("group");
    element.addTextChild("guid", group.guid());
    addInt(element, "dbId", group.dbId());
    element.addTextChild("name", group.name());
    addBool(element, "disabled", group.disabled());
    addLimits(element, group);
    XmlElement members("members");
    for (const Guid& member : group.members()) members.addTextChild("userGuid", member);
    element.addChild(members);
    return element;
}

}  // namespace

UserManager::UserManager() = default;
UserManager::~UserManager() = default;

void UserManager::setFileName(const std::string& fileName) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fileName_ = fileName;
}

// Fills the fields that users and groups share and points manager_ at this manager, which
// contributingGroups and checkPermission use to look groups up.
void UserManager::loadAccount(const XmlElement& element, Account& record) {
    readText(element, "guid", record.guid_);
    readInt64(element, "dbId", record.dbId_);
    readText(element, "name", record.name_);
    readBool(element, "disabled", record.disabled_);
    readBool(element, "admin", record.admin_);
    readBool(element, "browser", record.browser_);
    readBool(element, "bypassLimits", record.bypassLimits_);
    readInt(element, "maxBandwidth", record.maxBandwidth_);
    readBool(element, "maxBandwidthEnabled", record.maxBandwidthEnabled_);
    readInt64(element, "maxDownloadBytes", record.maxDownloadBytes_);
    readBool(element, "maxDownloadEnabled", record.maxDownloadEnabled_);
    readInt(element, "maxDownloadPeriod", record.maxDownloadPeriod_);
    readInt(element, "maxSessions", record.maxSessions_);
    readBool(element, "maxSessionsEnabled", record.maxSessionsEnabled_);
    readInt(element, "maxSessionsPerIp", record.maxSessionsPerIp_);
    readBool(element, "maxSessionsPerIpEnabled", record.maxSessionsPerIpEnabled_);
    readInt(element, "maxBitRate", record.maxBitRate_);
    readBool(element, "maxBitRateEnabled", record.maxBitRateEnabled_);
    // The options map is cleared and refilled only when an options element exists; option elements
    // without a name attribute are skipped.
    if (const std::optional<XmlElement> options = element.child("options")) {
        record.options_.clear();
        for (const XmlElement& option : options->children("option")) {
            if (const std::optional<std::string> name = option.attribute("name")) record.options_[*name] = option.text();
        }
    }
    record.manager_ = this;
}

// Replaces both lists with the file's content under the lock. Users are read before groups because
// reconcileMembers looks each member guid up in users_ and writes the group into that user's
// memberOf.
int UserManager::load() {
    LOG_DEBUG(kCategory, "Loading");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    users_.clear();
    groups_.clear();

    removeLeftoverTemporaries(fileName_, kCategory);
    bool newRows = false;
    XmlDocument document;
    document.loadOrSetAside(fileName_, kCategory);

    for (const XmlElement& element : document.list("users", "user")) {
        User user;
        loadAccount(element, user);
        readText(element, "password", user.password_);
        readInt(element, "logins", user.logins_);
        readText(element, "lastKnownIp", user.lastKnownIp_);
        readInt64(element, "lastLoginTime", user.lastLoginTime_);
        // Kept even without its row, with its old dbId, as the failure is logged.
        const int64_t loadedId = user.dbId_;
        // ensureRow may assign a fresh dbId; a value that differs from the loaded one means a row
        // was created, and that makes load save the file at the end.
        kUserRows.ensureRow(user.name(), user.guid(), user.dbId_);
        newRows = newRows || user.dbId_ != loadedId;
        // Each loaded record starts unmarked, with a revision of its own.
        user.clearChanges();
        user.revision_ = nextRevision();
        users_.push_back(user);
    }

    for (const XmlElement& element : document.list("groups", "group")) {
        Group group;
        loadAccount(element, group);
        if (const std::optional<XmlElement> members = element.child("members")) {
            std::vector<Guid> wanted;
            for (const XmlElement& member : members->children("userGuid")) {
                const std::string guid = member.text();
                if (!guid.empty()) wanted.push_back(guid);
            }
            // Member guids that name no loaded user are dropped. Listed users get this group added
            // to memberOf and every other user has it removed, so once all groups are read, each
            // memberOf agrees with the member lists.
            reconcileMembers(group, wanted);
        }
        const int64_t loadedId = group.dbId_;
        kGroupRows.ensureRow(group.name(), group.guid(), group.dbId_);
        newRows = newRows || group.dbId_ != loadedId;
        group.clearChanges();
        group.revision_ = nextRevision();
        groups_.push_back(group);
    }
    // Leaves every stored user unmarked once all groups have been reconciled.
    for (User& user : users_) user.clearChanges();

    // Other tables refer to the new rows by their ids: written at once, so that a crash before the
    // next save cannot make the next start insert yet another row for the same account.
    if (newRows && save() != 0)
        LOG_WARNING(kCategory, "Could not write the new database ids to '%s'", fileName_.c_str());
    // Returns 0 in every case; a failed save of the new ids is only logged.
    return 0;
}

// Returns 0 when the file was written and 1 otherwise. The mutex is recursive, so load can call
// this while it already holds the lock.
int UserManager::save() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    LOG_DEBUG(kCategory, "Saving");

    // Whatever else the file holds at its top level survives.
    XmlDocument document;
    // The existing file is read first so that top-level elements other than users and groups are
    // kept; the two setTopLevel calls then put the current lists in.
    document.loadOrSetAside(fileName_, kCategory);

    XmlElement users("users");
    for (const User& user : users_) users.addChild(userElement(user));
    document.setTopLevel(users);
    XmlElement groups("groups");
    for (const Group& group : groups_) groups.addChild(groupElement(group));
    document.setTopLevel(groups);

    return document.save(fileName_, kFileMode) ? 0 : 1;
}

// Callers must hold mutex_. The pointer refers into users_ and becomes invalid after any insertion
// into it or erase from it.
User* UserManager::storedUser(const Guid& guid) {
    for (User& user : users_)
        if (user.guid() == guid) return &user;
    return nullptr;
}

Group* UserManager::storedGroup(const Guid& guid) {
    for (Group& group : groups_)
        if (group.guid() == guid) return &group;
    return nullptr;
}

// Makes the users' side agree with `wanted`, which is taken by value so that unknown guids can be
// pruned from it. Example: wanted is {A, X}, X is unknown and B is currently a member. X is
// dropped, A joins the group, B leaves it, and members becomes {A}. Touched users are cleared of
// marks because stored records are changed in place.
void UserManager::reconcileMembers(Group& group, std::vector<Guid> wanted) {
    for (auto guid = wanted.begin(); guid != wanted.end();) {
        User* user = storedUser(*guid);
        if (!user) {
            guid = wanted.erase(guid);
            continue;
        }
        if (!user->isMemberOf(group.guid())) user->joinGroup(group.guid());
        user->clearChanges();
        ++guid;
    }
    for (User& user : users_) {
        if (std::find(wanted.begin(), wanted.end(), user.guid()) != wanted.end()) continue;
        user.leaveGroup(group.guid());
        user.clearChanges();
    }
    group.members_ = wanted;
}

// Mirrors reconcileMembers for one user: unknown group guids are dropped, each listed group gets
// the user as a member, every other group loses it, and the pruned list becomes memberOf.
void UserManager::reconcileGroups(User& user, std::vector<Guid> wanted) {
    for (auto guid = wanted.begin(); guid != wanted.end();) {
        Group* group = storedGroup(*guid);
        if (!group) {
            guid = wanted.erase(guid);
            continue;
        }
        if (!group->hasMember(user.guid())) group->addMember(user.guid());
        group->clearChanges();
        ++guid;
    }
    for (Group& group : groups_) {
        if (std::find(wanted.begin(), wanted.end(), group.guid()) != wanted.end()) continue;
        group.removeMember(user.guid());
        group.clearChanges();
    }
    user.memberOf_ = wanted;
}

bool UserManager::addUser(User& user) {
    // A new record needs a row of its own, even when it was copied from a stored one.
    user.guid_ = generateGuid();
    user.dbId_ = 0;
    // ensureRow runs before the lock is taken. When it fails nothing is stored, no listener is
    // told, and the caller's record keeps its new guid.
    if (!kUserRows.ensureRow(user.name(), user.guid(), user.dbId_)) return false;
    user.manager_ = this;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // memberOf_ is passed by value, so reconcileGroups prunes a copy and then overwrites the
        // user's list with it; each named group that exists gains the user as a member.
        reconcileGroups(user, user.memberOf_);
        User stored = user;
        stored.clearChanges();
        // Only the stored copy is cleared of marks; the caller's record keeps its marks but shares
        // the new revision.
        stored.revision_ = user.revision_ = nextRevision();
        users_.push_back(stored);
    }
    LOG_INFO(kCategory, "Added user '%s'", user.name().c_str());
    // The caller's record, not the stored one, is passed to the listeners, outside the lock.
    listeners_.notify(&UserManagerListener::userAdded, user);
    return true;
}

bool UserManager::addGroup(Group& group) {
    group.guid_ = generateGuid();
    group.dbId_ = 0;
    if (!kGroupRows.ensureRow(group.name(), group.guid(), group.dbId_)) return false;
    group.manager_ = this;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        reconcileMembers(group, group.members_);
        Group stored = group;
        stored.clearChanges();
        stored.revision_ = group.revision_ = nextRevision();
        groups_.push_back(stored);
    }
    LOG_INFO(kCategory, "Added group '%s'", group.name().c_str());
    listeners_.notify(&UserManagerListener::groupAdded, group);
    return true;
}

// Passes revision 0, which skips the staleness check; every result other than kDone becomes false.
bool UserManager::updateUser(User& copy) { return updateUserAt(copy, 0) == Update::kDone; }

// Results come in the order they are checked: kNothingMarked before locking, kMissing for an
// unknown guid, then kStale when a nonzero revision differs from the stored one. Example: an
// editor read revision 7 and another update moved it to 8; passing 7 returns kStale and changes
// nothing.
UserManager::Update UserManager::updateUserAt(User& copy, uint64_t revision) {
    if (!copy.hasChanges()) return Update::kNothingMarked;
    User updated;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        User* stored = storedUser(copy.guid());
        if (!stored) return Update::kMissing;
        if (revision != 0 && stored->revision_ != revision) return Update::kStale;
        if (editorChange(copy)) stored->revision_ = nextRevision();
        stored->applySharedChanges(copy);
        if (copy.isChanged(AccountField::kPassword)) stored->password_ = copy.password_;
        if (copy.isChanged(AccountField::kLogins)) stored->logins_ = copy.logins_;
        if (copy.isChanged(AccountField::kLastKnownIp)) stored->lastKnownIp_ = copy.lastKnownIp_;
        if (copy.isChanged(AccountField::kLastLoginTime)) stored->lastLoginTime_ = copy.lastLoginTime_;
        // memberOf goes through reconcileGroups so that the groups' member lists follow; unknown
        // group guids are dropped rather than stored.
        if (copy.isChanged(AccountField::kMemberOf)) reconcileGroups(*stored, copy.memberOf_);
        stored->clearChanges();
        // The copy ends unmarked and carries the stored revision, so it matches the stored record
        // for a later revision-checked update.
        copy.clearChanges();
        copy.revision_ = stored->revision_;
        updated = *stored;
    }
    // Listeners receive a snapshot taken under the lock and are called only after the lock is
    // released.
    listeners_.notify(&UserManagerListener::userUpdated, updated);
    return Update::kDone;
}

bool UserManager::updateGroup(Group& copy) { return updateGroupAt(copy, 0) == Update::kDone; }

UserManager::Update UserManager::updateGroupAt(Group& copy, uint64_t revision) {
    if (!copy.hasChanges()) return Update::kNothingMarked;
    Group updated;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Group* stored = storedGroup(copy.guid());
        if (!stored) return Update::kMissing;
        if (revision != 0 && stored->revision_ != revision) return Update::kStale;
        // Every group change takes a new revision, because no group field is exempt the way the
        // user log-on fields are.
        stored->revision_ = nextRevision();
        stored->applySharedChanges(copy);
        if (copy.isChanged(AccountField::kMembers)) reconcileMembers(*stored, copy.members_);
        stored->clearChanges();
        copy.clearChanges();
        copy.revision_ = stored->revision_;
        updated = *stored;
    }
    listeners_.notify(&UserManagerListener::groupUpdated, updated);
    return Update::kDone;
}

// Edits the options of the stored record directly. Returns false, with no notification, for an
// empty edit list, for an unknown guid, or when applyOptionEdits returns false; any success takes
// a new revision.
bool UserManager::updateUserOptions(const Guid& guid, const std::vector<OptionEdit>& edits) {
    if (edits.empty()) return false;
    User updated;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        User* stored = storedUser(guid);
        if (!stored || !stored->applyOptionEdits(edits)) return false;
        stored->revision_ = nextRevision();
        stored->clearChanges();
        updated = *stored;
    }
    listeners_.notify(&UserManagerListener::userUpdated, updated);
    return true;
}

bool UserManager::updateGroupOptions(const Guid& guid, const std::vector<OptionEdit>& edits) {
    if (edits.empty()) return false;
    Group updated;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        Group* stored = storedGroup(guid);
        if (!stored || !stored->applyOptionEdits(edits)) return false;
        stored->revision_ = nextRevision();
        stored->clearChanges();
        updated = *stored;
    }
    listeners_.notify(&UserManagerListener::groupUpdated, updated);
    return true;
}

// Matched by guid alone. The user is removed from every group's member list under the lock, and
// its database row is deleted only after the lock is released; deleteRow's outcome does not change
// the result.
bool UserManager::removeUser(const User& user) {
    User removed;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto found = std::find_if(users_.begin(), users_.end(),
                                        [&](const User& stored) { return stored.guid() == user.guid(); });
        if (found == users_.end()) return false;
        removed = *found;
        users_.erase(found);
        for (Group& group : groups_) {
            group.removeMember(removed.guid());
            group.clearChanges();
        }
    }
    kUserRows.deleteRow(removed.name(), removed.dbId());
    LOG_INFO(kCategory, "Removed user '%s'", removed.name().c_str());
    listeners_.notify(&UserManagerListener::userRemoved, removed);
    return true;
}

bool UserManager::removeGroup(const Group& group) {
    Group removed;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto found = std::find_if(groups_.begin(), groups_.end(),
                                        [&](const Group& stored) { return stored.guid() == group.guid(); });
        if (found == groups_.end()) return false;
        removed = *found;
        groups_.erase(found);
        for (User& user : users_) {
            user.leaveGroup(removed.guid());
            user.clearChanges();
        }
    }
    kGroupRows.deleteRow(removed.name(), removed.dbId());
    LOG_INFO(kCategory, "Removed group '%s'", removed.name().c_str());
    listeners_.notify(&UserManagerListener::groupRemoved, removed);
    return true;
}

namespace {
// Copies the first record in stored order that matches into `out`; with a null `out` it only
// reports whether one exists.
template <typename Record, typename Match>
bool findFirst(std::recursive_mutex& mutex, const std::vector<Record>& records, Record* out, Match match) {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    for (const Record& record : records) {
        if (!match(record)) continue;
        if (out) *out = record;
        return true;
    }
    return false;
}
}  // namespace

// Names are compared without regard to case, so if two stored users differ only in case, the first
// one stored is found.
bool UserManager::findUserByName(const std::string& name, User* out) {
    return findFirst(mutex_, users_, out, [&](const User& user) { return equalsIgnoringCase(user.name(), name); });
}

bool UserManager::findUserByGuid(const Guid& guid, User* out) {
    return findFirst(mutex_, users_, out, [&](const User& user) { return user.guid() == guid; });
}

bool UserManager::findUserByDbId(int64_t dbId, User* out) {
    return findFirst(mutex_, users_, out, [&](const User& user) { return user.dbId() == dbId; });
}

bool UserManager::findGroupByName(const std::string& name, Group* out) {
    return findFirst(mutex_, groups_, out,
                     [&](const Group& group) { return equalsIgnoringCase(group.name(), name); });
}

bool UserManager::findGroupByGuid(const Guid& guid, Group* out) {
    return findFirst(mutex_, groups_, out, [&](const Group& group) { return group.guid() == guid; });
}

bool UserManager::findGroupByDbId(int64_t dbId, Group* out) {
    return findFirst(mutex_, groups_, out, [&](const Group& group) { return group.dbId() == dbId; });
}

// Returns a copy of the list, so callers can iterate it without holding the lock.
std::vector<User> UserManager::getUsers() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return users_;
}

std::vector<Group> UserManager::getGroups() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return groups_;
}
