#pragma once

// The page run a thread is executing, as the host objects see it. Included by the library's
// sources only (it names SpiderMonkey types).
#include <memory>

#include "script/JsHost.h"

class Engine;
class HttpServerRequest;
class HttpServerResponse;
class Session;

struct ScriptRun {
    Engine& engine;
    HttpServerRequest& request;
    HttpServerResponse& response;

    // The request's session; null for a request without one.
    std::shared_ptr<Session> session() const;
};

namespace jshost {

// The run of the calling thread's context; null outside a run.
ScriptRun* currentRun(JSContext* cx);

}  // namespace jshost
