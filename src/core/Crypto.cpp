#include "core/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

std::string md5Hex(const void* data, size_t length) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(data, length, digest, &digestLength, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digestLength; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

bool randomBytes(void* data, size_t length) {
    if (length > static_cast<size_t>(INT_MAX)) return false;
    return RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(length)) == 1;
}
