/*
 * Drives the process-wide thumbnailer through its cache: a size asked for again is served from the
 * cache rather than made again, sizes beyond the top are clamped, a broken picture is refused
 * without being cached, and after close every request is made afresh. The made and served counters
 * belong to the shared instance, so the test reads them first and compares only the increments.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "PictureFixture.h"
#include "imaging/ImageCodec.h"
#include "imaging/Thumbnailer.h"
#include "support/TempDir.h"

namespace {

TEST(ThumbnailerTest, EachSizeIsMadeOnceThenServedFromTheCache) {
    TempDir dir;
    Thumbnailer& thumbnailer = Thumbnailer::instance();
    thumbnailer.open(dir.file("cache"), 1 << 20);
    const auto original = makePicture("jpeg", 900, 900);
    // Earlier tests in the process may already have moved these counters, which is why only
    // differences are checked.
    const uint64_t made = thumbnailer.made();
    const uint64_t served = thumbnailer.served();

    Thumbnailer::Picture first, second, small;
    std::string error;
    ASSERT_TRUE(thumbnailer.thumbnail(original.data(), original.size(), 300, first, error)) << error;
    ASSERT_TRUE(thumbnailer.thumbnail(original.data(), original.size(), 300, second, error)) << error;
    EXPECT_EQ(thumbnailer.made(), made + 1) << "the second request decodes nothing";
    EXPECT_EQ(thumbnailer.served(), served + 1);
    EXPECT_EQ(first.data, second.data);
    EXPECT_EQ(second.mimeType, "image/jpeg");

    ASSERT_TRUE(thumbnailer.thumbnail(original.data(), original.size(), 64, small, error)) << error;
    EXPECT_EQ(thumbnailer.made(), made + 2);
    imaging::ImageInfo info;
    ASSERT_TRUE(imaging::probe(small.data.data(), small.data.size(), info, error));
    // The source is 900 pixels square, so asking for 64 gives a result 64 pixels wide.
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(thumbnailer.cache()->count(), 2u);

    // Sizes outside the range are brought into it: one copy for every request above the top.
    Thumbnailer::Picture huge;
    const auto large = makePicture("png", 2100, 30, true);
    // 5000 and 9000 are both brought down to kMaxSize and so share one cache entry; only the first
    // call makes a thumbnail, hence made + 3.
    ASSERT_TRUE(thumbnailer.thumbnail(large.data(), large.size(), 5000, huge, error)) << error;
    ASSERT_TRUE(thumbnailer.thumbnail(large.data(), large.size(), 9000, huge, error)) << error;
    EXPECT_EQ(huge.mimeType, "image/png");
    ASSERT_TRUE(imaging::probe(huge.data.data(), huge.data.size(), info, error));
    EXPECT_EQ(info.width, Thumbnailer::kMaxSize);
    EXPECT_EQ(thumbnailer.made(), made + 3);

    // A refused picture is not cached and says why.
    Thumbnailer::Picture none;
    const std::vector<unsigned char> cut(original.begin(), original.begin() + 200);
    EXPECT_FALSE(thumbnailer.thumbnail(cut.data(), cut.size(), 300, none, error));
    EXPECT_FALSE(error.empty());
    // Still only the three entries made above; the failed request stored nothing.
    EXPECT_EQ(thumbnailer.cache()->count(), 3u);

    // Without a cache every request is made afresh.
    thumbnailer.close();
    // Reuses second as the output; with the cache closed, the same 300 request has to be decoded
    // again.
    ASSERT_TRUE(thumbnailer.thumbnail(original.data(), original.size(), 300, second, error)) << error;
    EXPECT_EQ(thumbnailer.made(), made + 4);
}

}  // namespace
