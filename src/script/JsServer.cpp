// The "server" object: runs further files of the site within the page and hands out the manager
// objects; every getter makes a new object.
#include "script/JsServer.h"

#include "script/Engine.h"
#include "script/JsRecords.h"
#include "script/PageFile.h"
#include "script/PageTranslator.h"
#include "script/ScriptRun.h"
#include "transcode/Transcoder.h"

namespace {

const JSClass kClass = {"Server", 0, JS_NULL_CLASS_OPS, JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// `this` when it is a Server object; raises the invalid usage otherwise.
JSObject* target(JSContext* cx, const JS::CallArgs& args) {
    JSObject* self = jshost::thisOf(args, &kClass);
    if (!self) jshost::invalidUsage(cx, args);
    return self;
}

// Runs a file of the site (found as includes are) with the server object as its scope: its
// top-level variables become properties of the server object, and it writes to the page's
// response. True once the file ran, whatever it did; false, with nothing written, when there is
// no such file. A script error inside the file is reported at once and the page goes on; a stopped
// run (its time limit) ends the page.
bool execute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject self(cx, target(cx, args));
    std::string path;
    if (!self || !jshost::stringArgument(cx, args, 0, path)) return false;
    ScriptRun* run = jshost::currentRun(cx);
    std::string filePath;
    if (!run || !PageTranslator::resolveSitePath(&run->request, path, filePath)) {
        args.rval().setBoolean(false);
        return true;
    }
    PageFile file(filePath);
    if (!file.isOpen()) {
        args.rval().setBoolean(false);
        return true;
    }
    bool stopped = false;
    run->engine.evaluate(file, cx, self, &stopped);
    if (stopped) return false;
    args.rval().setBoolean(true);
    return true;
}

// The getters of the managers: each answers a new object of its class.
template <HostClassId id>
bool getManager(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    return target(cx, args) && jshost::returnObject(cx, args, jshost::newHostObject(cx, id));
}

// Whether streams can be transcoded (ffmpeg was found at start), so every audio format plays.
bool canTranscode(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!target(cx, args)) return false;
    args.rval().setBoolean(Transcoder::instance().available());
    return true;
}

const JSFunctionSpec kMethods[] = {
    JS_FN("canTranscode", canTranscode, 0, 0),
    JS_FN("execute", execute, 1, 0),
    JS_FN("getDatabaseManager", getManager<HostClassId::kDatabaseManager>, 0, 0),
    JS_FN("getHttpServer", getManager<HostClassId::kHttpServer>, 0, 0),
    JS_FN("getIndexer", getManager<HostClassId::kIndexer>, 0, 0),
    JS_FN("getLibrary", getManager<HostClassId::kLibrary>, 0, 0),
    JS_FN("getLogManager", getManager<HostClassId::kLogManager>, 0, 0),
    JS_FN("getShareManager", getManager<HostClassId::kShareManager>, 0, 0),
    JS_FN("getUserManager", getManager<HostClassId::kUserManager>, 0, 0),
    JS_FN("getAdministration", getManager<HostClassId::kAdministration>, 0, 0),
    JS_FS_END,
};

const HostClass kHostClass = {HostClassId::kServer, &kClass, nullptr, 0, kMethods};

}  // namespace

const HostClass& jshost::serverClass() { return kHostClass; }
