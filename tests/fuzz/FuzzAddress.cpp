// Fuzz target: the address patterns of access rules. The input is "address\npattern".
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Text.h"
#include "security/Permission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find('\n');
    const std::string address = text.substr(0, split);
    // Without a newline, the whole input is the address and the pattern is empty.
    const std::string pattern = split == std::string::npos ? std::string() : text.substr(split + 1);
    // matchAddress runs only when both parts validate, the pattern with patterns allowed.
    // urlDecode gets the whole raw input in every case.
    if (isValidIpAddress(address, false) && isValidIpAddress(pattern, true)) matchAddress(address, pattern);
    urlDecode(text);
    return 0;
}
