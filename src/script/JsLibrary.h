#pragma once

// The library object of pages (server.getLibrary()). Included by the library's sources only.
#include "script/JsHost.h"

namespace jshost {
const HostClass& libraryClass();
}
