/*
 * Finds this machine's IPv4 addresses using system calls only, without sending anything on the
 * network. towards asks the routing table which source address it would use for one peer.
 * multicastInterfaces lists the addresses of interfaces that are up and can multicast.
 */
#include "dlna/LocalAddress.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LocalAddress {

std::string towards(const std::string& remote) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    // Port 1900 only completes the address, because connect on a datagram socket needs one.
    target.sin_port = htons(1900);
    // A peer that is not dotted IPv4 text, such as an IPv6 address, falls back to loopback before
    // any socket is opened.
    if (::inet_pton(AF_INET, remote.c_str(), &target.sin_addr) != 1) return "127.0.0.1";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "127.0.0.1";
    std::string result = "127.0.0.1";
    // Connecting a datagram socket sends nothing; it only picks the route.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN];
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            result = text;
    }
    ::close(fd);
    return result;
}

std::vector<std::string> multicastInterfaces() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, the result is an empty vector rather than an error.
    if (::getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // Entries with no address and non-IPv4 ones are skipped; an interface with several IPv4
        // addresses contributes each of them.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST)) continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) addresses.push_back(text);
    }
    ::freeifaddrs(list);
    return addresses;
}

}  // namespace LocalAddress
