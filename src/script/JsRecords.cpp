// Helpers shared by the record and manager classes.
#include "script/JsRecords.h"

namespace jshost {

// Each string becomes a byte string through newByteString; the first one that cannot be made fails
// the whole call with its exception pending.
bool returnStrings(JSContext* cx, const JS::CallArgs& args, const std::vector<std::string>& strings) {
    return returnArray(cx, args, strings, [](JSContext* context, const std::string& text, JS::MutableHandleValue element) {
        JSString* string = newByteString(context, text);
        if (!string) return false;
        element.setString(string);
        return true;
    });
}

bool returnOptionalBytes(JSContext* cx, const JS::CallArgs& args, const std::optional<std::string>& value) {
    if (!value) {
        args.rval().setNull();
        return true;
    }
    return returnBytes(cx, args, *value);
}

bool returnObject(JSContext* cx, const JS::CallArgs& args, JSObject* object) {
    if (!object) {
        // An error that a maker already raised is kept rather than replaced by out-of-memory.
        if (!JS_IsExceptionPending(cx)) JS_ReportOutOfMemory(cx);
        return false;
    }
    args.rval().setObject(*object);
    return true;
}

bool dbIdArgument(JSContext* cx, const JS::CallArgs& args, unsigned index, uint32_t& dbId) {
    if (index >= args.length()) return invalidUsage(cx, args);
    // ToUint32 wraps and truncates: -1 becomes 4294967295, 2.9 becomes 2, and a non-numeric string
    // becomes 0.
    return JS::ToUint32(cx, args[index], &dbId);
}

}  // namespace jshost
