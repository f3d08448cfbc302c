// Outgoing HTTP requests of pages: HttpClientRequest (made with new) and the HttpClientResponse its
// execute returns. Each object owns its native request or response until its run ends.
#include "http/HttpClientRequest.h"
#include "http/HttpClientResponse.h"
#include "script/HostNative.h"
#include "script/JsUtilities.h"

namespace {

// Both classes use the native-object flags and operations, so each object carries its
// HttpClientRequest or HttpClientResponse in the reserved slot.
const JSClass kRequestClass = {"HttpClientRequest", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                               JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};
const JSClass kResponseClass = {"HttpClientResponse", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                                JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The native object of `this`; raises the invalid usage when there is none.
template <typename T>
T* target(JSContext* cx, const JS::CallArgs& args, const JSClass* clasp) {
    JSObject* object = jshost::thisOf(args, clasp);
    T* native = jshost::nativeOf<T>(object);
    // One check covers both a wrong `this` and an object without native data; the error is raised
    // here so callers only return false on null.
    if (!native) jshost::invalidUsage(cx, args);
    return native;
}

// Binds target to the request class, so a request method called on a response object raises the
// invalid usage.
HttpClientRequest* request(JSContext* cx, const JS::CallArgs& args) {
    return target<HttpClientRequest>(cx, args, &kRequestClass);
}

// new HttpClientRequest(host, uri, port); a port outside 1-65535 would wrap, so it is refused.
bool construct(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // All three arguments are required and new must be used; extra arguments are ignored.
    if (!args.isConstructing() || args.length() < 3) return jshost::invalidUsage(cx, args);
    std::string host, uri;
    int32_t port = 0;
    // ToInt32 truncates and wraps modulo 2^32, so "8080" gives 8080 and 1.9 gives 1, while 65616
    // (65536 + 80) stays 65616 and is refused below instead of becoming 80.
    if (!jshost::valueBytes(cx, args[0], host) || !jshost::valueBytes(cx, args[1], uri) ||
        !JS::ToInt32(cx, args[2], &port))
        return false;
    if (port < 1 || port > 65535) return jshost::invalidUsage(cx, args);
    // The object is made only after every argument has passed its checks.
    JS::RootedObject object(cx, jshost::newHostObject(cx, HostClassId::kHttpClientRequest));
    if (!object) return false;
    // The range check above makes the uint16_t cast exact.
    jshost::attachNative<HttpClientRequest>(object, host, uri, static_cast<uint16_t>(port));
    args.rval().setObject(*object);
    return true;
}

bool getHost(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    return native && jshost::returnBytes(cx, args, native->getHost());
}

bool getPort(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    if (!native) return false;
    args.rval().setInt32(native->getPort());
    return true;
}

bool getUri(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    return native && jshost::returnBytes(cx, args, native->getUri());
}

bool setMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    std::string method;
    // A missing argument raises the invalid usage through stringArgument; a failed conversion
    // leaves its exception pending.
    if (!native || !jshost::stringArgument(cx, args, 0, method)) return false;
    native->setMethod(method);
    args.rval().setUndefined();
    return true;
}

bool setQueryString(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    std::string query;
    if (!native || !jshost::stringArgument(cx, args, 0, query)) return false;
    native->setQueryString(query);
    args.rval().setUndefined();
    return true;
}

bool setParameter(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    std::string name, value;
    // Both name and value must be given; a missing one raises the invalid usage.
    if (!native || !jshost::stringArgument(cx, args, 0, name) || !jshost::stringArgument(cx, args, 1, value))
        return false;
    native->setParameter(name, value);
    args.rval().setUndefined();
    return true;
}

bool setSecure(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    if (!native) return false;
    // Any value is accepted and taken by truthiness, so 0 or "" turn secure off.
    if (args.length() < 1) return jshost::invalidUsage(cx, args);
    native->setSecure(JS::ToBoolean(args[0]));
    args.rval().setUndefined();
    return true;
}

// An HttpClientResponse, or undefined when no answer came. Blocks the page within the time-outs.
bool execute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientRequest* native = request(cx, args);
    if (!native) return false;
    // Allocated first so execute can fill it; when the exchange fails, the unique_ptr frees it on
    // return.
    auto response = std::make_unique<HttpClientResponse>();
    args.rval().setUndefined();
    // A failed exchange raises nothing: the script gets undefined.
    if (!native->execute(*response)) return true;
    JS::RootedObject object(cx, jshost::newHostObject(cx, HostClassId::kHttpClientResponse));
    // Returning false here also frees the response, as the unique_ptr still owns it.
    if (!object) return false;
    // Ownership moves into the object's holder, so the response lives as long as that holder.
    jshost::attachNative(object, std::move(response));
    args.rval().setObject(*object);
    return true;
}

HttpClientResponse* response(JSContext* cx, const JS::CallArgs& args) {
    return target<HttpClientResponse>(cx, args, &kResponseClass);
}

bool getStatusCode(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientResponse* native = response(cx, args);
    if (!native) return false;
    args.rval().setInt32(native->getStatusCode());
    return true;
}

// The head as received, up to and including its blank line.
bool getHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientResponse* native = response(cx, args);
    return native && jshost::returnBytes(cx, args, native->getHead());
}

bool getBody(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpClientResponse* native = response(cx, args);
    return native && jshost::returnBytes(cx, args, native->getBody());
}

// The counts in JS_FN only set each function's length; the methods check their own arguments.
const JSFunctionSpec kRequestMethods[] = {
    JS_FN("getHost", getHost, 0, 0),
    JS_FN("getPort", getPort, 0, 0),
    JS_FN("getUri", getUri, 0, 0),
    JS_FN("setMethod", setMethod, 1, 0),
    JS_FN("setQueryString", setQueryString, 1, 0),
    JS_FN("setParameter", setParameter, 2, 0),
    JS_FN("setSecure", setSecure, 1, 0),
    JS_FN("execute", execute, 0, 0),
    JS_FS_END,
};

const JSFunctionSpec kResponseMethods[] = {
    JS_FN("getStatusCode", getStatusCode, 0, 0),
    JS_FN("getHeader", getHeader, 0, 0),
    JS_FN("getBody", getBody, 0, 0),
    JS_FS_END,
};

// Only requests have a constructor; responses come only from execute, so new HttpClientResponse
// raises the invalid usage.
const HostClass kRequestHostClass = {HostClassId::kHttpClientRequest, &kRequestClass, construct, 3, kRequestMethods};
const HostClass kResponseHostClass = {HostClassId::kHttpClientResponse, &kResponseClass, nullptr, 0, kResponseMethods};

}  // namespace

const HostClass& jshost::httpClientRequestClass() { return kRequestHostClass; }
const HostClass& jshost::httpClientResponseClass() { return kResponseHostClass; }
