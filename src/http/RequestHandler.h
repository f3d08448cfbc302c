#pragma once

#include <functional>
#include <memory>
#include <string>

class HttpServerRequest;
class HttpServerResponse;

// Serves the requests the HTTP server dispatches to it. start and stop run on the thread that
// starts and stops the server; handle runs on many worker threads at once.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // Prepares the handler when the server starts; false makes the start fail.
    virtual bool start() { return true; }
    // Releases what start prepared.
    virtual void stop() {}
    // True for a handler that checks its clients' credentials itself (an API whose clients send
    // them with every request): the server then skips the site's log-on for its requests, and the
    // handler logs the user on through the authenticator (Authenticator::logOnClient).
    virtual bool logsOnItself() const { return false; }
    // False when the request was not served; the default handler then answers it.
    virtual bool handle(HttpServerRequest& request, HttpServerResponse& response) = 0;
};

// Makes a handler of one configured kind ("ShareHandler", "JsHandler").
using RequestHandlerFactory = std::function<std::unique_ptr<RequestHandler>()>;

// Forwards a request inside the server: the request keeps its response and status, takes the new
// uri without parameters or query string, and is dispatched again. The HTTP server implements it;
// the default handler uses it for default documents and error pages.
class RequestForwarder {
public:
    static constexpr const char* kForwardUri = "zuna.httpconnector.forward.uri";
    static constexpr const char* kForwardQueryString = "zuna.httpconnector.forward.querystring";
    static constexpr const char* kErrorStatusCode = "zuna.httpconnector.error.statuscode";
    static constexpr const char* kErrorSubStatusCode = "zuna.httpconnector.error.substatuscode";

    virtual ~RequestForwarder() = default;
    virtual void forward(HttpServerRequest& request, HttpServerResponse& response, const std::string& uri) = 0;
};
