#pragma once

#include "http/RequestHandler.h"

// The handler that is always there: plain files below the site root, the slash redirect of a
// folder, a folder's default document (by forwarding), and every error response, either by
// forwarding to the site's error page or by sending that page's message. Stateless: any number
// of workers may use it at once.
class DefaultHandler : public RequestHandler {
public:
    static constexpr const char* kDefaultContentType = "text/html;charset=iso-8859-1";

    explicit DefaultHandler(RequestForwarder& forwarder) : forwarder_(forwarder) {}

    // Always true: whatever it cannot serve, it answers with an error response.
    bool handle(HttpServerRequest& request, HttpServerResponse& response) override;

private:
    // True when the path was served (or forwarded); otherwise the response status says why not.
    bool servePath(HttpServerRequest& request, HttpServerResponse& response);
    void sendError(HttpServerRequest& request, HttpServerResponse& response);

    RequestForwarder& forwarder_;
};
