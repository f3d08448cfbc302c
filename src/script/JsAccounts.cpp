// User and Group objects, each holding its own copy of the record, and the UserManager object
// that hands them out.
//
// A copy records the option edits its script makes, and applies just those edits to the live record
// through the manager when it is released at the end of its run: writing the whole table back would
// undo what other copies of the same record changed meanwhile.
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "security/DownloadAccounting.h"
#include "security/UserManager.h"

namespace {

// Hands the copy's edits to the manager of the record, keyed by its guid rather than the copied
// data, so only the named options change in the live record; a record with no manager keeps its
// edits nowhere but the copy.
void writeBack(const User& user, const std::vector<OptionEdit>& edits) {
    if (UserManager* manager = user.manager()) manager->updateUserOptions(user.guid(), edits);
}

// The group counterpart, through the manager's group options.
void writeBack(const Group& group, const std::vector<OptionEdit>& edits) {
    if (UserManager* manager = group.manager()) manager->updateGroupOptions(group.guid(), edits);
}

// The native data of a User or Group object: the object's own copy of the record plus the option
// edits made through it, in the order made. The destructor runs once, whichever comes first: the
// run releasing the object's data or the finalizer freeing the holder. It writes back only when an
// edit was recorded, so a copy that was only read never reaches the manager.
template <class Record>
struct HeldRecord {
    HeldRecord(const Record& copy) : record(copy) {}
    // Copying is deleted so no second HeldRecord can apply the same edits again.
    HeldRecord(const HeldRecord&) = delete;
    HeldRecord& operator=(const HeldRecord&) = delete;
    ~HeldRecord() {
        if (!edits.empty()) writeBack(record, edits);
    }

    // Changed by setOption and removeOption at once, so the script reads its own edits back before
    // any write-back.
    Record record;
    // An edit with no value stands for a removal, as removeOption pushes std::nullopt.
    std::vector<OptionEdit> edits;
};

// User and Group carry native data, so they take the shared one-slot flags and finalizer;
// UserManager holds nothing and its methods reach the server-wide manager.
const JSClass kUserClass = {"User", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                            JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};
const JSClass kGroupClass = {"Group", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                             JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};
const JSClass kUserManagerClass = {"UserManager", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                                   JS_NULL_OBJECT_OPS};

// Maps a record type to its class, so the shared templates check `this` against User or Group as
// fitting.
template <class Record>
const JSClass* classOf();
template <>
const JSClass* classOf<User>() { return &kUserClass; }
template <>
const JSClass* classOf<Group>() { return &kGroupClass; }

// The copy of `this`; raises the invalid usage when `this` is not an object of the class.
template <class Record>
HeldRecord<Record>* target(JSContext* cx, const JS::CallArgs& args) {
    // thisOf is given the class to check; nativeOf then yields null for the prototype, for data
    // already released at the end of a run and for any other native type.
    JSObject* object = jshost::thisOf(args, classOf<Record>());
    auto* held = jshost::nativeOf<HeldRecord<Record>>(object);
    // Raising here and returning null lets each caller just return false, leaving the error
    // pending for the script.
    if (!held) jshost::invalidUsage(cx, args);
    return held;
}

template <class Record>
bool getDbId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<Record>(cx, args);
    if (!held) return false;
    args.rval().setNumber(static_cast<double>(held->record.dbId()));
    return true;
}

template <class Record>
bool getGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<Record>(cx, args);
    // The && keeps a failed target from reaching returnBytes, so false comes back with the invalid
    // usage pending.
    return held && jshost::returnBytes(cx, args, held->record.guid());
}

template <class Record>
bool getName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<Record>(cx, args);
    return held && jshost::returnBytes(cx, args, held->record.name());
}

template <class Record>
bool getOption(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<Record>(cx, args);
    std::string name;
    if (!held || !jshost::stringArgument(cx, args, 0, name)) return false;
    std::string value;
    // An absent option gives null, which a script can tell from an option set to the empty string.
    if (!held->record.getOption(name, value)) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, value);
}

template <class Record>
bool getOptionNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<Record>(cx, args);
    return held && jshost::returnStrings(cx, args, held->record.getOptionNames());
}

