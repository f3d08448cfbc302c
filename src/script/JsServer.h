#pragma once

// The "server" object: runs further files of the site and hands out the manager objects. Included
// by the library's sources only.
#include "script/JsHost.h"

namespace jshost {

const HostClass& serverClass();

}  // namespace jshost
