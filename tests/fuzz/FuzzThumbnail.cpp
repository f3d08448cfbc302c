// Fuzz target: the thumbnailer's decoding of outside pictures (embedded in tags, beside tracks).
// A lower pixel limit than the server's keeps each run quick; the checks before decoding are the
// same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "imaging/ImageCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    imaging::ImageInfo info;
    std::string error;
    imaging::probe(data, size, info, error);
    imaging::EncodedImage scaled;
    if (imaging::thumbnail(data, size, 48, scaled, error, 1'000'000) && scaled.data.empty()) __builtin_trap();
    return 0;
}
