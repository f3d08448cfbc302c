/*
 * Hashing, random bytes and sealing built on OpenSSL's EVP interface. sealBytes lays out nonce,
 * cipher text and tag in one string, and openSealed reads the same layout back and checks the tag
 * before it gives out any plain text. Both hash functions turn the digest into lowercase hex.
 */
#include "core/Crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

std::string md5Hex(const void* data, size_t length) {
    // The algorithm is fetched once and the context kept per thread: looking MD5 up and setting up
    // a context for every call costs four times the digest of a short text, and the indexer hashes
    // every path it adds.
    static EVP_MD* const kFetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    // EVP_MD_fetch can fail, so the built-in MD5 serves as a fallback.
    const EVP_MD* md5 = kFetched ? kFetched : EVP_md5();
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!context || !EVP_DigestInit_ex(context.get(), md5, nullptr) || !EVP_DigestUpdate(context.get(), data, length) ||
        !EVP_DigestFinal_ex(context.get(), digest, &digestLength)) {
        // The one-shot digest covers a context that could not be created or used.
        EVP_Digest(data, length, digest, &digestLength, md5, nullptr);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digestLength);
    for (unsigned int i = 0; i < digestLength; ++i) {
        // The high nibble comes first: a byte 0xA7 gives "a7".
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

bool randomBytes(void* data, size_t length) {
    // RAND_bytes takes an int length, so larger requests are refused rather than truncated.
    if (length > static_cast<size_t>(INT_MAX)) return false;
    return RAND_bytes(static_cast<unsigned char*>(data), static_cast<int>(length)) == 1;
}

std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr)) return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < digestLength; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

namespace {
constexpr size_t kSealKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)>;
}  // namespace

std::string sealBytes(const std::string& key, const std::string& plain) {
    if (key.size() != kSealKeyBytes || plain.size() > static_cast<size_t>(INT_MAX)) return std::string();
    // Example: 5 plain bytes give 12 + 5 + 16 = 33 sealed bytes, and the random nonce at the front
    // also serves as the GCM IV.
    std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
    auto* out = reinterpret_cast<unsigned char*>(&sealed[0]);
    if (!randomBytes(out, kNonceBytes)) return std::string();
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0, finalLength = 0;
    // GCM is a stream mode, so length plus finalLength equals the plain size and the tag goes
    // right after the cipher text. Any failing step returns an empty text.
    if (!context ||
        !EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()), out) ||
        !EVP_EncryptUpdate(context.get(), out + kNonceBytes, &length,
                           reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) ||
        !EVP_EncryptFinal_ex(context.get(), out + kNonceBytes + length, &finalLength) ||
        !EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + plain.size())) {
        return std::string();
    }
    return sealed;
}

bool openSealed(const std::string& key, const std::string& sealed, std::string& plain) {
    if (key.size() != kSealKeyBytes || sealed.size() < kNonceBytes + kTagBytes) return false;
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    // The cipher text is whatever lies between the nonce and the trailing tag; a sealed text of
    // exactly 28 bytes opens to an empty plain text.
    const size_t length = sealed.size() - kNonceBytes - kTagBytes;
    std::string result(length, '\0');
    auto* out = reinterpret_cast<unsigned char*>(&result[0]);
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int written = 0, finalLength = 0;
    unsigned char tag[kTagBytes];
    // The tag must be set before EVP_DecryptFinal_ex, which is where GCM checks it and fails for
    // changed data or another key.
    std::copy(in + kNonceBytes + length, in + sealed.size(), tag);
    if (!context ||
        !EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                            reinterpret_cast<const unsigned char*>(key.data()), in) ||
        !EVP_DecryptUpdate(context.get(), out, &written, in + kNonceBytes, static_cast<int>(length)) ||
        !EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) ||
        EVP_DecryptFinal_ex(context.get(), out + written, &finalLength) != 1) {
        return false;
    }
    // `plain` is set only after the tag has been checked, so a failed open leaves it as it was.
    plain = std::move(result);
    return true;
}
