// Share objects, each holding its own copy of the share, and the ShareManager object that hands
// them out. Scripts change nothing on a share, so a copy has nothing to write back.
#include "media/Indexer.h"
#include "media/ShareManager.h"
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "security/User.h"

namespace {

// Share objects carry a native Share copy; ShareManager objects carry nothing, as their methods go
// straight to the server's ShareManager instance.
const JSClass kShareClass = {"Share", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                             JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};
const JSClass kShareManagerClass = {"ShareManager", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                                    JS_NULL_OBJECT_OPS};

// The copy of `this`; raises the invalid usage when `this` is not a Share object.
Share* target(JSContext* cx, const JS::CallArgs& args) {
    JSObject* object = jshost::thisOf(args, &kShareClass);
    // The copy was taken when the object was made, so every getter below that reads `share`
    // answers for that moment, even if the share has since been reindexed or renamed.
    Share* share = jshost::nativeOf<Share>(object);
    if (!share) jshost::invalidUsage(cx, args);
    return share;
}

bool getDbId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    args.rval().setNumber(static_cast<double>(share->dbId()));
    return true;
}

bool getGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    return share && jshost::returnBytes(cx, args, share->guid());
}

bool getName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    return share && jshost::returnBytes(cx, args, share->name());
}

bool getDirectories(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    // Counts and size are widened to double, exact up to 2^53.
    args.rval().setNumber(static_cast<double>(share->directories()));
    return true;
}

bool getFiles(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    args.rval().setNumber(static_cast<double>(share->files()));
    return true;
}

// When the share was last indexed: a Date, the epoch for never.
bool getLastIndexedTime(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    // lastIndexedTime is in seconds and is scaled to milliseconds for the Date: 60 becomes 60000.
    JSObject* date = JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(share->lastIndexedTime()) * 1000.0));
    if (!date) return false;
    args.rval().setObject(*date);
    return true;
}

bool getSize(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    args.rval().setNumber(static_cast<double>(share->size()));
    return true;
}

// Whether the share follows changes on disk (its setting).
bool getWatch(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    args.rval().setBoolean(share->watch());
    return true;
}

// How the share follows the disk now: "watching", "rescanning" (with the reason in
// getWatchReason) or "off".
bool getWatchState(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    Indexer* indexer = Indexer::instance();
    // Unlike the other getters, the state comes from the live Indexer's watcher, looked up by the
    // copy's dbId; with no Indexer instance the answer is "off".
    return jshost::returnBytes(cx, args, indexer ? indexer->watcher().status(share->dbId()).stateName() : "off");
}

bool getWatchReason(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    Indexer* indexer = Indexer::instance();
    // Same lookup; with no Indexer the reason is an empty string, not null.
    return jshost::returnBytes(cx, args, indexer ? indexer->watcher().status(share->dbId()).reason : std::string());
}

// The figures of the share's last run as an object (kind, started, seconds, completed, filesFound,
// filesRead, added, changed, removed, unreadableCount, unreadable: paths); null before the first.
bool getLastRun(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    Indexer* indexer = Indexer::instance();
    // With no Indexer a default report is used; any report whose startTime is 0 is taken as no run
    // at all and answers null.
    const IndexReport report = indexer ? indexer->lastRun(share->dbId()) : IndexReport();
    if (report.startTime == 0) {
        args.rval().setNull();
        return true;
    }
    JS::RootedObject result(cx, JS_NewPlainObject(cx));
    if (!result) return false;
    JS::RootedValue value(cx);
    // Each figure is widened to int64 and then to double; the lambda answers JS_SetProperty's
    // result, so a failure keeps its exception pending.
    const auto number = [&](const char* name, int64_t figure) {
        value.setNumber(static_cast<double>(figure));
        return JS_SetProperty(cx, result, name, value);
    };
    // Unlike returnArray, any property or element that cannot be set here fails the whole call,
    // and the half-built object is dropped.
    JSString* kind = jshost::newByteString(cx, report.kind);
    if (!kind) return false;
    value.setString(kind);
    if (!JS_SetProperty(cx, result, "kind", value)) return false;
    value.setBoolean(report.completed);
    if (!JS_SetProperty(cx, result, "completed", value)) return false;
    // The || chain stops at the first failure, so later figures are never set.
    if (!number("started", report.startTime) || !number("seconds", report.seconds) || !number("filesFound", report.filesFound) ||
        !number("filesRead", report.filesRead) || !number("added", report.added) || !number("changed", report.changed) ||
        !number("removed", report.removed) || !number("unreadableCount", report.unreadableCount))
        return false;
    // The array is made at its final length and filled by index, so an element that fails makes
    // the call fail rather than leave a hole.
    JS::RootedObject list(cx, JS::NewArrayObject(cx, report.unreadable.size()));
    if (!list) return false;
    for (size_t i = 0; i < report.unreadable.size(); ++i) {
        JSString* path = jshost::newByteString(cx, report.unreadable[i]);
        if (!path) return false;
        value.setString(path);
        if (!JS_SetElement(cx, list, static_cast<uint32_t>(i), value)) return false;
    }
    value.setObject(*list);
    // The list holds the paths themselves; unreadableCount comes from the report, not from this
    // list's length.
    if (!JS_SetProperty(cx, result, "unreadable", value)) return false;
    args.rval().setObject(*result);
    return true;
}

