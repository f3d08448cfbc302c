#pragma once

// The utility objects of pages: the log and outgoing HTTP requests. Included by the library's
// sources only.
#include "script/JsHost.h"

namespace jshost {

const HostClass& logManagerClass();
const HostClass& httpClientRequestClass();
const HostClass& httpClientResponseClass();

}  // namespace jshost
