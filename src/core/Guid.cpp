/*
 * Makes a GUID with the ACE generator and lowercases it one character at a time.
 */
#include "core/Guid.h"

#include <ace/UUID.h>

#include <cctype>

Guid generateGuid() {
    ACE_Utils::UUID uuid;
    ACE_Utils::UUID_GENERATOR::instance()->generate_UUID(uuid);
    std::string text = uuid.to_string()->c_str();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
