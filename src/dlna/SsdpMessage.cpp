/*
 * Parses incoming SSDP datagrams into a method, a target and a header map with upper-case names,
 * and checks whether one is a valid M-SEARCH. It also builds search replies and NOTIFY
 * announcements. targets expands a device into root, uuid, device-type and per-service entries.
 * matching picks from these for a search target, including a search for an older version of a type
 * offered here. Parsing is bounded by datagram size and header count.
 */
#include "dlna/SsdpMessage.h"

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace Ssdp {
namespace {

// Trims only spaces and tabs; a value made only of blanks becomes empty.
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Uses gmtime_r, so concurrent callers do not share a static tm buffer.
std::string httpDate() {
    char text[64];
    const std::time_t now = std::time(nullptr);
    std::tm parts;
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

// "urn:...:service:ContentDirectory:1" -> ("urn:...:service:ContentDirectory", 1); version 0 when none.
void splitVersion(const std::string& type, std::string& base, int& version) {
    const size_t colon = type.rfind(':');
    base = type;
    version = 0;
    // Only one to three digits after the last colon count as a version. "...:ContentDirectory:1"
    // splits, while "uuid:abc", a trailing colon or four digits keep the whole string with version
    // 0.
    if (colon == std::string::npos || colon + 1 >= type.size() || type.size() - colon > 4) return;
    const std::string digits = type.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return;
    base = type.substr(0, colon);
    version = std::atoi(digits.c_str());
}

}  // namespace

std::string Request::header(const std::string& upperName) const {
    const auto found = headers.find(upperName);
    return found == headers.end() ? std::string() : found->second;
}

bool parse(const char* data, size_t length, Request& request) {
    if (!data || length == 0 || length > kMaxDatagram) return false;
    const std::string text(data, length);
    size_t at = 0;
    bool first = true;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            const size_t space = line.find(' ');
            const size_t second = space == std::string::npos ? std::string::npos : line.find(' ', space + 1);
            // The request line splits at its first two spaces. "M-SEARCH * HTTP/1.1" gives method
            // M-SEARCH and target "*", and the rest must equal HTTP/1.1 in any letter case, so any
            // extra space fails.
            if (second == std::string::npos) return false;
            request.method = line.substr(0, space);
            request.target = line.substr(space + 1, second - space - 1);
            if (upper(line.substr(second + 1)) != "HTTP/1.1" || request.method.empty()) return false;
            for (char c : request.method)
                if (!std::isupper(static_cast<unsigned char>(c)) && c != '-') return false;
            first = false;
            continue;
        }
        if (line.empty()) break;  // the end of the head; a search has no body
        const size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        // The count is checked before inserting, so at most kMaxHeaders distinct names are kept. A
        // repeated name overwrites the earlier value, but once the limit is reached even a repeat
        // fails.
        if (request.headers.size() >= kMaxHeaders) return false;
        request.headers[upper(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return !first;
}

bool readSearch(const Request& request, bool multicast, Search& search) {
    if (request.method != "M-SEARCH" || request.target != "*") return false;
    if (request.header("MAN") != "\"ssdp:discover\"") return false;
    search.target = request.header("ST");
    if (search.target.empty()) return false;
    const std::string mx = request.header("MX");
    if (mx.empty()) {
        if (multicast) return false;  // a multicast search must say how long answers may spread
        search.delaySeconds = 0;
        return true;
    }
    // Allowing at most six digits keeps atoi far from overflow. For example, MX 120 is capped to
    // kMaxDelaySeconds, and MX 0 on a unicast search means no delay.
    if (mx.size() > 6 || mx.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::atoi(mx.c_str());
    if (multicast && value < 1) return false;
    search.delaySeconds = value > kMaxDelaySeconds ? kMaxDelaySeconds : value;
    return true;
}

std::vector<Target> targets(const Device& device) {
    const std::string uuid = "uuid:" + device.uuid;
    // The order is root device, uuid, device type, then services. For uuid "abc", the first USN is
    // "uuid:abc::upnp:rootdevice" and the second is plain "uuid:abc".
    std::vector<Target> all{{"upnp:rootdevice", uuid + "::upnp:rootdevice"},
                            {uuid, uuid},
                            {device.deviceType, uuid + "::" + device.deviceType}};
    for (const std::string& service : device.serviceTypes) all.push_back({service, uuid + "::" + service});
    return all;
}

std::vector<Target> matching(const Device& device, const std::string& searchTarget) {
    const std::vector<Target> all = targets(device);
    if (searchTarget == "ssdp:all") return all;
    std::string askedBase;
    int askedVersion = 0;
    splitVersion(searchTarget, askedBase, askedVersion);
    for (const Target& target : all) {
        // An exact type match returns just that one target, and the first hit wins.
        if (target.type == searchTarget) return {target};
        std::string base;
        int version = 0;
        splitVersion(target.type, base, version);
        // For example, a search for "...:ContentDirectory:1" against an offered
        // "...:ContentDirectory:2" has equal bases and 1 <= 2, so the reply carries the asked type
        // and a USN built from it. A newer asked version, or a target without a version such as a
        // uuid or rootdevice, matches only exactly.
        if (version > 0 && askedVersion > 0 && askedVersion <= version && base == askedBase)
            return {{searchTarget, "uuid:" + device.uuid + "::" + searchTarget}};
    }
    return {};
}

std::string searchAnswer(const Target& target, const std::string& location, const std::string& server, int maxAge) {
    return "HTTP/1.1 200 OK\r\n"
           "CACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\n"
           "DATE: " + httpDate() + "\r\n"
           "EXT:\r\n"
           "LOCATION: " + location + "\r\n"
           "SERVER: " + server + "\r\n"
           "ST: " + target.type + "\r\n"
           "USN: " + target.usn + "\r\n"
           "Content-Length: 0\r\n\r\n";
}

std::string announcement(const Target& target, bool alive, const std::string& location, const std::string& server,
                         int maxAge) {
    std::string text = "NOTIFY * HTTP/1.1\r\n"
                       "HOST: 239.255.255.250:1900\r\n";
    // Only alive carries cache time, location and server; byebye has none of them.
    if (alive) {
        text += "CACHE-CONTROL: max-age=" + std::to_string(maxAge) + "\r\n"
                "LOCATION: " + location + "\r\n"
                "SERVER: " + server + "\r\n";
    }
    text += "NT: " + target.type + "\r\n"
            "NTS: " + std::string(alive ? "ssdp:alive" : "ssdp:byebye") + "\r\n"
            "USN: " + target.usn + "\r\n"
            "Content-Length: 0\r\n\r\n";
    return text;
}

}  // namespace Ssdp
