/*
 * Exercises the on-disk picture cache through its public calls: eviction of the least recently
 * used entries, byte accounting checked against the files really on disk, recovery when the same
 * folder is reopened, refusal of keys and payloads it cannot hold, and consistency under
 * concurrent writers. Each test builds its cache in a fresh temporary folder, so no entries or
 * files carry over from one test to the next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "imaging/PictureCache.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

std::vector<unsigned char> bytes(size_t count, unsigned char value = 'p') { return std::vector<unsigned char>(count, value); }

// Bytes of the files in the folder, to hold the cache's own count against the disk.
uint64_t bytesOnDisk(const std::string& folder, size_t* files = nullptr) {
    uint64_t total = 0;
    size_t count = 0;
    // Walks only the folder's direct entries, so any file the cache leaves behind without counting
    // it, such as a partial write, makes the two totals disagree.
    for (const auto& entry : fs::directory_iterator(folder)) {
        total += fs::file_size(entry.path());
        ++count;
    }
    if (files) *files = count;
    return total;
}

TEST(PictureCacheTest, LeastRecentlyUsedGoFirstAndTheOrderSurvivesARestart) {
    TempDir dir;
    const std::string folder = dir.file("cache/pictures");
    {
        PictureCache cache(folder, 300);
        for (const char* key : {"a", "b", "c"}) ASSERT_TRUE(cache.put(key, bytes(100)));
        std::vector<unsigned char> data;
        ASSERT_TRUE(cache.get("a", data));  // a is now the most recent
        EXPECT_EQ(data, bytes(100));
        // At this point 300 of 300 bytes are held and the recency order is b, c, a, so adding d's
        // 100 bytes evicts b, the least recent.
        ASSERT_TRUE(cache.put("d", bytes(100)));
        // keys() runs from least to most recently used, so d, just written, comes last.
        EXPECT_EQ(cache.keys(), (std::vector<std::string>{"c", "a", "d"}));
        EXPECT_FALSE(cache.get("b", data));
        EXPECT_FALSE(fs::exists(folder + "/b"));
        EXPECT_EQ(cache.totalBytes(), 300u);
        ASSERT_TRUE(cache.get("c", data));
        // Replacing a key counts its new size only.
        ASSERT_TRUE(cache.put("a", bytes(50, 'q')));
        // 300 - 100 + 50 = 250; the read of c and the rewrite of a leave the recency order d, c, a
        // for the reopened cache to recover.
        EXPECT_EQ(cache.totalBytes(), 250u);
    }
    // A partial file from an interrupted write must be swept away at open and not taken for an
    // entry.
    writeFile(folder + "/.partial-1-7", "left by a crash");
    // Reopening with 200 bytes against the 250 left on disk evicts d, the least recent, which
    // leaves c and a at 150.
    PictureCache reopened(folder, 200);
    EXPECT_EQ(reopened.keys(), (std::vector<std::string>{"c", "a"})) << "d was used least recently";
    EXPECT_EQ(reopened.totalBytes(), 150u);
    EXPECT_FALSE(fs::exists(folder + "/.partial-1-7"));
    std::vector<unsigned char> data;
    ASSERT_TRUE(reopened.get("a", data));
    EXPECT_EQ(data, bytes(50, 'q'));

    // Lowering the limit evicts at once: 150 exceeds 60, so c goes and only a's 50 bytes remain.
    reopened.setMaxBytes(60);
    EXPECT_EQ(reopened.keys(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(bytesOnDisk(folder), 50u);
}

TEST(PictureCacheTest, RefusesWhatItCannotKeep) {
    TempDir dir;
    PictureCache cache(dir.file("pictures"), 100);
    // 101 bytes exceed the whole 100-byte budget, so no amount of eviction could make room for it.
    EXPECT_FALSE(cache.put("big", bytes(101))) << "larger than the whole cache";
    EXPECT_TRUE(cache.put("fits", bytes(100)));
    // Each of these keys is refused both by put and by the static check; none of them is a plain,
    // visible file name inside the folder.
    for (const char* key : {"", "../escape", "a/b", ".hidden", "semi;colon"}) {
        EXPECT_FALSE(cache.put(key, bytes(1))) << key;
        EXPECT_FALSE(PictureCache::validKey(key)) << key;
    }
    EXPECT_FALSE(cache.put("empty", {}));
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"fits"}));

    // A file removed behind the cache's back is a miss, and forgotten.
    fs::remove(dir.file("pictures/fits"));
    std::vector<unsigned char> data;
    EXPECT_FALSE(cache.get("fits", data));
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_EQ(cache.totalBytes(), 0u);

    // A cache with an empty folder path refuses the write and misses the read.
    PictureCache none("", 1000);
    EXPECT_FALSE(none.put("a", bytes(1)));
    EXPECT_FALSE(none.get("a", data));
}

TEST(PictureCacheTest, StaysWithinItsBoundWhenManyThreadsFillIt) {
    TempDir dir;
    const std::string folder = dir.file("pictures");
    constexpr uint64_t kBound = 20000;
    PictureCache cache(folder, kBound);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&cache, t] {
            std::vector<unsigned char> data;
            for (int i = 0; i < 60; ++i) {
                // Shared keys as well as own ones, read back as they go.
                const std::string key = (i % 3 ? "t" + std::to_string(t) + "-" : "shared-") + std::to_string(i);
                // Sizes run from 700 to 1070 bytes (700 + 37 * 10), so 8 * 60 puts far exceed the
                // 20000-byte bound and keep eviction busy throughout.
                cache.put(key, bytes(700 + 37 * static_cast<size_t>(i % 11), static_cast<unsigned char>(i)));
                // A miss is allowed here, since another thread may already have evicted the key.
                if (cache.get(key, data)) {
                    EXPECT_EQ(data.front(), static_cast<unsigned char>(i));
                }
            }
        });
    for (std::thread& thread : threads) thread.join();

    size_t files = 0;
    EXPECT_LE(cache.totalBytes(), kBound);
    // Eviction should leave less than one entry's worth of slack below the bound; the largest
    // entry is 1070 bytes, under the 1200 allowed.
    EXPECT_GT(cache.totalBytes(), kBound - 1200);
    // Disk bytes and file count must equal the cache's own totals exactly, so no concurrent write
    // may leave an untracked or orphaned file.
    EXPECT_EQ(bytesOnDisk(folder, &files), cache.totalBytes());
    EXPECT_EQ(files, cache.count());
}

}  // namespace
