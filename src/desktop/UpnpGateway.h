#pragma once

#include <memory>
#include <string>

// The one place that speaks to the router: an Internet gateway device reached through miniupnpc.
// Each object finds the gateway once and frees everything when it dies, so a gateway is held only
// for one operation. Calls block for as long as miniupnpc's time-outs allow: never on the window
// thread.
class UpnpGateway {
public:
    // With an empty `rootDescriptionUrl` the gateway is found by discovery on the local network;
    // otherwise the device at that description URL is used and nothing is multicast.
    explicit UpnpGateway(const std::string& rootDescriptionUrl);
    ~UpnpGateway();
    UpnpGateway(const UpnpGateway&) = delete;
    UpnpGateway& operator=(const UpnpGateway&) = delete;

    // Whether a gateway was found.
    bool isOpen() const { return open_; }
    // This computer's address toward the gateway; empty without one.
    const std::string& lanAddress() const { return lanAddress_; }

    // Forwards external `port` to `internalClient`:`port`, permanently.
    bool addPortMapping(int port, const std::string& protocol, const std::string& internalClient,
                        const std::string& description);
    bool deletePortMapping(int port, const std::string& protocol);
    // The gateway's address on the Internet side; empty when it does not tell.
    std::string externalAddress();

private:
    struct Handles;
    std::unique_ptr<Handles> handles_;
    bool open_ = false;
    std::string lanAddress_;
};
