#include "script/GlobalObject.h"

#include "core/LogManager.h"
#include "http/HttpServerRequest.h"
#include "http/Session.h"
#include "script/Engine.h"
#include "script/JsLibrary.h"
#include "script/JsRecords.h"
#include "script/JsServer.h"
#include "script/JsUtilities.h"
#include "script/ScriptRun.h"

namespace {

constexpr int kHostClassCount = static_cast<int>(HostClassId::kCount);

bool resolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved);
bool mayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal);
bool enumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerableOnly);

// The standard classes and the host classes are made when a page first names them: most pages use
// a few, and making them all for every run took most of a short page's time.
const JSClassOps kGlobalOps = {nullptr, nullptr, nullptr, enumerateGlobal, resolveGlobal,
                               mayResolveGlobal, nullptr, nullptr, nullptr, JS_GlobalObjectTraceHook};
// The global keeps each host class's prototype in a reserved slot, so host objects made during a
// run get the prototype of that run.
const JSClass kGlobalClass = {"Global", JSCLASS_GLOBAL_FLAGS_WITH_SLOTS(kHostClassCount), &kGlobalOps,
                              JS_NULL_CLASS_SPEC, JS_NULL_CLASS_EXT, JS_NULL_OBJECT_OPS};

// In the order of HostClassId.
const HostClass* const kHostClasses[] = {
    &jshost::databaseConnectionClass(),
    &jshost::databaseManagerClass(),
    &jshost::fileClass(),
    &jshost::groupClass(),
    &jshost::httpServerClass(),
    &jshost::httpClientResponseClass(),
    &jshost::httpClientRequestClass(),
    &jshost::httpServerResponseClass(),
    &jshost::httpServerRequestClass(),
    &jshost::sessionClass(),
    &jshost::httpSessionManagerClass(),
    &jshost::indexerClass(),
    &jshost::libraryClass(),
    &jshost::logManagerClass(),
    &jshost::metadataImageClass(),
    &jshost::serverClass(),
    &jshost::shareClass(),
    &jshost::shareManagerClass(),
    &jshost::siteClass(),
    &jshost::userClass(),
    &jshost::userManagerClass(),
    &jshost::administrationClass(),
};

bool cannotConstruct(JSContext* cx, unsigned argc, JS::Value* vp) {
    return jshost::invalidUsage(cx, JS::CallArgsFromVp(argc, vp));
}

int hostSlot(HostClassId id) { return JSCLASS_GLOBAL_SLOT_COUNT + static_cast<int>(id); }

// Defines a host class on the run's global: its constructor under the class's name and its
// prototype in the global's slot.
bool initHostClass(JSContext* cx, JS::HandleObject global, const HostClass& hostClass) {
    JS::RootedObject prototype(
        cx, JS_InitClass(cx, global, nullptr, hostClass.clasp, hostClass.constructor ? hostClass.constructor : cannotConstruct,
                         hostClass.constructorArgs, nullptr, hostClass.methods, nullptr, nullptr));
    if (!prototype) return false;
    JS::SetReservedSlot(global, hostSlot(hostClass.id), JS::ObjectValue(*prototype));
    return true;
}

// The host class named by `id`, or null.
const HostClass* hostClassNamed(jsid id) {
    if (!id.isAtom()) return nullptr;
    JSLinearString* name = id.toLinearString();
    for (const HostClass* hostClass : kHostClasses) {
        if (JS_LinearStringEqualsAscii(name, hostClass->clasp->name)) return hostClass;
    }
    return nullptr;
}

constexpr unsigned kPredefinedAttributes = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;

// The run's predefined objects, bound when a page first names them, in this order when a page
// lists the global's names, and removed in this order at the end of the run.
const char* const kPredefinedNames[] = {"response", "request", "server", "session", "site"};
constexpr int kPredefinedCount = 5;

int predefinedNamed(jsid id) {
    if (!id.isAtom()) return -1;
    for (int i = 0; i < kPredefinedCount; ++i) {
        if (JS_LinearStringEqualsAscii(id.toLinearString(), kPredefinedNames[i])) return i;
    }
    return -1;
}

