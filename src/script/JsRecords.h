#pragma once

// The record and manager classes: users, groups and their manager, shares and their manager, and
// the site of the request. Included by the library's sources only (it names SpiderMonkey types).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "script/JsHost.h"

class Group;
class Share;
class Site;
class User;

namespace jshost {

const HostClass& groupClass();
const HostClass& shareClass();
const HostClass& shareManagerClass();
const HostClass& siteClass();
const HostClass& userClass();
const HostClass& userManagerClass();

// Each User, Group or Share object holds a copy of its record, taken here. A User or Group object
// writes the option edits its script made back to the live record when its run ends.
JSObject* newUserObject(JSContext* cx, const User& user);
JSObject* newGroupObject(JSContext* cx, const Group& group);
JSObject* newShareObject(JSContext* cx, const Share& share);
// A Site object holding a reference to the live site.
JSObject* newSiteObject(JSContext* cx, std::shared_ptr<Site> site);
// The user copy of a User object (with its edits); null for any other value.
const User* userOf(JS::HandleValue value);

// A new array result with one element per item, in order: `fill` sets the element of an item and
// answers false, with an exception pending, when it cannot be made. An element that cannot be
// stored is left out without leaving a hole.
template <class Items, class Fill>
bool returnArray(JSContext* cx, const JS::CallArgs& args, const Items& items, Fill fill) {
    JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
    if (!array) return false;
    uint32_t index = 0;
    JS::RootedValue element(cx);
    for (const auto& item : items) {
        if (!fill(cx, item, &element)) return false;
        if (JS_SetElement(cx, array, index, element))
            ++index;
        else
            JS_ClearPendingException(cx);
    }
    args.rval().setObject(*array);
    return true;
}

// Results: a new array of byte strings, or of the objects `make` returns for each record, in
// order. False with an exception pending.
bool returnStrings(JSContext* cx, const JS::CallArgs& args, const std::vector<std::string>& strings);
// A byte string result, or null when there is no value.
bool returnOptionalBytes(JSContext* cx, const JS::CallArgs& args, const std::optional<std::string>& value);
// A new object or array result; when `object` is null, false, with out-of-memory reported unless
// an error is already pending.
bool returnObject(JSContext* cx, const JS::CallArgs& args, JSObject* object);
// A dbId argument: converted to an unsigned 32-bit number; a missing one is an invalid usage.
bool dbIdArgument(JSContext* cx, const JS::CallArgs& args, unsigned index, uint32_t& dbId);

template <class Record, class Make>
bool returnRecords(JSContext* cx, const JS::CallArgs& args, const std::vector<Record>& records, Make make) {
    return returnArray(cx, args, records, [&args, &make](JSContext* context, const Record& record,
                                                         JS::MutableHandleValue element) {
        JSObject* object = make(context, record);
        if (!object) return returnObject(context, args, nullptr);
        element.setObject(*object);
        return true;
    });
}

// The script methods of named text values (a session's or a site's attributes, a site's options),
// written once for each kind: `target` answers the holder of `this` (null, with the invalid usage
// raised, when there is none) and `Values` reaches its values through
//   static std::optional<std::string> get(Holder&, const std::string& name);
//   static void set(Holder&, const std::string& name, const std::string& value);
//   static void remove(Holder&, const std::string& name);
// get answers null for a missing name; set and remove answer undefined.
template <auto target, class Values>
bool getNamedValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const auto holder = target(cx, args);
    std::string name;
    return holder && stringArgument(cx, args, 0, name) && returnOptionalBytes(cx, args, Values::get(*holder, name));
}

template <auto target, class Values>
bool setNamedValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const auto holder = target(cx, args);
    std::string name, value;
    if (!holder || !stringArgument(cx, args, 0, name) || !stringArgument(cx, args, 1, value)) return false;
    Values::set(*holder, name, value);
    args.rval().setUndefined();
    return true;
}

template <auto target, class Values>
bool removeNamedValue(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const auto holder = target(cx, args);
    std::string name;
    if (!holder || !stringArgument(cx, args, 0, name)) return false;
    Values::remove(*holder, name);
    args.rval().setUndefined();
    return true;
}

}  // namespace jshost
