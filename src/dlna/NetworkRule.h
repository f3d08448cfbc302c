#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Which client addresses the network media server answers: IPv4 networks written as
// "address/prefix-length" (a bare address is one host), separated by spaces or commas.
class NetworkRule {
public:
    // Entries that cannot be read are left out and named in `rejected`.
    explicit NetworkRule(const std::string& text, std::vector<std::string>* rejected = nullptr);

    bool admits(const std::string& address) const;
    bool admits(uint32_t address) const;  // host byte order
    bool empty() const { return networks_.empty(); }

    // A dotted IPv4 address in host byte order; false for anything else.
    static bool parseAddress(const std::string& text, uint32_t& address);

private:
    struct Network {
        uint32_t address;
        uint32_t mask;
    };
    std::vector<Network> networks_;
};
