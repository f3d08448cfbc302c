#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Real pictures for tests, made at test time: a colour gradient of the given size in "jpeg", "png"
// or "webp", with an alpha channel when `alpha` is set.
std::vector<unsigned char> makePicture(const std::string& format, int width, int height, bool alpha = false);

// The same picture with its header claiming another size, the pixel data unchanged (JPEG: the
// first start-of-frame marker; PNG: the IHDR chunk, its checksum made right again).
std::vector<unsigned char> withDeclaredSize(std::vector<unsigned char> picture, uint32_t width, uint32_t height);

// The picture as a string of bytes (for files and HTTP bodies).
inline std::string bytesOf(const std::vector<unsigned char>& data) { return std::string(data.begin(), data.end()); }
