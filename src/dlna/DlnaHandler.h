#pragma once

#include <string>

#include "dlna/ContentDirectory.h"
#include "dlna/NetworkRule.h"
#include "http/RequestHandler.h"

class EventPublisher;
class User;

// Answers the network media server's HTTP requests under "/upnp/": the descriptions, the control
// calls of ContentDirectory and ConnectionManager, the media files and their pictures. Only
// addresses the network rule admits are served, and only what the configured account may see from
// that address.
class DlnaHandler : public RequestHandler {
public:
    struct Settings {
        std::string friendlyName;
        std::string uuid;
        std::string account;
        std::string networks;
        bool secure = false;  // the connector speaks TLS
        int port = 0;
        std::string address;  // the HTTP server's listening address ("0.0.0.0": every one)
    };

    // `events` (not owned) takes the subscriptions; it outlives the handler.
    DlnaHandler(const Settings& settings, EventPublisher* events);

    bool handle(HttpServerRequest& request, HttpServerResponse& response) override;

    // The value of SystemUpdateID: changes whenever the library does.
    static uint32_t systemUpdateId();

private:
    bool control(HttpServerRequest& request, HttpServerResponse& response, const std::string& service,
                 const ContentDirectory::Context& context);
    bool media(HttpServerRequest& request, HttpServerResponse& response, const std::string& rest,
               const Library::Viewer& viewer, const User& account);
    bool picture(HttpServerRequest& request, HttpServerResponse& response, const std::string& rest,
                 const Library::Viewer& viewer);
    std::string baseUrl(const HttpServerRequest& request) const;
    bool subscription(HttpServerRequest& request, HttpServerResponse& response, const std::string& service);

    const Settings settings_;
    const NetworkRule networks_;
    EventPublisher* const events_;
};