// Exactly a User object and a string: no conversion, so a mistaken call fails loudly instead of
// quietly checking some other user or address.
bool checkPermission(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    // Exactly two arguments: checkPermission(user) or checkPermission(user, addr, extra) are
    // invalid usages, as is a first argument that is anything but a User object.
    const User* user = args.length() == 2 ? jshost::userOf(args[0]) : nullptr;
    // A number as the address, e.g. checkPermission(user, 5), is refused rather than turned into
    // "5".
    if (!user || !args[1].isString()) return jshost::invalidUsage(cx, args);
    std::string address;
    if (!jshost::stringBytes(cx, args[1].toString(), address)) return false;
    // The check uses the User object's copy, including option edits its script has made but not
    // yet written back.
    args.rval().setBoolean(share->checkPermission(*user, address));
    return true;
}

const JSFunctionSpec kShareMethods[] = {
    JS_FN("getDbId", getDbId, 0, 0),
    JS_FN("getGuid", getGuid, 0, 0),
    JS_FN("getName", getName, 0, 0),
    JS_FN("getDirectories", getDirectories, 0, 0),
    JS_FN("getFiles", getFiles, 0, 0),
    JS_FN("getSize", getSize, 0, 0),
    JS_FN("getLastIndexedTime", getLastIndexedTime, 0, 0),
    JS_FN("checkPermission", checkPermission, 2, 0),
    JS_FN("getWatch", getWatch, 0, 0),
    JS_FN("getWatchState", getWatchState, 0, 0),
    JS_FN("getWatchReason", getWatchReason, 0, 0),
    JS_FN("getLastRun", getLastRun, 0, 0),
    JS_FS_END,
};

// The manager of the server; raises the invalid usage when `this` is not a ShareManager object.
ShareManager* manager(JSContext* cx, const JS::CallArgs& args) {
    // The class check only gates access: the answer is the server's single ShareManager, and a
    // missing instance is an invalid usage too.
    ShareManager* shares = jshost::thisOf(args, &kShareManagerClass) ? ShareManager::instance() : nullptr;
    if (!shares) jshost::invalidUsage(cx, args);
    return shares;
}

// Not found answers undefined, unlike the null of getLastRun or of a missing option; a found share
// becomes a new object with its own copy.
bool returnFound(JSContext* cx, const JS::CallArgs& args, bool found, const Share& share) {
    if (!found) {
        args.rval().setUndefined();
        return true;
    }
    return jshost::returnObject(cx, args, jshost::newShareObject(cx, share));
}

bool findShareByDbId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ShareManager* shares = manager(cx, args);
    uint32_t dbId = 0;
    // The dbId goes through ToUint32, so -1 looks up 4294967295.
    if (!shares || !jshost::dbIdArgument(cx, args, 0, dbId)) return false;
    // Default-constructed; only filled, and only used, when the lookup finds the share.
    Share share;
    const bool found = shares->findShareByDbId(dbId, &share);
    return returnFound(cx, args, found, share);
}

bool findShareByGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ShareManager* shares = manager(cx, args);
    std::string guid;
    if (!shares || !jshost::stringArgument(cx, args, 0, guid)) return false;
    Share share;
    const bool found = shares->findShareByGuid(guid, &share);
    return returnFound(cx, args, found, share);
}

bool findShareByName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ShareManager* shares = manager(cx, args);
    std::string name;
    if (!shares || !jshost::stringArgument(cx, args, 0, name)) return false;
    Share share;
    const bool found = shares->findShareByName(name, &share);
    return returnFound(cx, args, found, share);
}

bool getShares(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ShareManager* shares = manager(cx, args);
    // Each share in the list becomes a new object with its own copy, in the manager's order; one
    // object that cannot be made fails the whole call.
    return shares && jshost::returnRecords(cx, args, shares->getShares(), jshost::newShareObject);
}

const JSFunctionSpec kShareManagerMethods[] = {
    JS_FN("findShareByDbId", findShareByDbId, 1, 0),
    JS_FN("findShareByGuid", findShareByGuid, 1, 0),
    JS_FN("findShareByName", findShareByName, 1, 0),
    JS_FN("getShares", getShares, 0, 0),
    JS_FS_END,
};

const HostClass kShareHostClass = {HostClassId::kShare, &kShareClass, nullptr, 0, kShareMethods};
const HostClass kShareManagerHostClass = {HostClassId::kShareManager, &kShareManagerClass, nullptr, 0,
                                          kShareManagerMethods};

}  // namespace

namespace jshost {

const HostClass& shareClass() { return kShareHostClass; }
const HostClass& shareManagerClass() { return kShareManagerHostClass; }

JSObject* newShareObject(JSContext* cx, const Share& share) {
    JS::RootedObject object(cx, newHostObject(cx, HostClassId::kShare));
    // A null object is passed on as null; returnObject then reports out-of-memory unless an error
    // is pending.
    if (!object) return nullptr;
    // The Share is copied into the object here; later changes to the manager's record never reach
    // it.
    attachNative<Share>(object, share);
    return object;
}

}  // namespace jshost
