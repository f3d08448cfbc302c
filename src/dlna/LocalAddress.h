#pragma once

#include <string>
#include <vector>

// This machine's IPv4 addresses as devices on the network reach them.
namespace LocalAddress {
// The address the system sends from towards `remote` (dotted IPv4); "127.0.0.1" when unknown.
std::string towards(const std::string& remote);
// The addresses of the interfaces that are up and can send multicast.
std::vector<std::string> multicastInterfaces();
}  // namespace LocalAddress
