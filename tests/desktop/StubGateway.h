#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/StubHttpServer.h"

// A router on 127.0.0.1 as miniupnpc sees one: a root description naming a WANIPConnection
// service, and its SOAP control for GetStatusInfo, GetExternalIPAddress, AddPortMapping and
// DeletePortMapping. It records every control call, refuses calls when told (and always an
// AddPortMapping with an empty internal client, as routers do), and can hold its answers.
class StubGateway {
public:
    struct Call {
        std::string action;
        std::map<std::string, std::string> arguments;  // "NewExternalPort" -> "8081", ...
        std::string argument(const std::string& name) const;
    };

    StubGateway();

    // The root description URL, for settings.xml "upnpGatewayUrl".
    std::string rootUrl() const;

    // The next `times` calls of `action` are refused with a UPnP error.
    void refuse(const std::string& action, int times = 1);
    // What GetExternalIPAddress answers; empty: the router has none to tell.
    void setExternalAddress(const std::string& address);

    std::vector<Call> calls() const;
    std::vector<Call> calls(const std::string& action) const;
    int count(const std::string& action) const { return static_cast<int>(calls(action).size()); }

    StubHttpServer& server() { return *server_; }

private:
    std::string answer(const StubRequest& request);

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<std::string, int> refusals_;
    std::string externalAddress_ = "203.0.113.7";
    std::unique_ptr<StubHttpServer> server_;
};
