#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// The datagrams of the simple service discovery protocol: reading a search, and writing answers
// and announcements. Only what arrives from the network is parsed, within fixed bounds.
namespace Ssdp {

constexpr const char* kMulticastAddress = "239.255.255.250";
constexpr int kPort = 1900;
// Larger datagrams are not searches; they are dropped unread.
constexpr size_t kMaxDatagram = 2048;
constexpr size_t kMaxHeaders = 32;
// Searches wait at most this long before they are answered, whatever MX they ask for.
constexpr int kMaxDelaySeconds = 5;

struct Request {
    std::string method;  // "M-SEARCH", "NOTIFY", ...
    std::string target;  // "*"
    std::map<std::string, std::string> headers;  // names in upper case
    std::string header(const std::string& upperName) const;
};

// False for anything but a well-formed HTTP-over-UDP request within the bounds.
bool parse(const char* data, size_t length, Request& request);

struct Search {
    std::string target;  // ST
    int delaySeconds = 0;  // MX, brought within 0..kMaxDelaySeconds
};
// A search with "ssdp:discover", a search target and (for multicast ones) an MX; false otherwise.
bool readSearch(const Request& request, bool multicast, Search& search);

// What the device announces: its uuid (without "uuid:"), the device type and the service types.
struct Device {
    std::string uuid;
    std::string deviceType;
    std::vector<std::string> serviceTypes;
};

// One answer or announcement: the search target or notification type, and the unique service name.
struct Target {
    std::string type;
    std::string usn;
};
// Every target the device announces: the root device, its uuid, its type, each service.
std::vector<Target> targets(const Device& device);
// The targets a search asks for: all of them for "ssdp:all"; none when it names nothing of ours.
// A search for an older version of a type than ours is answered with the version asked for.
std::vector<Target> matching(const Device& device, const std::string& searchTarget);

std::string searchAnswer(const Target& target, const std::string& location, const std::string& server, int maxAge);
// "ssdp:alive" (with location) or "ssdp:byebye".
std::string announcement(const Target& target, bool alive, const std::string& location, const std::string& server,
                         int maxAge);

}  // namespace Ssdp