template <class Record>
bool setOption(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<Record>(cx, args);
    std::string name, value;
    // Both arguments must convert before anything changes; a bad second argument leaves the copy
    // and its edits as they were.
    if (!held || !jshost::stringArgument(cx, args, 0, name) || !jshost::stringArgument(cx, args, 1, value))
        return false;
    // The copy changes at once so later reads through this object see the value; setting one name
    // twice records two edits, kept in order.
    held->record.setOption(name, value);
    held->edits.push_back({name, value});
    args.rval().setUndefined();
    return true;
}

// Only the removal of an option the copy has counts as an edit.
template <class Record>
bool removeOption(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<Record>(cx, args);
    std::string name;
    if (!held || !jshost::stringArgument(cx, args, 0, name)) return false;
    // With no such option in the copy nothing is recorded, so the removal never reaches the live
    // record even if another copy has added that option meanwhile.
    if (held->record.removeOption(name)) held->edits.push_back({name, std::nullopt});
    args.rval().setUndefined();
    return true;
}

bool getLastKnownIp(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    return held && jshost::returnBytes(cx, args, held->record.lastKnownIp());
}

// The record keeps seconds and a script Date takes milliseconds: 90 becomes 90000. TimeClip makes
// a value beyond the Date range NaN, which gives an invalid Date rather than an error.
bool getLastLoginTime(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    return jshost::returnObject(
        cx, args, JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(held->record.lastLoginTime()) * 1000.0)));
}

bool getLogins(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    args.rval().setInt32(held->record.logins());
    return true;
}

bool isRoleAdmin(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    args.rval().setBoolean(held->record.isRoleAdmin());
    return true;
}

bool isRoleBrowser(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    args.rval().setBoolean(held->record.isRoleBrowser());
    return true;
}

bool getRoleOption(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    std::string name;
    if (!held || !jshost::stringArgument(cx, args, 0, name)) return false;
    std::string value;
    // As with getOption, a missing role option is null rather than an empty string.
    if (!held->record.getRoleOption(name, value)) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, value);
}

bool getRoleOptionNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    return held && jshost::returnStrings(cx, args, held->record.getRoleOptionNames());
}

// The effective bandwidth limit in kilobytes per second; -1 without one.
bool getMaxBandwidth(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    args.rval().setInt32(held->record.getMaxBandwidth());
    return true;
}

// The effective maximum bit rate of streams in kbit/s; -1 without one.
bool getMaxBitRate(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    args.rval().setInt32(held->record.getMaxBitRate());
    return true;
}

// Defines an enumerable, writable number on a plain result object; counts pass as doubles, exact
// up to 2^53.
bool setNumberProperty(JSContext* cx, JS::HandleObject object, const char* name, double number) {
    JS::RootedValue value(cx, JS::NumberValue(number));
    return JS_DefineProperty(cx, object, name, value, JSPROP_ENUMERATE);
}

// The quota that applies as {bytes, period: "day" | "week" | "month"}; null without one.
bool getDownloadQuota(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    // Left at zero and only read when getDownloadQuota reports a quota.
    int64_t limit = 0;
    int32_t period = 0;
    if (!held->record.getDownloadQuota(limit, period)) {
        args.rval().setNull();
        return true;
    }
    JS::RootedObject quota(cx, JS_NewPlainObject(cx));
    if (!quota || !setNumberProperty(cx, quota, "bytes", static_cast<double>(limit))) return false;
    // Any period other than Day or Week is reported as "month".
    const char* name = period == DownloadPeriod::Day ? "day" : period == DownloadPeriod::Week ? "week" : "month";
    // JS_NewStringCopyZ copies the C string into the script heap; null there means the engine
    // already has its error pending.
    JS::RootedString text(cx, JS_NewStringCopyZ(cx, name));
    if (!text) return false;
    JS::RootedValue value(cx, JS::StringValue(text));
    if (!JS_DefineProperty(cx, quota, "period", value, JSPROP_ENUMERATE)) return false;
    args.rval().setObject(*quota);
    return true;
}

