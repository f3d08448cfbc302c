// Share objects, each holding its own copy of the share, and the ShareManager object that hands
// them out. Scripts change nothing on a share, so a copy has nothing to write back.
#include "media/ShareManager.h"
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "security/User.h"

namespace {

const JSClass kShareClass = {"Share", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                             JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};
const JSClass kShareManagerClass = {"ShareManager", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                                    JS_NULL_OBJECT_OPS};

// The copy of `this`; raises the invalid usage when `this` is not a Share object.
Share* target(JSContext* cx, const JS::CallArgs& args) {
    JSObject* object = jshost::thisOf(args, &kShareClass);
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

// Exactly a User object and a string: no conversion, so a mistaken call fails loudly instead of
// quietly checking some other user or address.
bool checkPermission(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    Share* share = target(cx, args);
    if (!share) return false;
    const User* user = args.length() == 2 ? jshost::userOf(args[0]) : nullptr;
    if (!user || !args[1].isString()) return jshost::invalidUsage(cx, args);
    std::string address;
    if (!jshost::stringBytes(cx, args[1].toString(), address)) return false;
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
    JS_FS_END,
};

// The manager of the server; raises the invalid usage when `this` is not a ShareManager object.
ShareManager* manager(JSContext* cx, const JS::CallArgs& args) {
    ShareManager* shares = jshost::thisOf(args, &kShareManagerClass) ? ShareManager::instance() : nullptr;
    if (!shares) jshost::invalidUsage(cx, args);
    return shares;
}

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
    if (!shares || !jshost::dbIdArgument(cx, args, 0, dbId)) return false;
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
    if (!object) return nullptr;
    attachNative<Share>(object, share);
    return object;
}

}  // namespace jshost
