// The "request" object: reads the request of the running page.
#include "http/HttpServerRequest.h"
#include "script/JsHost.h"
#include "script/JsRecords.h"
#include "script/ScriptRun.h"
#include "security/User.h"

namespace {

// The object holds no request of its own. Every method finds the request through the script run
// that is current on the context, so one JSClass serves every run.
const JSClass kClass = {"HttpServerRequest", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The run's request when `this` is a request object; raises the invalid usage otherwise.
HttpServerRequest* target(JSContext* cx, const JS::CallArgs& args) {
    ScriptRun* run = jshost::currentRun(cx);
    // `this` is checked before the run, and both must hold before the pointer is taken. The
    // returned pointer lies inside the ScriptRun, so it is good only while that run is current.
    if (!jshost::thisOf(args, &kClass) || !run) {
        jshost::invalidUsage(cx, args);
        return nullptr;
    }
    return &run->request;
}

bool getMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    // When target fails, invalidUsage has already raised the error, and the false here passes it
    // on to the engine.
    return request && jshost::returnBytes(cx, args, request->getMethod());
}

bool getParameter(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    std::string name;
    if (!request || !jshost::stringArgument(cx, args, 0, name)) return false;
    std::string value;
    // An absent parameter gives null rather than an empty string, so a page can tell a missing
    // parameter from one sent empty: "?a=" yields "" for "a", but null for "b".
    if (!request->getParameter(name, value)) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, value);
}

bool getParameterNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    // The names come back as an array of strings built by returnStrings.
    return request && jshost::returnStrings(cx, args, request->getParameterNames());
}

bool getRemoteAddress(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    return request && jshost::returnBytes(cx, args, request->getRemoteAddress());
}

// A User object with its own copy of the request's user; undefined without one.
bool getUser(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    if (!request) return false;
    // getUser is read twice: once to test for a user, once to copy it into the new User object.
    // That object then keeps its own copy, apart from the request.
    if (!request->getUser()) {
        args.rval().setUndefined();
        return true;
    }
    return jshost::returnObject(cx, args, jshost::newUserObject(cx, *request->getUser()));
}

bool getAttribute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    std::string name;
    if (!request || !jshost::stringArgument(cx, args, 0, name)) return false;
    std::string value;
    // Same contract as getParameter: null for a missing attribute, the stored text otherwise.
    if (!request->getAttribute(name, value)) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, value);
}

// A request header by name, without regard to case; null when the request has none.
bool getHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    std::string name;
    if (!request || !jshost::stringArgument(cx, args, 0, name)) return false;
    std::string value;
    if (!request->getHeader(name, value)) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, value);
}

bool setAttribute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    std::string name, value;
    // Both arguments must convert. If the value fails, the request is left unchanged and the
    // conversion's error stays pending.
    if (!request || !jshost::stringArgument(cx, args, 0, name) || !jshost::stringArgument(cx, args, 1, value))
        return false;
    request->setAttribute(name, value);
    // The setters return undefined, so scripts get no value from them to chain on.
    args.rval().setUndefined();
    return true;
}

bool removeAttribute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerRequest* request = target(cx, args);
    std::string name;
    if (!request || !jshost::stringArgument(cx, args, 0, name)) return false;
    request->removeAttribute(name);
    args.rval().setUndefined();
    return true;
}

// The number in each entry is only the function's declared length. Argument checks happen inside
// each method through stringArgument.
const JSFunctionSpec kMethods[] = {
    JS_FN("getMethod", getMethod, 0, 0),
    JS_FN("getParameter", getParameter, 1, 0),
    JS_FN("getParameterNames", getParameterNames, 0, 0),
    JS_FN("getRemoteAddress", getRemoteAddress, 0, 0),
    JS_FN("getUser", getUser, 0, 0),
    JS_FN("getAttribute", getAttribute, 1, 0),
    JS_FN("getHeader", getHeader, 1, 0),
    JS_FN("setAttribute", setAttribute, 2, 0),
    JS_FN("removeAttribute", removeAttribute, 1, 0),
    JS_FS_END,
};

// Ties the kHttpServerRequest id to this JSClass and the method table above.
const HostClass kHostClass = {HostClassId::kHttpServerRequest, &kClass, nullptr, 0, kMethods};

}  // namespace

// Returns a reference to a namespace-level constant, so it stays valid for the whole program.
const HostClass& jshost::httpServerRequestClass() { return kHostClass; }
