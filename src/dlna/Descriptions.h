#pragma once

#include <string>

// The XML documents a control point reads before it calls anything: the device description and
// the two service descriptions. Fixed but for the device's name and uuid.
namespace Descriptions {

constexpr const char* kDeviceType = "urn:schemas-upnp-org:device:MediaServer:1";
constexpr const char* kContentDirectoryType = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr const char* kConnectionManagerType = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The paths the server answers under (the service handler's prefix).
constexpr const char* kPrefix = "/upnp/";
constexpr const char* kDescriptionPath = "/upnp/description.xml";

std::string device(const std::string& friendlyName, const std::string& uuid);
std::string contentDirectory();
std::string connectionManager();
// "Linux/<release> UPnP/1.0 Zunacast/<version>", for SERVER headers.
std::string serverHeader();

}  // namespace Descriptions
