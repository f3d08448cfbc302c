/*
 * Checks the imaging probe and thumbnail calls on generated pictures. Each format must scale to
 * fit a square box while keeping its proportions, without ever being enlarged. Broken, cut,
 * foreign or oversized data must be refused with a message and no output. The pixel limit must
 * admit a picture of exactly that many pixels.
 */
#include <gtest/gtest.h>

#include "PictureFixture.h"
#include "imaging/ImageCodec.h"

namespace {

TEST(ImageCodecTest, ScalesEveryFormatToFitTheBoxWithoutEnlarging) {
    struct Case {
        const char* format;
        int width, height;
        bool alpha;
        int box;
        int expectedWidth, expectedHeight;
        const char* expectedType;
    };
    // The longer side is brought down to the box: 800x600 in 300 gives 300x225, 200x400 gives
    // 150x300, and 1000x500 in 64 gives 64x32. Opaque pictures come out as JPEG, and the one with
    // alpha stays PNG.
    const Case cases[] = {
        {"jpeg", 800, 600, false, 300, 300, 225, "image/jpeg"},
        {"png", 200, 400, false, 300, 150, 300, "image/jpeg"},
        {"png", 640, 640, true, 64, 64, 64, "image/png"},  // transparency stays
        {"webp", 1000, 500, false, 64, 64, 32, "image/jpeg"},
        {"jpeg", 120, 80, false, 300, 120, 80, "image/jpeg"},  // never enlarged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto original = makePicture(c.format, c.width, c.height, c.alpha);
        imaging::ImageInfo info;
        std::string error;
        ASSERT_TRUE(imaging::probe(original.data(), original.size(), info, error)) << error;
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.width, c.width);

        imaging::EncodedImage scaled;
        ASSERT_TRUE(imaging::thumbnail(original.data(), original.size(), c.box, scaled, error)) << error;
        EXPECT_EQ(scaled.mimeType, c.expectedType);
        EXPECT_EQ(scaled.width, c.expectedWidth);
        EXPECT_EQ(scaled.height, c.expectedHeight);
        // What comes out is itself a picture of that size.
        ASSERT_TRUE(imaging::probe(scaled.data.data(), scaled.data.size(), info, error)) << error;
        EXPECT_EQ(info.width, c.expectedWidth);
        EXPECT_EQ(info.height, c.expectedHeight);
    }
}

TEST(ImageCodecTest, RefusesHostilePicturesWithoutDecodingThem) {
    const auto jpeg = makePicture("jpeg", 64, 48);
    const auto png = makePicture("png", 64, 48);
    const auto webp = makePicture("webp", 64, 48);
    // Keeps the first half of the bytes, so the header is readable but the picture data is cut
    // short.
    auto half = [](const std::vector<unsigned char>& data) {
        return std::vector<unsigned char>(data.begin(), data.begin() + static_cast<long>(data.size() / 2));
    };
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><script>x</script></svg>";
    struct Case {
        const char* name;
        std::vector<unsigned char> data;
        const char* errorPart;
    };
    // An empty errorPart is found in any message, so for those cases only the check that the
    // message is not empty applies.
    const Case cases[] = {
        {"JPEG claiming 65000x65000", withDeclaredSize(jpeg, 65000, 65000), "over the limit"},
        {"PNG claiming 100000x100000", withDeclaredSize(png, 100000, 100000), "over the limit"},
        {"PNG claiming 10000x5001", withDeclaredSize(png, 10000, 5001), "over the limit"},
        {"cut JPEG", half(jpeg), ""},
        {"cut PNG", half(png), ""},
        {"cut WebP", half(webp), ""},
        {"SVG", std::vector<unsigned char>(svg.begin(), svg.end()), "not a JPEG, PNG, WebP or GIF"},
        {"noise", std::vector<unsigned char>(500, 0xA5), "not a JPEG, PNG, WebP or GIF"},
        {"nothing", {}, "no picture data"},
        {"JPEG start only", {0xFF, 0xD8, 0xFF}, ""},
    };
    for (const Case& c : cases) {
        imaging::EncodedImage scaled;
        std::string error;
        EXPECT_FALSE(imaging::thumbnail(c.data.data(), c.data.size(), 300, scaled, error)) << c.name;
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.name << ": " << error;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_TRUE(scaled.data.empty()) << c.name;
    }
}

// 100x100 is exactly 10000 pixels, accepted with a limit of 10000 and refused with 9999.
TEST(ImageCodecTest, PixelLimitIsInclusive) {
    const auto picture = makePicture("png", 100, 100);
    imaging::EncodedImage scaled;
    std::string error;
    EXPECT_TRUE(imaging::thumbnail(picture.data(), picture.size(), 50, scaled, error, 10000)) << error;
    EXPECT_FALSE(imaging::thumbnail(picture.data(), picture.size(), 50, scaled, error, 9999));
}

}  // namespace
