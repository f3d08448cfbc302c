#pragma once

#include "http/RequestHandler.h"
#include "script/Engine.h"

// Serves script pages: the request's file is run as a page by the handler's engine and its output
// sent as an uncached HTML page (unless the request asks to allow caching). A missing page gets
// 404; a page that fails gets 500 after what it wrote, followed by the error text.
class JsHandler : public RequestHandler {
public:
    static constexpr const char* kName = "JsHandler";
    static constexpr const char* kCategory = "JsHandler";

    // Makes the handler available under kName to the HTTP server's configuration.
    static void registerKind();

    // Starts the engine with the configured script time-out.
    bool start() override;
    void stop() override;
    bool handle(HttpServerRequest& request, HttpServerResponse& response) override;

    Engine& getEngine() { return engine_; }

private:
    Engine engine_;
};
