/*
 * Builds real encoded pictures for tests, and rewrites the size that a PNG or JPEG header declares
 * without touching the pixel data. makePicture fills an RGB or RGBA gradient and passes it to the
 * imaging encoder, throwing if encoding fails. withDeclaredSize patches the header fields in place
 * and uses a local bitwise CRC-32, so a patched PNG header still passes its checksum.
 */
#include "PictureFixture.h"

#include <stdexcept>

#include "imaging/ImageCodec.h"

namespace {

uint32_t crc32(const unsigned char* data, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only for set bits, with no branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void putBigEndian(std::vector<unsigned char>& data, size_t at, uint32_t value, int bytes) {
    // Writes the low `bytes` bytes of value, most significant first; for example, 900 written with
    // 2 bytes becomes 0x03, 0x84.
    for (int i = 0; i < bytes; ++i) data[at + i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

}  // namespace

std::vector<unsigned char> makePicture(const std::string& format, int width, int height, bool alpha) {
    const int bands = alpha ? 4 : 3;
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * bands);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char* pixel = &pixels[(static_cast<size_t>(y) * width + x) * bands];
            // Red rises along x and green along y without ever reaching 255; at width 900, x = 450
            // gives 255 * 450 / 900 = 127.
            pixel[0] = static_cast<unsigned char>(255 * x / width);
            pixel[1] = static_cast<unsigned char>(255 * y / height);
            pixel[2] = 128;
            // Alpha alternates by column between opaque and partly transparent.
            if (alpha) pixel[3] = static_cast<unsigned char>(x % 2 ? 255 : 64);
        }
    std::vector<unsigned char> encoded;
    if (!imaging::encode(pixels.data(), width, height, bands, format, encoded)) throw std::runtime_error("cannot encode " + format);
    return encoded;
}

std::vector<unsigned char> withDeclaredSize(std::vector<unsigned char> picture, uint32_t width, uint32_t height) {
    if (picture.size() > 24 && picture[0] == 0x89 && picture[1] == 'P') {
        // Signature (8), length (4), "IHDR" (4), width, height, ...; the CRC covers type and data.
        putBigEndian(picture, 16, width, 4);
        putBigEndian(picture, 20, height, 4);
        // The checksum covers the chunk type and its 13 data bytes, 17 bytes from offset 12, and
        // sits straight after them at offset 29.
        putBigEndian(picture, 29, crc32(&picture[12], 17), 4);
        return picture;
    }
    // Looks for the first start-of-frame marker; the bound i + 9 < size keeps the width's second
    // byte, at i + 8, inside the buffer.
    for (size_t i = 2; i + 9 < picture.size(); ++i)
        if (picture[i] == 0xFF && picture[i + 1] >= 0xC0 && picture[i + 1] <= 0xC2) {
            // Marker, length (2), precision (1), height (2), width (2).
            putBigEndian(picture, i + 5, height, 2);
            putBigEndian(picture, i + 7, width, 2);
            return picture;
        }
    // A picture in which neither header is found ends here.
    throw std::runtime_error("no header to change");
}
