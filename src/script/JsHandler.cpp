/*
 * Runs script pages for the HTTP server: start reads the time-out and starts the engine, and
 * handle opens the request's page file, sets caching and content headers, lets the engine run it
 * and completes the response.
 */
#include "script/JsHandler.h"

#include "config/ConfigManager.h"
#include "config/Settings.h"
#include "core/LogManager.h"
#include "core/Utilities.h"
#include "http/FileValidators.h"
#include "http/HttpServer.h"
#include "http/HttpServerRequest.h"
#include "http/HttpServerResponse.h"
#include "script/PageFile.h"

void JsHandler::registerKind() {
    HttpServer::registerHandlerKind(kName, [] { return std::make_unique<JsHandler>(); });
}

bool JsHandler::start() {
    // The default holds when there is no configuration or it lacks the key; a negative value is
    // passed on as 0.
    int timeout = Settings::kScriptTimeout.defaultValue;
    ConfigManager* config = ConfigManager::instance();
    if (config && config->has(Settings::kScriptTimeout.key)) timeout = config->getInt(Settings::kScriptTimeout.key);
    engine_.setScriptTimeout(timeout < 0 ? 0 : timeout);
    return engine_.start();
}

void JsHandler::stop() { engine_.stop(); }

bool JsHandler::handle(HttpServerRequest& request, HttpServerResponse& response) {
    LOG_DEBUG(kCategory, "Handling \"%s\"", request.getUri().c_str());

    PageFile page(request.getFilePath());
    if (!page.isOpen()) {
        response.setStatus(404);
        return false;
    }

    std::string ignored;
    // Only the parameter's presence counts: with any value, even an empty one, the no-cache
    // headers are left out.
    if (!request.getParameter("allowcaching", ignored)) {
        response.setHeader("Cache-Control", "no-store,no-cache,must-revalidate,max-age=0");
        response.setHeader("Pragma", "no-cache");
        response.setHeader("Last-Modified", httpDate(now()));
        response.setHeader("Expires", "-1000");
    }
    response.setHeader("Content-Type", "text/html;charset=utf-8");

    if (!engine_.runPage(page, request, response)) response.setStatus(500);
    // A page that never flushed is sent with its length; one that did ends its chunks.
    response.complete();
    return true;
}
