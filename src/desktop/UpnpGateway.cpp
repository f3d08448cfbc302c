/*
 * Wraps one miniupnpc session with a router. The constructor either discovers a gateway or loads
 * the one at a given description URL, filling the URLs and service data kept in `Handles`. `open_`
 * records whether a usable gateway came out of that. Each later call returns false or an empty
 * string without one, and otherwise talks to the control URL of the first service found.
 */
#include "desktop/UpnpGateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstring>

namespace {
constexpr int kDiscoveryDelay = 2000;  // milliseconds per probe
}  // namespace

// Keeps miniupnpc's structures behind the pointer. `hasUrls` records whether `urls` was filled, so
// the destructor frees it once and only then.
struct UpnpGateway::Handles {
    UPNPUrls urls{};
    IGDdatas data{};
    bool hasUrls = false;
    ~Handles() {
        if (hasUrls) FreeUPNPUrls(&urls);
    }
};

UpnpGateway::UpnpGateway(const std::string& rootDescriptionUrl) : handles_(std::make_unique<Handles>()) {
    // Zeroed so it stays a terminated string if the library writes nothing; it is copied out only
    // when a gateway was found.
    char lanAddress[64] = {};
    if (rootDescriptionUrl.empty()) {
        int error = 0;
        UPNPDev* devices = upnpDiscover(kDiscoveryDelay, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        // No device answered: `open_` and `hasUrls` stay false and nothing needs freeing.
        if (!devices) return;
        const int found = UPNP_GetValidIGD(devices, &handles_->urls, &handles_->data, lanAddress, sizeof lanAddress);
        // Only the URLs and service data are needed from here on, so the device list is freed at
        // once.
        freeUPNPDevlist(devices);
        // Any non-zero answer filled the URLs, which must be freed; only 1 and 2 are gateways.
        handles_->hasUrls = found != 0;
        open_ = found == 1 || found == 2;
    } else {
        open_ = UPNP_GetIGDFromUrl(rootDescriptionUrl.c_str(), &handles_->urls, &handles_->data, lanAddress,
                                   sizeof lanAddress) == 1;
        // Only a full match (1) counts here, and the URLs are freed later only in that case.
        handles_->hasUrls = open_;
    }
    if (open_) lanAddress_ = lanAddress;
}

UpnpGateway::~UpnpGateway() = default;

bool UpnpGateway::addPortMapping(int port, const std::string& protocol, const std::string& internalClient,
                                 const std::string& description) {
    if (!open_) return false;
    // The same text serves as external and internal port, so 8080 forwards to
    // `internalClient`:8080.
    const std::string portText = std::to_string(port);
    return UPNP_AddPortMapping(handles_->urls.controlURL, handles_->data.first.servicetype, portText.c_str(),
                               portText.c_str(), internalClient.c_str(), description.c_str(), protocol.c_str(),
                               nullptr, "0") == UPNPCOMMAND_SUCCESS;
}

bool UpnpGateway::deletePortMapping(int port, const std::string& protocol) {
    if (!open_) return false;
    const std::string portText = std::to_string(port);
    return UPNP_DeletePortMapping(handles_->urls.controlURL, handles_->data.first.servicetype, portText.c_str(),
                                  protocol.c_str(), nullptr) == UPNPCOMMAND_SUCCESS;
}

std::string UpnpGateway::externalAddress() {
    if (!open_) return {};
    char address[40] = {};
    if (UPNP_GetExternalIPAddress(handles_->urls.controlURL, handles_->data.first.servicetype, address) !=
        UPNPCOMMAND_SUCCESS)
        return {};
    // `strnlen` bounds the copy to the 40-byte buffer even if the library left it unterminated.
    return std::string(address, strnlen(address, sizeof address));
}
