// The library object of pages: the media library's answers as JSON text, always for the user of
// the request at the client's address, so a page cannot ask for more than that user may see.
#include "http/HttpServerRequest.h"
#include "library/Library.h"
#include "library/LibraryJson.h"
#include "script/JsLibrary.h"
#include "script/ScriptRun.h"
#include "security/User.h"

namespace {

const JSClass kClass = {"Library", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

enum class Question { kLibrary, kUserData, kChange };

// The JSON text of one answer (see docs/BROWSER-INTERFACE.md); an answer that failed is
// {"error", "message", "status"}. `parameters` is an object whose properties are read as strings;
// missing, null and undefined ones are empty.
bool ask(JSContext* cx, unsigned argc, JS::Value* vp, Question question) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string what;
    if (!jshost::thisOf(args, &kClass) || !jshost::stringArgument(cx, args, 0, what)) return jshost::invalidUsage(cx, args);
    JS::RootedObject parameters(cx);
    if (args.length() > 1 && args[1].isObject()) parameters = &args[1].toObject();
    else if (args.length() > 1 && !args[1].isNullOrUndefined()) return jshost::invalidUsage(cx, args);

    Library* library = Library::instance();
    ScriptRun* run = jshost::currentRun(cx);
    Library::Viewer viewer;
    if (library && run && run->request.getUser())
        viewer = library->viewer(*run->request.getUser(), run->request.getRemoteAddress());

    bool failed = false;
    const auto parameter = [&](const char* name) -> std::string {
        if (!parameters || failed) return std::string();
        JS::RootedValue value(cx);
        std::string bytes;
        if (!JS_GetProperty(cx, parameters, name, &value)) {
            failed = true;
            return bytes;
        }
        if (value.isNullOrUndefined()) return bytes;
        if (!jshost::valueBytes(cx, value, bytes)) failed = true;
        return bytes;
    };
    if (!library) return jshost::returnBytes(cx, args, "{\"error\":\"unavailable\",\"message\":\"The library is not running.\",\"status\":503}");
    // A change never rides on a link someone follows: the page checks the token, this the method.
    if (question == Question::kChange && (!run || run->request.getMethod() != "POST"))
        return jshost::returnBytes(cx, args, "{\"error\":\"method-not-allowed\",\"message\":\"Changes take POST requests only.\",\"status\":405}");
    libraryjson::Answer result;
    if (question == Question::kLibrary) result = libraryjson::answer(*library, viewer, what, parameter);
    else if (question == Question::kUserData) result = libraryjson::userData(*library, viewer, what, parameter);
    else result = libraryjson::change(*library, viewer, what, parameter);
    if (failed) return false;
    return jshost::returnBytes(cx, args, result.json);
}

// answer(what, parameters): the library's lists for this user.
bool answer(JSContext* cx, unsigned argc, JS::Value* vp) { return ask(cx, argc, vp, Question::kLibrary); }
// userData(what, parameters): this user's playlists, favourites and plays.
bool userData(JSContext* cx, unsigned argc, JS::Value* vp) { return ask(cx, argc, vp, Question::kUserData); }
// change(what, parameters): changes to them, in POST requests only.
bool change(JSContext* cx, unsigned argc, JS::Value* vp) { return ask(cx, argc, vp, Question::kChange); }

const JSFunctionSpec kMethods[] = {
    JS_FN("answer", answer, 2, 0),
    JS_FN("userData", userData, 2, 0),
    JS_FN("change", change, 2, 0),
    JS_FS_END,
};

const HostClass kHostClass = {HostClassId::kLibrary, &kClass, nullptr, 0, kMethods};

}  // namespace

const HostClass& jshost::libraryClass() { return kHostClass; }
