/*
 * Checks the two limits of the decoded image cache, with short strings in place of images, so that
 * the third argument of insert alone sets each entry's byte cost.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/playback/decoded_image_cache.h"

namespace {

using Cache = talvo::DecodedImageCache<std::string>;

QString path(int i) {
    return QStringLiteral("/media/%1.png").arg(i);
}

TEST(DecodedImageCache, DefaultsAreTheApplicationLimits) {
    const Cache cache;
    EXPECT_EQ(cache.maxImages(), 50);
    EXPECT_EQ(cache.maxBytes(), 50 * 1024 * 1024);
}

TEST(DecodedImageCache, CountLimitDropsTheLeastRecentlyUsed) {
    Cache cache(3, 1000);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(cache.insert(path(i), std::to_string(i), 10));
    }
    ASSERT_EQ(cache.find(path(0)), "0");  // 0 is now the most recently used
    // The order of use is now 1, 2, 0, so 1 has to go; without the find above it would be 0.
    cache.insert(path(3), "3", 10);
    EXPECT_EQ(cache.count(), 3);
    EXPECT_FALSE(cache.contains(path(1)));
    EXPECT_TRUE(cache.contains(path(0)));
    EXPECT_EQ(cache.bytes(), 30);
}

TEST(DecodedImageCache, ByteLimitDropsAsManyAsNeeded) {
    Cache cache(50, 100);
    cache.insert(path(0), "a", 40);
    cache.insert(path(1), "b", 40);
    // 40 + 40 + 70 = 150; dropping 0 leaves 110, still over 100, so 1 goes too.
    cache.insert(path(2), "c", 70);  // needs both older ones gone
    EXPECT_EQ(cache.count(), 1);
    EXPECT_EQ(cache.bytes(), 70);
    // A refused insert must not evict anything: 2 stays.
    EXPECT_FALSE(cache.insert(path(3), "huge", 101));  // larger than the whole cache
    EXPECT_FALSE(cache.contains(path(3)));
    EXPECT_TRUE(cache.contains(path(2)));
}

TEST(DecodedImageCache, ReplacingAnImageCountsItOnce) {
    Cache cache(5, 100);
    cache.insert(path(0), "old", 60);
    // Counting both would give 90, which is within the limit, so no eviction could hide the
    // mistake.
    cache.insert(path(0), "new", 30);
    EXPECT_EQ(cache.count(), 1);
    EXPECT_EQ(cache.bytes(), 30);
    EXPECT_EQ(cache.find(path(0)), "new");
    cache.remove(path(0));
    EXPECT_EQ(cache.bytes(), 0);
    EXPECT_EQ(cache.find(path(0)), std::nullopt);
}

}  // namespace
