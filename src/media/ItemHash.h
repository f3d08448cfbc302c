#pragma once

#include <string>

// The name of an index record in stream links: md5Hex of the path as UTF-16 with A-Z lowered,
// narrowed one byte per code unit (units above 255 become zero bytes). `path` is UTF-8; bytes that
// are not UTF-8 count as ISO-8859-1. Paths differing only in the case of A-Z, or only in characters
// beyond U+00FF at the same places, share a hash; the lookup by hash is limited to the user's shares.
std::string itemHash(const std::string& path);
