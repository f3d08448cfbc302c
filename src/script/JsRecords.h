#pragma once

// The record and manager classes: users, groups and their manager, shares and their manager, and
// the site of the request. Included by the library's sources only (it names SpiderMonkey types).
#include <memory>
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

// Results: a new array of byte strings, or of the objects `make` returns for each record, in
// order. False with an exception pending.
bool returnStrings(JSContext* cx, const JS::CallArgs& args, const std::vector<std::string>& strings);
// A new object or array result; when `object` is null, false, with out-of-memory reported unless
// an error is already pending.
bool returnObject(JSContext* cx, const JS::CallArgs& args, JSObject* object);
// A dbId argument: converted to an unsigned 32-bit number; a missing one is an invalid usage.
bool dbIdArgument(JSContext* cx, const JS::CallArgs& args, unsigned index, uint32_t& dbId);

template <class Record, class Make>
bool returnRecords(JSContext* cx, const JS::CallArgs& args, const std::vector<Record>& records, Make make) {
    JS::RootedObject array(cx, JS::NewArrayObject(cx, 0));
    if (!array) return false;
    uint32_t index = 0;
    JS::RootedValue element(cx);
    for (const Record& record : records) {
        JSObject* object = make(cx, record);
        if (!object) return returnObject(cx, args, nullptr);
        element.setObject(*object);
        // An element that cannot be stored is left out without leaving a hole.
        if (JS_SetElement(cx, array, index, element))
            ++index;
        else
            JS_ClearPendingException(cx);
    }
    args.rval().setObject(*array);
    return true;
}

}  // namespace jshost
