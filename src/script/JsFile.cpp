// File objects of pages: a path of the request's site, resolved when the object is made, with
// simple questions about it and a directory listing.
#include <boost/regex.hpp>

#include <filesystem>
#include <system_error>

#include "http/HttpServerRequest.h"
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "script/JsUtilities.h"
#include "script/PageTranslator.h"
#include "script/ScriptRun.h"

namespace fs = std::filesystem;

namespace {

const JSClass kClass = {"File", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                        JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The physical path of `this`; raises the invalid usage when it is no File object.
const std::string* target(JSContext* cx, const JS::CallArgs& args) {
    JSObject* object = jshost::thisOf(args, &kClass);
    const std::string* path = jshost::nativeOf<std::string>(object);
    if (!path) jshost::invalidUsage(cx, args);
    return path;
}

JSObject* newFile(JSContext* cx, const std::string& path) {
    JS::RootedObject object(cx, jshost::newHostObject(cx, HostClassId::kFile));
    if (object) jshost::attachNative<std::string>(object, path);
    return object;
}

// new File(path): the path goes through the site's rules (no "..", no backslash, inside the root).
bool construct(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.isConstructing() || args.length() < 1) return jshost::invalidUsage(cx, args);
    std::string path, filePath;
    if (!jshost::valueBytes(cx, args[0], path)) return false;
    ScriptRun* run = jshost::currentRun(cx);
    if (!run || !PageTranslator::resolveSitePath(&run->request, path, filePath))
        return jshost::invalidUsage(cx, args);
    JSObject* object = newFile(cx, filePath);
    if (!object) return false;
    args.rval().setObject(*object);
    return true;
}

// What is at the path: not_found when nothing is, none on any other file-system error.
fs::file_type typeOf(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (status.type() == fs::file_type::not_found) return fs::file_type::not_found;
    return error ? fs::file_type::none : status.type();
}

bool getName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const std::string* path = target(cx, args);
    if (!path) return false;
    // "sub/" names sub, like "sub".
    std::string trimmed = *path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    return jshost::returnBytes(cx, args, fs::path(trimmed).filename().string());
}

bool exists(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const std::string* path = target(cx, args);
    if (!path) return false;
    const fs::file_type type = typeOf(*path);
    args.rval().setBoolean(type != fs::file_type::not_found && type != fs::file_type::none);
    return true;
}

bool isDirectory(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const std::string* path = target(cx, args);
    if (!path) return false;
    args.rval().setBoolean(typeOf(*path) == fs::file_type::directory);
    return true;
}

// True for anything that is not a directory, a missing path included.
bool isFile(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const std::string* path = target(cx, args);
    if (!path) return false;
    const fs::file_type type = typeOf(*path);
    args.rval().setBoolean(type != fs::file_type::directory && type != fs::file_type::none);
    return true;
}

// Creates the folder in an existing parent; false when it was there already or cannot be made.
bool createDirectory(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const std::string* path = target(cx, args);
    if (!path) return false;
    std::error_code error;
    const bool created = fs::create_directory(*path, error);
    args.rval().setBoolean(created && !error);
    return true;
}

// The entries of the folder as File objects; with exactly one argument only those in whose name
// the pattern matches somewhere. Undefined when the folder cannot be listed.
bool getFiles(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const std::string* path = target(cx, args);
    if (!path) return false;
    boost::regex pattern;
    const bool filtered = args.length() == 1;
    if (filtered) {
        std::string text;
        if (!jshost::valueBytes(cx, args[0], text)) return false;
        try {
            pattern.assign(text, boost::regex::perl);
        } catch (const std::exception&) {
            return jshost::invalidUsage(cx, args);
        }
    }
    std::vector<std::string> entries;
    std::error_code error;
    fs::directory_iterator it(*path, error);
    if (error) {
        args.rval().setUndefined();
        return true;
    }
    for (; it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        try {
            if (filtered && !boost::regex_search(name, pattern)) continue;
        } catch (const std::exception&) {
            continue;  // a pattern too complex for this name
        }
        entries.push_back(it->path().string());
    }
    if (error) {
        args.rval().setUndefined();
        return true;
    }
    return jshost::returnRecords(cx, args, entries,
                                 [](JSContext* context, const std::string& entry) { return newFile(context, entry); });
}

const JSFunctionSpec kMethods[] = {
    JS_FN("getName", getName, 0, 0),
    JS_FN("exists", exists, 0, 0),
    JS_FN("isDirectory", isDirectory, 0, 0),
    JS_FN("isFile", isFile, 0, 0),
    JS_FN("createDirectory", createDirectory, 0, 0),
    JS_FN("getFiles", getFiles, 1, 0),
    JS_FS_END,
};

const HostClass kHostClass = {HostClassId::kFile, &kClass, construct, 1, kMethods};

}  // namespace

const HostClass& jshost::fileClass() { return kHostClass; }
