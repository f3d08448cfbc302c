#pragma once

#include <cstddef>
#include <string>

// MD5 of the bytes as 32 lowercase hex digits.
std::string md5Hex(const void* data, size_t length);
inline std::string md5Hex(const std::string& data) { return md5Hex(data.data(), data.size()); }

// Fills `data` with `length` bytes from the cryptographic random generator; false when it has none
// to give (the bytes are then not to be used).
bool randomBytes(void* data, size_t length);
