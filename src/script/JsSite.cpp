// The "site" object: the live site of the request, shared by reference. Its attributes and options
// are changed in place under the site's own lock.
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "site/Site.h"

namespace {

using SiteRef = std::shared_ptr<Site>;

const JSClass kClass = {"Site", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                        JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The site of `this`, held for the call; raises the invalid usage when there is none.
SiteRef target(JSContext* cx, const JS::CallArgs& args) {
    JSObject* object = jshost::thisOf(args, &kClass);
    SiteRef* site = jshost::nativeOf<SiteRef>(object);
    if (!site || !*site) {
        jshost::invalidUsage(cx, args);
        return nullptr;
    }
    return *site;
}

bool returnOptional(JSContext* cx, const JS::CallArgs& args, const std::optional<std::string>& value) {
    if (!value) {
        args.rval().setNull();
        return true;
    }
    return jshost::returnBytes(cx, args, *value);
}

bool getName(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    return site && jshost::returnBytes(cx, args, site->getName());
}

bool getPath(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    return site && jshost::returnBytes(cx, args, site->getPath());
}

bool getAttribute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    std::string name;
    return site && jshost::stringArgument(cx, args, 0, name) && returnOptional(cx, args, site->getAttribute(name));
}

bool setAttribute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    std::string name, value;
    if (!site || !jshost::stringArgument(cx, args, 0, name) || !jshost::stringArgument(cx, args, 1, value))
        return false;
    site->setAttribute(name, value);
    args.rval().setUndefined();
    return true;
}

bool removeAttribute(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    std::string name;
    if (!site || !jshost::stringArgument(cx, args, 0, name)) return false;
    site->removeAttribute(name);
    args.rval().setUndefined();
    return true;
}

bool getAttributeNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    return site && jshost::returnStrings(cx, args, site->getAttributeNames());
}

bool getOption(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    std::string name;
    return site && jshost::stringArgument(cx, args, 0, name) && returnOptional(cx, args, site->getOption(name));
}

bool setOption(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    std::string name, value;
    if (!site || !jshost::stringArgument(cx, args, 0, name) || !jshost::stringArgument(cx, args, 1, value))
        return false;
    site->setOption(name, value);
    args.rval().setUndefined();
    return true;
}

bool removeOption(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    std::string name;
    if (!site || !jshost::stringArgument(cx, args, 0, name)) return false;
    site->removeOption(name);
    args.rval().setUndefined();
    return true;
}

bool getOptionNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    return site && jshost::returnStrings(cx, args, site->getOptionNames());
}

const JSFunctionSpec kMethods[] = {
    JS_FN("getName", getName, 0, 0),
    JS_FN("getPath", getPath, 0, 0),
    JS_FN("getAttribute", getAttribute, 1, 0),
    JS_FN("setAttribute", setAttribute, 2, 0),
    JS_FN("removeAttribute", removeAttribute, 1, 0),
    JS_FN("getAttributeNames", getAttributeNames, 0, 0),
    JS_FN("getOption", getOption, 1, 0),
    JS_FN("setOption", setOption, 2, 0),
    JS_FN("removeOption", removeOption, 1, 0),
    JS_FN("getOptionNames", getOptionNames, 0, 0),
    JS_FS_END,
};

const HostClass kHostClass = {HostClassId::kSite, &kClass, nullptr, 0, kMethods};

}  // namespace

namespace jshost {

const HostClass& siteClass() { return kHostClass; }

JSObject* newSiteObject(JSContext* cx, std::shared_ptr<Site> site) {
    JS::RootedObject object(cx, newHostObject(cx, HostClassId::kSite));
    if (!object) return nullptr;
    attachNative<SiteRef>(object, std::move(site));
    return object;
}

}  // namespace jshost
