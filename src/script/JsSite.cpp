// The "site" object: the live site of the request, shared by reference. Its attributes and options
// are changed in place under the site's own lock.
#include "script/HostNative.h"
#include "script/JsRecords.h"
#include "site/Site.h"

namespace {

using SiteRef = std::shared_ptr<Site>;

// Native class: each Site object carries a SiteRef, a shared reference to the live site rather
// than a copy.
const JSClass kClass = {"Site", jshost::kNativeClassFlags, &jshost::kNativeClassOps,
                        JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// The site of `this`, held for the call; raises the invalid usage when there is none.
SiteRef target(JSContext* cx, const JS::CallArgs& args) {
    JSObject* object = jshost::thisOf(args, &kClass);
    SiteRef* site = jshost::nativeOf<SiteRef>(object);
    // Either `this` is not a Site object or its reference is empty; both raise the invalid usage.
    if (!site || !*site) {
        jshost::invalidUsage(cx, args);
        return nullptr;
    }
    // Returning a copy of the shared pointer keeps the site alive for the whole call.
    return *site;
}

// The site's attributes (run-time values, never saved) and its options.
struct Attributes {
    // Site already answers an optional, so a missing attribute reaches the script as null with no
    // mapping.
    static std::optional<std::string> get(Site& site, const std::string& name) { return site.getAttribute(name); }
    static void set(Site& site, const std::string& name, const std::string& value) { site.setAttribute(name, value); }
    static void remove(Site& site, const std::string& name) { site.removeAttribute(name); }
};

struct Options {
    // Options use the same three script methods as attributes through this second adapter; only
    // the Site calls differ.
    static std::optional<std::string> get(Site& site, const std::string& name) { return site.getOption(name); }
    static void set(Site& site, const std::string& name, const std::string& value) { site.setOption(name, value); }
    static void remove(Site& site, const std::string& name) { site.removeOption(name); }
};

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

bool getAttributeNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    // The names are a snapshot in the order Site gives them; a name set or removed afterwards is
    // not reflected in the returned array.
    return site && jshost::returnStrings(cx, args, site->getAttributeNames());
}

bool getOptionNames(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const SiteRef site = target(cx, args);
    return site && jshost::returnStrings(cx, args, site->getOptionNames());
}

// Edits through these methods go to the live site itself, not to a copy, unlike the Share and User
// objects.
const JSFunctionSpec kMethods[] = {
    JS_FN("getName", getName, 0, 0),
    JS_FN("getPath", getPath, 0, 0),
    JS_FN("getAttribute", (jshost::getNamedValue<target, Attributes>), 1, 0),
    JS_FN("setAttribute", (jshost::setNamedValue<target, Attributes>), 2, 0),
    JS_FN("removeAttribute", (jshost::removeNamedValue<target, Attributes>), 1, 0),
    JS_FN("getAttributeNames", getAttributeNames, 0, 0),
    JS_FN("getOption", (jshost::getNamedValue<target, Options>), 1, 0),
    JS_FN("setOption", (jshost::setNamedValue<target, Options>), 2, 0),
    JS_FN("removeOption", (jshost::removeNamedValue<target, Options>), 1, 0),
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
    // The reference is moved into the object, which then shares ownership of the site until its
    // native data is released.
    attachNative<SiteRef>(object, std::move(site));
    return object;
}

}  // namespace jshost
