#pragma once

// The script library's own seam to SpiderMonkey: included by the library's sources only, never by
// a header that other libraries include.
#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/GCVector.h>
#include <js/SourceText.h>
#include <js/String.h>
#include <js/experimental/JSStencil.h>

#include <memory>
#include <string>

class Session;

// The host classes, in the order they are registered on each run's global object. A class's
// prototype is kept in the global's reserved slot of its index.
enum class HostClassId : int {
    kDatabaseConnection,
    kDatabaseManager,
    kFile,
    kGroup,
    kHttpServer,
    kHttpClientResponse,
    kHttpClientRequest,
    kHttpServerResponse,
    kHttpServerRequest,
    kSession,
    kHttpSessionManager,
    kIndexer,
    kLibrary,
    kLogManager,
    kMetadataImage,
    kServer,
    kShare,
    kShareManager,
    kSite,
    kUser,
    kUserManager,
    kAdministration,
    kCount
};

struct HostClass {
    HostClassId id;
    const JSClass* clasp;
    // Null for a class that scripts cannot construct: `new` then raises the invalid usage.
    JSNative constructor;
    unsigned constructorArgs;
    const JSFunctionSpec* methods;
};

// Classes that carry native data keep its holder in this reserved slot (see HostNative.h).
constexpr uint32_t kNativeSlot = 0;

namespace jshost {

// The classes this build binds, one per source file.
const HostClass& httpServerResponseClass();
const HostClass& httpServerRequestClass();
const HostClass& sessionClass();

// Raises "Invalid usage of <name of the called function>" and returns false, so that a host
// method can `return invalidUsage(cx, args);`.
bool invalidUsage(JSContext* cx, const JS::CallArgs& args);

// The `this` object of a host method when it is of `clasp`; null otherwise.
JSObject* thisOf(const JS::CallArgs& args, const JSClass* clasp);

// Strings cross as bytes: one character per byte, the low 8 bits of each character.
JSString* newByteString(JSContext* cx, const std::string& bytes);
bool stringBytes(JSContext* cx, JSString* string, std::string& bytes);
// Any value, converted to its string form first. False with an exception pending.
bool valueBytes(JSContext* cx, JS::HandleValue value, std::string& bytes);
// The string argument `index`: a missing one is an invalid usage (false with the error raised).
bool stringArgument(JSContext* cx, const JS::CallArgs& args, unsigned index, std::string& bytes);
// A string result, or null when `present` is false.
bool returnBytes(JSContext* cx, const JS::CallArgs& args, const std::string& bytes);

// The prototype of a host class on a run's global, the class defined there first when the run has
// not used it yet; null with an error pending when it cannot be defined.
JSObject* hostPrototype(JSContext* cx, JS::HandleObject global, HostClassId id);
// A new object of a host class with the prototype of the current run; null outside a run or when
// the class cannot be defined.
JSObject* newHostObject(JSContext* cx, HostClassId id);
// A Session object holding a reference to `session`.
JSObject* newSessionObject(JSContext* cx, std::shared_ptr<Session> session);

}  // namespace jshost
