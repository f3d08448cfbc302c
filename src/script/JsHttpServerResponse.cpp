// The "response" object: writes to the response of the running page.
#include <cstring>

#include "http/HttpServerResponse.h"
#include "script/JsHost.h"
#include "script/ScriptRun.h"

namespace {

// Like the request object, it carries no native data; target() reaches the response through the
// current run.
const JSClass kClass = {"HttpServerResponse", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The run's response when `this` is a response object; raises the invalid usage otherwise.
HttpServerResponse* target(JSContext* cx, const JS::CallArgs& args) {
    ScriptRun* run = jshost::currentRun(cx);
    // Both the class of `this` and a current run are required; otherwise invalidUsage raises the
    // error and null is returned.
    if (!jshost::thisOf(args, &kClass) || !run) {
        jshost::invalidUsage(cx, args);
        return nullptr;
    }
    return &run->response;
}

// Writes the string form of `value` up to its first zero character. Latin-1 strings, the usual
// kind, go out from the engine's own characters without a copy.
bool writeUntilZero(JSContext* cx, HttpServerResponse& response, JS::HandleValue value) {
    // ToString may call a script's own toString and can fail; a null string means an exception is
    // already pending.
    JS::RootedString string(cx, JS::ToString(cx, value));
    // Flattening to a linear string gives one contiguous run of characters to read from.
    JSLinearString* linear = string ? JS_EnsureLinearString(cx, string) : nullptr;
    if (!linear) return false;
    if (JS::LinearStringHasLatin1Chars(linear)) {
        // The character pointer points into engine memory, so no garbage collection may happen
        // until response.write returns. Nothing between here and there may allocate script
        // objects.
        JS::AutoCheckCannotGC noGC;
        const char* chars = reinterpret_cast<const char*>(JS::GetLatin1LinearStringChars(noGC, linear));
        size_t length = JS::GetLinearStringLength(linear);
        // A zero character cuts the text short. "ab\0cd" has length 5, memchr finds the zero at
        // offset 2, and only "ab" is written.
        if (const void* zero = std::memchr(chars, 0, length)) length = static_cast<size_t>(static_cast<const char*>(zero) - chars);
        response.write(chars, length);
        return true;
    }
    std::string bytes;
    if (!jshost::stringBytes(cx, string, bytes)) return false;
    // strlen stops at the first zero byte of the converted bytes, so this path cuts at a zero just
    // as the Latin-1 path does.
    response.write(bytes.c_str(), std::strlen(bytes.c_str()));
    return true;
}

bool write(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    if (!response) return false;
    // write needs at least one argument and ignores the rest. writeLine below demands exactly one.
    if (args.length() < 1) return jshost::invalidUsage(cx, args);
    if (!writeUntilZero(cx, *response, args[0])) return false;
    args.rval().setUndefined();
    return true;
}

bool writeLine(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    if (!response) return false;
    if (args.length() != 1) return jshost::invalidUsage(cx, args);
    if (!writeUntilZero(cx, *response, args[0])) return false;
    // The newline is a single LF, written after the text.
    response->write("\n", 1);
    args.rval().setUndefined();
    return true;
}

// Every character as one byte, zero bytes included: binary data read as a string goes out unchanged.
bool binaryWrite(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    if (!response) return false;
    // Unlike write, the argument must already be a string; a number or object is refused rather
    // than converted.
    if (args.length() < 1 || !args[0].isString()) return jshost::invalidUsage(cx, args);
    std::string bytes;
    if (!jshost::stringBytes(cx, args[0].toString(), bytes)) return false;
    // The string overload writes the whole byte string, so zero bytes inside it go out as well.
    response->write(bytes);
    args.rval().setUndefined();
    return true;
}

bool flush(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    if (!response) return false;
    response->flush();
    args.rval().setUndefined();
    return true;
}

bool redirect(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    std::string url;
    if (!response || !jshost::stringArgument(cx, args, 0, url)) return false;
    response->redirect(url);
    args.rval().setUndefined();
    return true;
}

bool setContentType(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    std::string type;
    if (!response || !jshost::stringArgument(cx, args, 0, type)) return false;
    response->setContentType(type);
    args.rval().setUndefined();
    return true;
}

bool setContentLength(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    if (!response) return false;
    if (args.length() < 1) return jshost::invalidUsage(cx, args);
    int32_t length = 0;
    // ToInt32 wraps modulo 2^32: 4294967297 becomes 1, NaN becomes 0, and -1 passes through
    // unchanged.
    if (!JS::ToInt32(cx, args[0], &length)) return false;
    response->setContentLength(length);
    args.rval().setUndefined();
    return true;
}

// A header name is a token; neither it nor the value may hold a line break, which would let the
// value start headers of its own.
bool validHeader(const std::string& name, const std::string& value) {
    if (name.empty()) return false;
    // "X-Id" passes. "X Id" fails on the space (0x20), and "a:b" fails on the colon, as does any
    // control or non-ASCII byte.
    for (const unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    // The value may hold any byte except CR, LF and zero, tabs included.
    for (const unsigned char c : value)
        if (c == '\r' || c == '\n' || c == 0) return false;
    return true;
}

bool setHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    std::string name, value;
    if (!response || !jshost::stringArgument(cx, args, 0, name) || !jshost::stringArgument(cx, args, 1, value))
        return false;
    // Only after both arguments are converted is the pair checked, and a bad pair leaves the
    // response's headers untouched.
    if (!validHeader(name, value)) return jshost::invalidUsage(cx, args);
    response->setHeader(name, value);
    args.rval().setUndefined();
    return true;
}

bool removeHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    std::string name;
    if (!response || !jshost::stringArgument(cx, args, 0, name)) return false;
    response->removeHeader(name);
    args.rval().setUndefined();
    return true;
}

// A status from 100 to 599; the sub-status goes back to 0.
bool setStatus(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    HttpServerResponse* response = target(cx, args);
    if (!response) return false;
    if (args.length() < 1) return jshost::invalidUsage(cx, args);
    int32_t status = 0;
    // Conversion happens before the range check: "404" and 404.7 both become 404, while 99 or 600
    // are refused.
    if (!JS::ToInt32(cx, args[0], &status)) return false;
    if (status < 100 || status > 599) return jshost::invalidUsage(cx, args);
    response->setStatus(status);
    // The status is set first and the sub-status cleared after it, so no sub-status from an
    // earlier call outlives a new status.
    response->setSubStatus(0);
    args.rval().setUndefined();
    return true;
}

// The declared lengths are informational; each method enforces its own count, and writeLine alone
// demands exactly one argument.
const JSFunctionSpec kMethods[] = {
    JS_FN("write", write, 1, 0),
    JS_FN("writeLine", writeLine, 1, 0),
    JS_FN("binaryWrite", binaryWrite, 1, 0),
    JS_FN("flush", flush, 0, 0),
    JS_FN("redirect", redirect, 1, 0),
    JS_FN("setContentType", setContentType, 1, 0),
    JS_FN("setContentLength", setContentLength, 1, 0),
    JS_FN("setHeader", setHeader, 2, 0),
    JS_FN("removeHeader", removeHeader, 1, 0),
    JS_FN("setStatus", setStatus, 1, 0),
    JS_FS_END,
};

// Ties the kHttpServerResponse id to this JSClass and its method table.
const HostClass kHostClass = {HostClassId::kHttpServerResponse, &kClass, nullptr, 0, kMethods};

}  // namespace

// Returns a reference to a namespace-level constant, valid for the whole program.
const HostClass& jshost::httpServerResponseClass() { return kHostClass; }
