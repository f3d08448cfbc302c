/*
 * Serves scaled pictures through one object per process, which holds a shared PictureCache behind
 * a mutex. Cache keys are either the MD5 of the original bytes plus the box, or the MD5 of a
 * caller's source key. Each call copies the shared_ptr under the lock and then works without it,
 * so open or close may swap the cache while a request still finishes with the old one. On a miss,
 * the picture is decoded through imaging::thumbnail and the result is stored. made_ counts decodes
 * and served_ counts cache hits.
 */
#include "imaging/Thumbnailer.h"

#include <algorithm>

#include "core/Crypto.h"
#include "imaging/ImageCodec.h"

namespace {

// What the cache holds are JPEG or PNG files; the type follows from their first bytes.
std::string mimeTypeOf(const std::vector<unsigned char>& data) {
    static const unsigned char kPng[] = {0x89, 'P', 'N', 'G'};
    // Data that does not start with the first four bytes of a PNG file is taken to be JPEG.
    return data.size() >= 4 && std::equal(kPng, kPng + 4, data.begin()) ? "image/png" : "image/jpeg";
}

}  // namespace

Thumbnailer& Thumbnailer::instance() {
    static Thumbnailer thumbnailer;
    return thumbnailer;
}

void Thumbnailer::open(const std::string& folder, uint64_t maxBytes) {
    // The cache is built before the lock is taken, so its folder scan does not block other
    // callers.
    auto cache = folder.empty() ? nullptr : std::make_shared<PictureCache>(folder, maxBytes);
    std::lock_guard<std::mutex> lock(mutex_);
    cache_ = std::move(cache);
}

void Thumbnailer::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_.reset();
}

void Thumbnailer::setMaxBytes(uint64_t maxBytes) {
    // The bound is only set when it differs, so an unchanged value causes no eviction pass.
    if (auto current = cache(); current && current->maxBytes() != maxBytes) current->setMaxBytes(maxBytes);
}

std::shared_ptr<PictureCache> Thumbnailer::cache() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cache_;
}

// For example, 5 becomes 16 and 4000 becomes 2048.
int Thumbnailer::clampSize(int size) { return std::clamp(size, kMinSize, kMaxSize); }

bool Thumbnailer::thumbnail(const unsigned char* data, size_t size, int box, Picture& out, std::string& error) {
    box = clampSize(box);
    // Named by content, so one cover embedded in every track of an album is scaled once, and a
    // changed picture never meets a stale copy.
    const std::string key = md5Hex(data, size) + "-" + std::to_string(box);
    const std::shared_ptr<PictureCache> current = cache();
    if (current && current->get(key, out.data)) {
        out.mimeType = mimeTypeOf(out.data);
        ++served_;
        return true;
    }
    imaging::EncodedImage scaled;
    if (!imaging::thumbnail(data, size, box, scaled, error)) return false;
    ++made_;
    // A failed put is ignored; the caller still gets the picture.
    if (current) current->put(key, scaled.data);
    out.mimeType = std::move(scaled.mimeType);
    out.data = std::move(scaled.data);
    return true;
}

namespace {
std::string sourceCacheKey(const std::string& sourceKey, int box) {
    // Hashing makes any caller text a valid key, and the "s-" prefix keeps these keys apart from
    // content keys, which start with a hex digit.
    return "s-" + md5Hex(sourceKey) + "-" + std::to_string(Thumbnailer::clampSize(box));
}
}  // namespace

bool Thumbnailer::remembered(const std::string& sourceKey, int box, Picture& out) {
    const std::shared_ptr<PictureCache> current = cache();
    if (!current || !current->get(sourceCacheKey(sourceKey, box), out.data)) return false;
    out.mimeType = mimeTypeOf(out.data);
    ++served_;
    return true;
}

void Thumbnailer::remember(const std::string& sourceKey, int box, const Picture& picture) {
    if (const std::shared_ptr<PictureCache> current = cache()) current->put(sourceCacheKey(sourceKey, box), picture.data);
}
