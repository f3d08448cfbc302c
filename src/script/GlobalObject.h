#pragma once

// The global objects of page runs: the standard and host classes made when a page first names
// them, and the predefined objects "response", "request", "server", "session" and "site" of the
// run. Included by the library's sources only (it names SpiderMonkey types).
#include "script/JsHost.h"

namespace globalobject {

// The global a context keeps for its life; every run's global is made in its zone.
JSObject* newZoneGlobal(JSContext* cx);
// A fresh global for one run, in the zone of `zoneGlobal`.
JSObject* newRunGlobal(JSContext* cx, JS::HandleObject zoneGlobal);
// Takes the predefined objects off a run's global at its end.
void removePredefined(JSContext* cx, JS::HandleObject global);

}  // namespace globalobject