// Makes the predefined object `index` of `run` and binds it on its global; "session"
// and "site" are null when the request has none. False, with a warning, when it cannot be bound.
bool bindPredefined(JSContext* cx, JS::HandleObject global, int index, const ScriptRun& run) {
    const HttpServerRequest& request = run.request;
    JSAutoRealm realm(cx, global);
    JS::RootedObject object(cx);
    bool present = true;
    switch (index) {
        case 0: object = jshost::newHostObject(cx, HostClassId::kHttpServerResponse); break;
        case 1: object = jshost::newHostObject(cx, HostClassId::kHttpServerRequest); break;
        case 2: object = jshost::newHostObject(cx, HostClassId::kServer); break;
        case 3:
            present = request.getSession() != nullptr;
            if (present) object = jshost::newSessionObject(cx, request.getSession());
            break;
        default:
            present = request.getSite() != nullptr;
            if (present) object = jshost::newSiteObject(cx, request.getSite());
    }
    const char* const name = kPredefinedNames[index];
    bool defined = false;
    if (object) {
        defined = JS_DefineProperty(cx, global, name, object, kPredefinedAttributes);
    } else if (!present) {
        defined = JS_DefineProperty(cx, global, name, JS::NullHandleValue, kPredefinedAttributes);
    }
    if (!defined) {
        JS_ClearPendingException(cx);
        LOG_WARNING(Engine::kCategory, "Failed to create predefined \"%s\" object", name);
    }
    return defined;
}

// Binds a predefined object a page names during its run.
bool resolvePredefined(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
    const int index = predefinedNamed(id);
    const ScriptRun* run = index >= 0 ? jshost::currentRun(cx) : nullptr;
    if (run) *resolved = bindPredefined(cx, global, index, *run);
    return true;
}

bool resolveGlobal(JSContext* cx, JS::HandleObject global, JS::HandleId id, bool* resolved) {
    if (!JS_ResolveStandardClass(cx, global, id, resolved)) return false;
    if (*resolved) return true;
    const HostClass* hostClass = hostClassNamed(id);
    if (!hostClass) return resolvePredefined(cx, global, id, resolved);
    if (JS::GetReservedSlot(global, hostSlot(hostClass->id)).isObject()) return true;
    if (!initHostClass(cx, global, *hostClass)) return false;
    *resolved = true;
    return true;
}

bool mayResolveGlobal(const JSAtomState& names, jsid id, JSObject* maybeGlobal) {
    return JS_MayResolveStandardClass(names, id, maybeGlobal) || hostClassNamed(id) || predefinedNamed(id) >= 0;
}

// Listing the global's names makes every class first, the host classes in the table's order, and
// binds every predefined object.
bool enumerateGlobal(JSContext* cx, JS::HandleObject global, JS::MutableHandleIdVector properties,
                     bool enumerableOnly) {
    if (!JS_NewEnumerateStandardClasses(cx, global, properties, enumerableOnly)) return false;
    // Class constructors are not enumerable.
    if (!enumerableOnly) {
        for (const HostClass* hostClass : kHostClasses) {
            if (!jshost::hostPrototype(cx, global, hostClass->id)) return false;
        }
    }
    // The predefined objects are enumerable: they are listed even when only their names are asked.
    const ScriptRun* run = jshost::currentRun(cx);
    if (!run) return true;
    for (int i = 0; i < kPredefinedCount; ++i) {
        bool found = false;
        if (!JS_AlreadyHasOwnProperty(cx, global, kPredefinedNames[i], &found)) return false;
        if (!found) bindPredefined(cx, global, i, *run);
    }
    return true;
}

}  // namespace

namespace globalobject {

void removePredefined(JSContext* cx, JS::HandleObject global) {
    for (const char* name : kPredefinedNames) {
        // Permanent properties refuse to go; only a thrown error counts as a failure.
        if (!JS_DeleteProperty(cx, global, name)) {
            JS_ClearPendingException(cx);
            LOG_WARNING(Engine::kCategory, "Failed to cleanup predefined \"%s\" object", name);
        }
    }
}

JSObject* newZoneGlobal(JSContext* cx) {
    JS::RealmOptions options;
    return JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, options);
}

JSObject* newRunGlobal(JSContext* cx, JS::HandleObject zoneGlobal) {
    JS::RealmOptions options;
    options.creationOptions().setNewCompartmentInExistingZone(zoneGlobal);
    return JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
}

}  // namespace globalobject

JSObject* jshost::hostPrototype(JSContext* cx, JS::HandleObject global, HostClassId id) {
    const JS::Value& slot = JS::GetReservedSlot(global, hostSlot(id));
    if (slot.isObject()) return &slot.toObject();
    if (!initHostClass(cx, global, *kHostClasses[static_cast<int>(id)])) return nullptr;
    return &JS::GetReservedSlot(global, hostSlot(id)).toObject();
}

