#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Pictures from media files and folders are outside input: these functions only take JPEG, PNG,
// WebP and GIF, read the header before any pixel, refuse more than a pixel limit, and stop on a
// damaged or cut file instead of guessing the rest. Safe to call from several threads at once.
namespace imaging {

// 50 megapixels: far beyond any album cover, and what one decode may cost at most.
constexpr int64_t kMaxPixels = 50'000'000;

struct ImageInfo {
    int width = 0;
    int height = 0;
    std::string format;  // "jpeg", "png", "webp" or "gif"
};

struct EncodedImage {
    std::string mimeType;  // "image/jpeg" or "image/png"
    std::vector<unsigned char> data;
    int width = 0;
    int height = 0;
};

// The format and size from the header alone; false with `error` set for anything else.
bool probe(const void* data, size_t size, ImageInfo& info, std::string& error);

// Decodes the picture and scales it to fit within box x box pixels keeping its proportions (never
// enlarging it); encodes the result as JPEG, or PNG when it has transparency. False with `error`
// set for an unknown format, a picture over `maxPixels` (refused before decoding) or a damaged one.
bool thumbnail(const void* data, size_t size, int box, EncodedImage& out, std::string& error,
               int64_t maxPixels = kMaxPixels);

// Encodes 8-bit pixels (`bands` 3 for RGB, 4 for RGBA, rows top to bottom) as "jpeg", "png" or
// "webp"; false when that fails.
bool encode(const unsigned char* pixels, int width, int height, int bands, const std::string& format,
            std::vector<unsigned char>& out);

}  // namespace imaging