// What the user downloaded today, this week, this month and in all, counted as the quota counts it.
bool getDownloadStatistics(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    auto* held = target<User>(cx, args);
    if (!held) return false;
    DownloadTotals totals;
    // Without an installed accounting the totals keep their default-constructed values, so the
    // object still has every field.
    if (DownloadAccounting* accounting = DownloadAccounting::installed()) totals = accounting->getTotals(held->record);
    JS::RootedObject result(cx, JS_NewPlainObject(cx));
    if (!result) return false;
    // Name and value pairs keep the eight properties in one loop; any failing definition ends the
    // call with the engine's error pending.
    const std::pair<const char*, int64_t> fields[] = {
        {"todayFiles", totals.todayFiles}, {"todayBytes", totals.todayBytes}, {"weekFiles", totals.weekFiles},
        {"weekBytes", totals.weekBytes},   {"monthFiles", totals.monthFiles}, {"monthBytes", totals.monthBytes},
        {"totalFiles", totals.totalFiles}, {"totalBytes", totals.totalBytes},
    };
    for (const auto& [name, number] : fields)
        if (!setNumberProperty(cx, result, name, static_cast<double>(number))) return false;
    args.rval().setObject(*result);
    return true;
}

// Methods a User object has; the record's getters read the object's copy, not the live record.
const JSFunctionSpec kUserMethods[] = {
    JS_FN("getDbId", getDbId<User>, 0, 0),
    JS_FN("getGuid", getGuid<User>, 0, 0),
    JS_FN("getName", getName<User>, 0, 0),
    JS_FN("getLastKnownIp", getLastKnownIp, 0, 0),
    JS_FN("getLastLoginTime", getLastLoginTime, 0, 0),
    JS_FN("getLogins", getLogins, 0, 0),
    JS_FN("isRoleAdmin", isRoleAdmin, 0, 0),
    JS_FN("isRoleBrowser", isRoleBrowser, 0, 0),
    JS_FN("getOption", getOption<User>, 1, 0),
    JS_FN("getOptionNames", getOptionNames<User>, 0, 0),
    JS_FN("setOption", setOption<User>, 2, 0),
    JS_FN("removeOption", removeOption<User>, 1, 0),
    JS_FN("getRoleOption", getRoleOption, 1, 0),
    JS_FN("getRoleOptionNames", getRoleOptionNames, 0, 0),
    JS_FN("getMaxBandwidth", getMaxBandwidth, 0, 0),
    JS_FN("getMaxBitRate", getMaxBitRate, 0, 0),
    JS_FN("getDownloadQuota", getDownloadQuota, 0, 0),
    JS_FN("getDownloadStatistics", getDownloadStatistics, 0, 0),
    JS_FS_END,
};

// Groups share the id, name and option methods but have none of the user-only ones.
const JSFunctionSpec kGroupMethods[] = {
    JS_FN("getDbId", getDbId<Group>, 0, 0),
    JS_FN("getGuid", getGuid<Group>, 0, 0),
    JS_FN("getName", getName<Group>, 0, 0),
    JS_FN("getOption", getOption<Group>, 1, 0),
    JS_FN("getOptionNames", getOptionNames<Group>, 0, 0),
    JS_FN("setOption", setOption<Group>, 2, 0),
    JS_FN("removeOption", removeOption<Group>, 1, 0),
    JS_FS_END,
};

template <class Record>
JSObject* newRecordObject(JSContext* cx, HostClassId id, const Record& record) {
    // When newHostObject fails, no copy is made and null goes back with its error.
    JS::RootedObject object(cx, jshost::newHostObject(cx, id));
    if (!object) return nullptr;
    // HeldRecord copies `record` here, so every object, even two made from one record, edits its
    // own copy and writes back its own edits.
    jshost::attachNative<HeldRecord<Record>>(object, record);
    return object;
}

// The manager of the server; raises the invalid usage when `this` is not a UserManager object.
UserManager* manager(JSContext* cx, const JS::CallArgs& args) {
    // Any `this` of the UserManager class leads to the one server-wide instance; when instance()
    // has none, the call fails as invalid usage too.
    UserManager* users = jshost::thisOf(args, &kUserManagerClass) ? UserManager::instance() : nullptr;
    if (!users) jshost::invalidUsage(cx, args);
    return users;
}

// A found record as a new object; undefined when the lookup found nothing.
template <class Record>
bool returnFound(JSContext* cx, const JS::CallArgs& args, bool found, const Record& record) {
    if (!found) {
        args.rval().setUndefined();
        return true;
    }
    // if constexpr picks the maker at compile time, since only one of the two accepts each record
    // type.
    if constexpr (std::is_same_v<Record, User>)
        return jshost::returnObject(cx, args, jshost::newUserObject(cx, record));
    else
        return jshost::returnObject(cx, args, jshost::newGroupObject(cx, record));
}

