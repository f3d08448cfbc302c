// Fuzz target: the XML of every configuration and record file, as read from disk, and the
// permission rules read out of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/XmlFile.h"
#include "security/Permission.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const XmlElement element = XmlElement::parse(text);
    element.print();
    readPermissions(element, nullptr);
    return 0;
}
