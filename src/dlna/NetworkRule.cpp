/*
 * Parses a list of IPv4 networks into address and mask pairs and tests client addresses against
 * them. The constructor splits the text on spaces, commas and line breaks and reads each entry
 * with parseAddress plus an optional prefix length. Each address is stored already masked, so
 * admits needs one AND and one compare per network. A rule with no valid entries admits nothing.
 */
#include "dlna/NetworkRule.h"

#include <cstdlib>

bool NetworkRule::parseAddress(const std::string& text, uint32_t& address) {
    uint32_t result = 0;
    int parts = 0;
    size_t at = 0;
    while (parts < 4) {
        size_t digits = 0;
        uint32_t value = 0;
        // Reading stops after four digits, so a long digit run cannot overflow value; the fourth
        // digit then fails the three-digit check. Leading zeros count as digits, so "010" reads as
        // 10.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<uint32_t>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        result = (result << 8) | value;
        ++parts;
        if (parts < 4) {
            if (at >= text.size() || text[at] != '.') return false;
            ++at;
        }
    }
    if (at != text.size()) return false;
    address = result;
    return true;
}

NetworkRule::NetworkRule(const std::string& text, std::vector<std::string>* rejected) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" ,\t\r\n", at);
        if (start == std::string::npos) break;
        size_t end = text.find_first_of(" ,\t\r\n", start);
        if (end == std::string::npos) end = text.size();
        at = end;
        const std::string entry = text.substr(start, end - start);
        const size_t slash = entry.find('/');
        uint32_t address = 0;
        int bits = 32;
        bool ok = parseAddress(entry.substr(0, slash), address);
        if (ok && slash != std::string::npos) {
            const std::string length = entry.substr(slash + 1);
            // Only one or two digits are accepted; "/33" passes this check and is then refused by
            // the bits <= 32 test.
            ok = !length.empty() && length.size() <= 2 && length.find_first_not_of("0123456789") == std::string::npos;
            if (ok) bits = std::atoi(length.c_str());
            ok = ok && bits <= 32;
        }
        if (!ok) {
            if (rejected) rejected->push_back(entry);
            continue;
        }
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        networks_.push_back({address & mask, mask});
    }
}

bool NetworkRule::admits(uint32_t address) const {
    for (const Network& network : networks_) {
        if ((address & network.mask) == network.address) return true;
    }
    return false;
}

bool NetworkRule::admits(const std::string& address) const {
    uint32_t value = 0;
    return parseAddress(address, value) && admits(value);
}
