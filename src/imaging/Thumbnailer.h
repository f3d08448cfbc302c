#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "imaging/PictureCache.h"

// Scaled copies of pictures for the size a client shows them at, each made once and then served
// from the picture cache. One per process; safe to use from several threads at once.
class Thumbnailer {
public:
    // Requested sizes are brought into this range, so odd requests cannot fill the cache with
    // pictures nobody shows.
    static constexpr int kMinSize = 16;
    static constexpr int kMaxSize = 2048;

    struct Picture {
        std::string mimeType;
        std::vector<unsigned char> data;
    };

    static Thumbnailer& instance();

    // Keeps scaled copies in `folder`, at most `maxBytes` in all (empty folder: keeps none).
    void open(const std::string& folder, uint64_t maxBytes);
    void close();
    void setMaxBytes(uint64_t maxBytes);
    std::shared_ptr<PictureCache> cache() const;

    // The picture scaled to fit within size x size (never enlarged), from the cache when it was
    // made before; false with `error` set when the original is refused (see imaging::thumbnail).
    bool thumbnail(const unsigned char* data, size_t size, int box, Picture& out, std::string& error);

    // A scaled copy also kept under a name of the caller's for where it came from (a picture's
    // sources and their state), so that asking again reads no source at all; `remembered` is
    // false when there is none.
    bool remembered(const std::string& sourceKey, int box, Picture& out);
    void remember(const std::string& sourceKey, int box, const Picture& picture);

    // Counters: scaled copies made (each one a decode) and served from the cache.
    uint64_t made() const { return made_; }
    uint64_t served() const { return served_; }

    static int clampSize(int size);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<PictureCache> cache_;
    std::atomic<uint64_t> made_{0};
    std::atomic<uint64_t> served_{0};
};
