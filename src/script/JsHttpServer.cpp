// The HTTP server object of pages and its session manager: sessions by guid and a snapshot of all.
#include "http/HttpServer.h"
#include "http/HttpSessionManager.h"
#include "script/JsRecords.h"
#include "script/JsUtilities.h"

namespace {

const JSClass kServerClass = {"HttpServer", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                              JS_NULL_OBJECT_OPS};
const JSClass kSessionsClass = {"HttpSessionManager", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                                JS_NULL_OBJECT_OPS};

// The running server's session manager when `this` is of `clasp`; raises the invalid usage otherwise.
HttpSessionManager* sessions(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp) {
    HttpServer* server = HttpServer::instance();
    if (!jshost::thisOf(args, clasp) || !server) {
        jshost::invalidUsage(cx, args);
        return nullptr;
    }
    return &server->getSessionManager();
}

bool getSessionManager(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return sessions(cx, args, &kServerClass) &&
           jshost::returnObject(cx, args, jshost::newHostObject(cx, HostClassId::kHttpSessionManager));
}

// A Session object, or undefined for a guid no session has.
bool findSessionByGuid(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpSessionManager* manager = sessions(cx, args, &kSessionsClass);
    std::string guid;
    if (!manager || !jshost::stringArgument(cx, args, 0, guid)) return false;
    std::shared_ptr<Session> session = manager->findSessionByGuid(guid);
    args.rval().setUndefined();
    if (!session) return true;
    return jshost::returnObject(cx, args, jshost::newSessionObject(cx, std::move(session)));
}

// The sessions of this moment, each as a Session object.
bool getSessions(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpSessionManager* manager = sessions(cx, args, &kSessionsClass);
    if (!manager) return false;
    return jshost::returnRecords(cx, args, manager->getSessions(), [](JSContext* context, const std::shared_ptr<Session>& session) {
        return jshost::newSessionObject(context, session);
    });
}

const JSFunctionSpec kServerMethods[] = {
    JS_FN("getSessionManager", getSessionManager, 0, 0),
    JS_FS_END,
};

const JSFunctionSpec kSessionsMethods[] = {
    JS_FN("findSessionByGuid", findSessionByGuid, 1, 0),
    JS_FN("getSessions", getSessions, 0, 0),
    JS_FS_END,
};

const HostClass kServerHostClass = {HostClassId::kHttpServer, &kServerClass, nullptr, 0, kServerMethods};
const HostClass kSessionsHostClass = {HostClassId::kHttpSessionManager, &kSessionsClass, nullptr, 0, kSessionsMethods};

}  // namespace

const HostClass& jshost::httpServerClass() { return kServerHostClass; }
const HostClass& jshost::httpSessionManagerClass() { return kSessionsHostClass; }
