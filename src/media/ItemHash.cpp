#include "media/ItemHash.h"

#include "core/Utilities.h"

std::string itemHash(const std::string& path) {
    std::u16string wide = utf8ToWide(path);
    for (char16_t& unit : wide) {
        if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
    return md5Hex(wideToNarrow(wide));
}
