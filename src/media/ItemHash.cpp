#include "media/ItemHash.h"

#include "core/Charsets.h"
#include "core/Crypto.h"

std::string itemHash(const std::string& path) {
    // Lowering A-Z after narrowing is the same as before it: only units A-Z narrow to A-Z.
    std::string narrowed = utf8ToNarrow(path);
    for (char& byte : narrowed) {
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
    }
    return md5Hex(narrowed);
}
