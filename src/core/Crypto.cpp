#include "core/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

std::string md5Hex(const void* data, size_t length) {
    // The algorithm is fetched once and the context kept per thread: looking MD5 up and setting up
    // a context for every call costs four times the digest of a short text, and the indexer hashes
    // every path it adds.
    static EVP_MD* const kFetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    const EVP_MD* md5 = kFetched ? kFetched : EVP_md5();
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!context || !EVP_DigestInit_ex(context.get(), md5, nullptr) || !EVP_DigestUpdate(context.get(), data, length) ||
        !EVP_DigestFinal_ex(context.get(), digest, &digestLength)) {
        EVP_Digest(data, length, digest, &digestLength, md5, nullptr);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digestLength);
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
