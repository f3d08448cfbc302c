#pragma once

#include <cstddef>
#include <string>

// MD5 of the bytes as 32 lowercase hex digits.
std::string md5Hex(const void* data, size_t length);
inline std::string md5Hex(const std::string& data) { return md5Hex(data.data(), data.size()); }

// Fills `data` with `length` bytes from the cryptographic random generator; false when it has none
// to give (the bytes are then not to be used).
bool randomBytes(void* data, size_t length);

// SHA-256 of the bytes as 64 lowercase hex digits.
std::string sha256Hex(const std::string& data);

// Authenticated encryption (AES-256-GCM) of `plain` under a 32-byte `key`: a fresh random nonce,
// the cipher text and the tag, as one binary text. Empty when the key is not 32 bytes or the
// random source fails.
std::string sealBytes(const std::string& key, const std::string& plain);
// The plain text of what sealBytes made under `key`; false when it was changed or made under
// another key.
bool openSealed(const std::string& key, const std::string& sealed, std::string& plain);
