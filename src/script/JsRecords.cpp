// Helpers shared by the record and manager classes.
#include "script/JsRecords.h"

namespace jshost {

bool returnStrings(JSContext* cx, const JS::CallArgs& args, const std::vector<std::string>& strings) {
    JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
    if (!array) return false;
    uint32_t index = 0;
    JS::RootedValue element(cx);
    for (const std::string& text : strings) {
        JSString* string = newByteString(cx, text);
        if (!string) return false;
        element.setString(string);
        if (JS_SetElement(cx, array, index, element))
            ++index;
        else
            JS_ClearPendingException(cx);
    }
    args.rval().setObject(*array);
    return true;
}

bool returnObject(JSContext* cx, const JS::CallArgs& args, JSObject* object) {
    if (!object) {
        if (!JS_IsExceptionPending(cx)) JS_ReportOutOfMemory(cx);
        return false;
    }
    args.rval().setObject(*object);
    return true;
}

bool dbIdArgument(JSContext* cx, const JS::CallArgs& args, unsigned index, uint32_t& dbId) {
    if (index >= args.length()) return invalidUsage(cx, args);
    return JS::ToUint32(cx, args[index], &dbId);
}

}  // namespace jshost
