// The administration object of pages ("server.getAdministration()"): hands the page's request to
// the administration area it names and answers the JSON text to write. Every check happens there.
#include "admin/Administration.h"
#include "admin/SetupGate.h"
#include "script/JsUtilities.h"
#include "script/ScriptRun.h"

namespace {

const JSClass kClass = {"Administration", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT,
                        JS_NULL_OBJECT_OPS};

// answer(area): sets the response's status and content type and returns the body.
bool answer(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!jshost::thisOf(args, &kClass)) return jshost::invalidUsage(cx, args);
    std::string area;
    if (!jshost::stringArgument(cx, args, 0, area)) return false;
    ScriptRun* run = jshost::currentRun(cx);
    if (!run) return jshost::invalidUsage(cx, args);
    return jshost::returnBytes(cx, args, administration::answer(area, run->request, run->response));
}

// Whether the server still waits for its first account (the log-on page then leads to set-up).
bool isSetupOpen(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!jshost::thisOf(args, &kClass)) return jshost::invalidUsage(cx, args);
    args.rval().setBoolean(SetupGate::instance().isOpen());
    return true;
}

const JSFunctionSpec kMethods[] = {
    JS_FN("answer", answer, 1, 0),
    JS_FN("isSetupOpen", isSetupOpen, 0, 0),
    JS_FS_END,
};

const HostClass kHostClass = {HostClassId::kAdministration, &kClass, nullptr, 0, kMethods};

}  // namespace

const HostClass& jshost::administrationClass() { return kHostClass; }
