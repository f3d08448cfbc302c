// Fuzz target: what the network media server reads from the network, a discovery datagram or the
// body of a control call; the first byte chooses which.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dlna/Soap.h"
#include "dlna/SsdpMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;
    if (data[0] & 1) {
        Ssdp::Request request;
        Ssdp::Search search;
        if (Ssdp::parse(text, length, request) && Ssdp::readSearch(request, data[0] & 2, search)) {
            const Ssdp::Device device{"uuid", "urn:schemas-upnp-org:device:MediaServer:1",
                                      {"urn:schemas-upnp-org:service:ContentDirectory:1"}};
            Ssdp::matching(device, search.target);
        }
    } else {
        Soap::Call call;
        std::string error;
        if (Soap::parse(std::string(text, length), call, error)) Soap::answer(call.serviceType, call.action, {{"Result", call.argument("ObjectID")}});
    }
    return 0;
}