bool findUserByDbId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    uint32_t dbId = 0;
    if (!users || !jshost::dbIdArgument(cx, args, 0, dbId)) return false;
    // Read only when the lookup reports a find; on a miss it is dropped.
    User user;
    const bool found = users->findUserByDbId(dbId, &user);
    return returnFound(cx, args, found, user);
}

bool findUserByGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    std::string guid;
    if (!users || !jshost::stringArgument(cx, args, 0, guid)) return false;
    User user;
    const bool found = users->findUserByGuid(guid, &user);
    return returnFound(cx, args, found, user);
}

bool findUserByName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    std::string name;
    if (!users || !jshost::stringArgument(cx, args, 0, name)) return false;
    User user;
    const bool found = users->findUserByName(name, &user);
    return returnFound(cx, args, found, user);
}

bool getUsers(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    // returnRecords turns each record into its own object through newUserObject, so each element
    // holds a separate copy.
    return users && jshost::returnRecords(cx, args, users->getUsers(), jshost::newUserObject);
}

bool findGroupByDbId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    uint32_t dbId = 0;
    if (!users || !jshost::dbIdArgument(cx, args, 0, dbId)) return false;
    Group group;
    const bool found = users->findGroupByDbId(dbId, &group);
    return returnFound(cx, args, found, group);
}

bool findGroupByGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    std::string guid;
    if (!users || !jshost::stringArgument(cx, args, 0, guid)) return false;
    Group group;
    const bool found = users->findGroupByGuid(guid, &group);
    return returnFound(cx, args, found, group);
}

bool findGroupByName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    std::string name;
    if (!users || !jshost::stringArgument(cx, args, 0, name)) return false;
    Group group;
    const bool found = users->findGroupByName(name, &group);
    return returnFound(cx, args, found, group);
}

bool getGroups(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    UserManager* users = manager(cx, args);
    return users && jshost::returnRecords(cx, args, users->getGroups(), jshost::newGroupObject);
}

// Lookups return a fresh object per call, so two finds of one user give two objects with separate
// copies and edits.
const JSFunctionSpec kUserManagerMethods[] = {
    JS_FN("findUserByDbId", findUserByDbId, 1, 0),
    JS_FN("findUserByGuid", findUserByGuid, 1, 0),
    JS_FN("findUserByName", findUserByName, 1, 0),
    JS_FN("getUsers", getUsers, 0, 0),
    JS_FN("findGroupByDbId", findGroupByDbId, 1, 0),
    JS_FN("findGroupByGuid", findGroupByGuid, 1, 0),
    JS_FN("findGroupByName", findGroupByName, 1, 0),
    JS_FN("getGroups", getGroups, 0, 0),
    JS_FS_END,
};

// No constructor is given, so the global object defines one that raises invalid usage: scripts
// cannot make these with new; they come from newUserObject and newGroupObject.
const HostClass kUserHostClass = {HostClassId::kUser, &kUserClass, nullptr, 0, kUserMethods};
const HostClass kGroupHostClass = {HostClassId::kGroup, &kGroupClass, nullptr, 0, kGroupMethods};
const HostClass kUserManagerHostClass = {HostClassId::kUserManager, &kUserManagerClass, nullptr, 0,
                                         kUserManagerMethods};

}  // namespace

namespace jshost {

// The accessors that the global object's table of host classes lists in HostClassId order.
const HostClass& userClass() { return kUserHostClass; }
const HostClass& groupClass() { return kGroupHostClass; }
const HostClass& userManagerClass() { return kUserManagerHostClass; }

JSObject* newUserObject(JSContext* cx, const User& user) { return newRecordObject(cx, HostClassId::kUser, user); }
JSObject* newGroupObject(JSContext* cx, const Group& group) { return newRecordObject(cx, HostClassId::kGroup, group); }

// The class check comes first, so non-objects and objects of other classes give null; a released
// User gives null too. The pointer leads into the held copy, which the run's end frees.
const User* userOf(JS::HandleValue value) {
    if (!value.isObject() || JS::GetClass(&value.toObject()) != &kUserClass) return nullptr;
    const auto* held = nativeOf<HeldRecord<User>>(&value.toObject());
    return held ? &held->record : nullptr;
}

}  // namespace jshost
