// The log object of pages: lines under the category "JsLogManager".
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "script/JsUtilities.h"

namespace {

constexpr const char* kCategory = "JsLogManager";

// No class ops and no reserved slots: a LogManager object carries no data of its own, and each
// method only checks that `this` has this class before reaching the log.
const JSClass kClass = {"LogManager", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// A page's text may not start lines of its own in the log: control characters go as %XX.
std::string withoutControls(const std::string& text) {
    std::string clean;
    for (const char c : text) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise compare
        // as negative, pass the `< 0x20` test and be escaped, breaking every non-ASCII character.
        const unsigned char byte = static_cast<unsigned char>(c);
        // A newline becomes %0A, a tab %09 and DEL %7F, so the text a, newline, b is logged as
        // a%0Ab; bytes from 0x80 up pass through unchanged.
        if (byte < 0x20 || byte == 0x7f)
            clean += formatString("%%%02X", byte);
        else
            clean += c;
    }
    return clean;
}

enum class Level { kDebug, kInfo, kWarning };

bool log(JSContext* cx, unsigned argc, JS::Value* vp, Level level) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string text;
    // `this` is checked before the argument is read, so a method detached from its object fails as
    // an invalid usage whatever it was passed.
    if (!jshost::thisOf(args, &kClass)) return jshost::invalidUsage(cx, args);
    if (!jshost::stringArgument(cx, args, 0, text)) return false;
    // The text is never a format: a "%" in it is just a character.
    const std::string line = withoutControls(text);
    switch (level) {
        case Level::kDebug: LOG_DEBUG(kCategory, "%s", line.c_str()); break;
        case Level::kInfo: LOG_INFO(kCategory, "%s", line.c_str()); break;
        case Level::kWarning: LOG_WARNING(kCategory, "%s", line.c_str()); break;
    }
    args.rval().setUndefined();
    return true;
}

bool debug(JSContext* cx, unsigned argc, JS::Value* vp) { return log(cx, argc, vp, Level::kDebug); }
bool info(JSContext* cx, unsigned argc, JS::Value* vp) { return log(cx, argc, vp, Level::kInfo); }
bool warning(JSContext* cx, unsigned argc, JS::Value* vp) { return log(cx, argc, vp, Level::kWarning); }

bool isDebug(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!jshost::thisOf(args, &kClass)) return jshost::invalidUsage(cx, args);
    LogManager* manager = LogManager::instance();
    // With no LogManager instance the answer is false instead of an error.
    args.rval().setBoolean(manager && manager->isDebug());
    return true;
}

const JSFunctionSpec kMethods[] = {
    JS_FN("debug", debug, 1, 0),
    JS_FN("info", info, 1, 0),
    JS_FN("warning", warning, 1, 0),
    JS_FN("isDebug", isDebug, 0, 0),
    JS_FS_END,
};

const HostClass kHostClass = {HostClassId::kLogManager, &kClass, nullptr, 0, kMethods};

}  // namespace

const HostClass& jshost::logManagerClass() { return kHostClass; }
