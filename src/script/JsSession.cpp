// Session objects: each holds a reference to a session record, dropped when its run ends.
#include "http/HttpSessionManager.h"
#include "http/Session.h"
#include "script/HostNative.h"
#include "script/JsRecords.h"

namespace {

using SessionRef = std::shared_ptr<Session>;

// Native class: each Session object carries a SessionRef, reached through nativeOf, which may be
// empty once the run has dropped it.
const JSClass kClass = {"Session", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                        JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The session of `this`, held for the call; raises the invalid usage when there is none.
SessionRef target(JSContext* cx, const JS::CallArgs& args) {
    JSObject* object = jshost::thisOf(args, &kClass);
    // Two cases fail alike: `this` is not a Session object, or its reference is already empty.
    SessionRef* session = jshost::nativeOf<SessionRef>(object);
    if (!session || !*session) {
        jshost::invalidUsage(cx, args);
        return nullptr;
    }
    // A copy of the shared pointer is returned, so the session stays alive for the whole call even
    // if the object's own reference is dropped or the manager forgets it meanwhile.
    return *session;
}

struct Attributes {
    static std::optional<std::string> get(Session& session, const std::string& name) {
        std::string value;
        // A false from getAttribute becomes nullopt, which the script sees as null; a stored empty
        // value still comes back as an empty string.
        if (!session.getAttribute(name, value)) return std::nullopt;
        return value;
    }
    static void set(Session& session, const std::string& name, const std::string& value) {
        session.setAttribute(name, value);
    }
    // set and remove answer nothing, so the script cannot tell whether a name existed.
    static void remove(Session& session, const std::string& name) { session.removeAttribute(name); }
};

bool getGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    return session && jshost::returnBytes(cx, args, session->getGuid());
}

bool getDbId(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    if (!session) return false;
    // The database id is passed as a double, exact for any integer up to 2^53.
    args.rval().setNumber(static_cast<double>(session->getDbId()));
    return true;
}

bool getCreationTime(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    if (!session) return false;
    // The creation time is taken as seconds and scaled to the milliseconds a JavaScript Date
    // wants, e.g. 90 becomes 90000; TimeClip turns anything beyond ±8.64e15 ms into an invalid
    // Date.
    JSObject* date = JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(session->getCreationTime()) * 1000.0));
    // A failed allocation leaves its exception pending.
    if (!date) return false;
    args.rval().setObject(*date);
    return true;
}

bool getRemoteAddress(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    return session && jshost::returnBytes(cx, args, session->getRemoteAddress());
}

bool getUserGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    return session && jshost::returnBytes(cx, args, session->getUserGuid());
}

// Logs the session out; the object stays usable, but the session is gone from the manager.
bool invalidate(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    if (!session) return false;
    // A session without a manager is left as it is, and the call still answers undefined.
    if (HttpSessionManager* manager = session->getManager()) manager->logout(session);
    // Unlike kick, the answer does not say whether anything was logged out.
    args.rval().setUndefined();
    return true;
}

bool getUserAgent(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    return session && jshost::returnBytes(cx, args, session->getUserAgent());
}

bool getToken(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    return session && jshost::returnBytes(cx, args, session->getToken());
}

// Ends the session as the control window's "Kick session" does; false when it was gone already.
bool kick(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SessionRef session = target(cx, args);
    if (!session) return false;
    HttpSessionManager* manager = session->getManager();
    // False both when there is no manager and when the manager's kick reports that nothing was
    // ended.
    args.rval().setBoolean(manager && manager->kick(session));
    return true;
}

const JSFunctionSpec kMethods[] = {
    JS_FN("getGuid", getGuid, 0, 0),
    JS_FN("getDbId", getDbId, 0, 0),
    JS_FN("getCreationTime", getCreationTime, 0, 0),
    JS_FN("getRemoteAddress", getRemoteAddress, 0, 0),
    JS_FN("getUserGuid", getUserGuid, 0, 0),
    JS_FN("getAttribute", (jshost::getNamedValue<target, Attributes>), 1, 0),
    JS_FN("setAttribute", (jshost::setNamedValue<target, Attributes>), 2, 0),
    JS_FN("removeAttribute", (jshost::removeNamedValue<target, Attributes>), 1, 0),
    JS_FN("invalidate", invalidate, 0, 0),
    JS_FN("getUserAgent", getUserAgent, 0, 0),
    JS_FN("getToken", getToken, 0, 0),
    JS_FN("kick", kick, 0, 0),
    JS_FS_END,
};

const HostClass kHostClass = {HostClassId::kSession, &kClass, nullptr, 0, kMethods};

}  // namespace

const HostClass& jshost::sessionClass() { return kHostClass; }
