#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/ListenerList.h"
#include "core/PersistentManager.h"
#include "core/Singleton.h"
#include "security/Group.h"
#include "security/User.h"
#include "security/UserManagerListener.h"

class XmlElement;

// Every account of the server: users and groups from conf/users.xml, each with one row in the
// tables users and groups of the database "server" (whose row id is the record's dbId). Records go
// out as copies and come back through updateUser/updateGroup, which apply only the marked fields.
// Any thread may call it; one recursive mutex guards both lists, released before logging, database
// deletions and notifications.
class UserManager : public Singleton<UserManager>, public PersistentManager {
public:
    static constexpr const char* kFileName = "conf/users.xml";

    UserManager();
    ~UserManager() override;

    // Always 0. A missing file loads nothing; an unreadable one is renamed aside (with a warning)
    // and loads nothing.
    int load() override;
    // 0 when the file was written, 1 when writing failed.
    int save() override;

    // Give the record a new guid, create its row and add a copy; `record` receives guid, dbId and
    // manager. False (nothing added) when the row could not be created.
    bool addUser(User& user);
    bool addGroup(Group& group);
    // Applies the marked fields of `copy` to the stored record with its guid and clears the
    // markers of both. False when nothing was marked or no such record exists.
    bool updateUser(User& copy);
    bool updateGroup(Group& copy);
    // As updateUser and updateGroup, but only while the stored record is still at `revision`
    // (any when 0 is given): an editor's copy of an older revision is refused as stale.
    enum class Update { kDone, kNothingMarked, kMissing, kStale };
    Update updateUserAt(User& copy, uint64_t revision);
    Update updateGroupAt(Group& copy, uint64_t revision);
    // Applies option edits, in order, to the current options of the stored record with `guid`, in
    // one step under the lock, so that edits made meanwhile through other copies survive. Notifies
    // and returns true only when the options changed.
    bool updateUserOptions(const Guid& guid, const std::vector<OptionEdit>& edits);
    bool updateGroupOptions(const Guid& guid, const std::vector<OptionEdit>& edits);
    // False when no record has that guid.
    bool removeUser(const User& user);
    bool removeGroup(const Group& group);

    // True when found; `out`, when given, receives a copy. Names compare without ASCII case; the
    // first match in list order wins.
    bool findUserByName(const std::string& name, User* out = nullptr);
    bool findUserByGuid(const Guid& guid, User* out = nullptr);
    bool findUserByDbId(int64_t dbId, User* out = nullptr);
    bool findGroupByName(const std::string& name, Group* out = nullptr);
    bool findGroupByGuid(const Guid& guid, Group* out = nullptr);
    bool findGroupByDbId(int64_t dbId, Group* out = nullptr);

    std::vector<User> getUsers();
    std::vector<Group> getGroups();

    void addListener(UserManagerListener* listener) { listeners_.addListener(listener); }
    void removeListener(UserManagerListener* listener) { listeners_.removeListener(listener); }

    // Tests point the manager at another file.
    void setFileName(const std::string& fileName);

private:
    void loadAccount(const XmlElement& element, Account& record);
    // Mutex held by the caller for the two below.
    void reconcileMembers(Group& group, std::vector<Guid> wanted);
    void reconcileGroups(User& user, std::vector<Guid> wanted);
    User* storedUser(const Guid& guid);
    Group* storedGroup(const Guid& guid);

    ListenerList<UserManagerListener> listeners_;
    std::recursive_mutex mutex_;
    // Guarded by mutex_, in load order then order of addition:
    std::vector<User> users_;
    std::vector<Group> groups_;
    std::string fileName_ = kFileName;
};
