/*
 * Shared helpers of the host classes: checking `this`, raising invalid usages, moving strings
 * between script and native code as bytes, and making host objects on the current run's global.
 */
#include "script/JsHost.h"

#include "http/Session.h"
#include "script/HostNative.h"

namespace jshost {

bool invalidUsage(JSContext* cx, const JS::CallArgs& args) {
    // Kept when the callee is no function, has no name, or its name cannot be converted.
    std::string name = "function";
    JSObject* callee = &args.callee();
    if (JS_ObjectIsFunction(callee)) {
        if (JSString* id = JS_GetFunctionId(JS_GetObjectFunction(callee))) {
            std::string bytes;
            if (stringBytes(cx, id, bytes)) name = bytes;
        }
    }
    JS_ReportErrorLatin1(cx, "Invalid usage of %s", name.c_str());
    return false;
}

JSObject* thisOf(const JS::CallArgs& args, const JSClass* clasp) {
    if (!args.thisv().isObject()) return nullptr;
    JSObject* object = &args.thisv().toObject();
    // Classes are compared by JSClass pointer, so only objects made with exactly that class match.
    return JS::GetClass(object) == clasp ? object : nullptr;
}

JSString* newByteString(JSContext* cx, const std::string& bytes) {
    return JS_NewStringCopyN(cx, bytes.data(), bytes.size());
}

bool stringBytes(JSContext* cx, JSString* string, std::string& bytes) {
    // Rooted so the string stays alive across the calls below.
    JS::RootedString rooted(cx, string);
    const size_t length = JS_GetStringLength(rooted);
    bytes.assign(length, '\0');
    // An empty string needs no encoding; otherwise the buffer holds one byte per character, so
    // "abc" fills three bytes.
    return length == 0 || JS_EncodeStringToBuffer(cx, rooted, &bytes[0], length);
}

bool valueBytes(JSContext* cx, JS::HandleValue value, std::string& bytes) {
    JS::RootedString string(cx, JS::ToString(cx, value));
    return string && stringBytes(cx, string, bytes);
}

bool stringArgument(JSContext* cx, const JS::CallArgs& args, unsigned index, std::string& bytes) {
    if (index >= args.length()) return invalidUsage(cx, args);
    return valueBytes(cx, args[index], bytes);
}

bool returnBytes(JSContext* cx, const JS::CallArgs& args, const std::string& bytes) {
    JSString* string = newByteString(cx, bytes);
    if (!string) return false;
    args.rval().setString(string);
    return true;
}

JSObject* newHostObject(JSContext* cx, HostClassId id) {
    JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
    if (!global) return nullptr;
    // The object takes its class from this prototype, so its class is whatever hostPrototype
    // defined for id.
    JS::RootedObject prototype(cx, hostPrototype(cx, global, id));
    if (!prototype) return nullptr;
    const JSClass* clasp = JS::GetClass(prototype);
    return JS_NewObjectWithGivenProto(cx, clasp, prototype);
}

JSObject* newSessionObject(JSContext* cx, std::shared_ptr<Session> session) {
    JS::RootedObject object(cx, newHostObject(cx, HostClassId::kSession));
    if (!object) return nullptr;
    attachNative<std::shared_ptr<Session>>(object, std::move(session));
    return object;
}

}  // namespace jshost
