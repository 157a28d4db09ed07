#include "Lighting/Internal/RadianceCache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using Lighting::Internal::RadianceCache;

// The cache's capacities follow the render size alone: one cell of 16 entries per 4 x 4 pixels
// (at least 16 cells), nine hash words an entry and three more with the debug words, plus a
// three-word header.
TEST(RadianceCacheSizes, FollowTheRenderSize)
{
    const struct
    {
        glm::uvec2 size;
        uint cells;
    } cases[] = {
        {{1920, 1080}, 129600},
        {{8, 8}, 16},
        {{1, 1}, 16},
        {{0, 0}, 16},
        {{64, 64}, 256},
        // 63 * 65 / 16 = 255.94: rounded to the nearest.
        {{63, 65}, 256},
        // 10 * 10 / 16 = 6.25 stays at the floor of 16; 20 * 20 / 16 = 25 exactly.
        {{10, 10}, 16},
        {{20, 20}, 25},
        // 18 * 20 / 16 = 22.5: halves round away from zero.
        {{18, 20}, 23},
        {{2560, 1440}, 230400},
    };
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.size.x) + " x " + std::to_string(c.size.y);
        const uint64_t entries = uint64_t(c.cells) * 16;
        EXPECT_EQ(RadianceCache::GetCellCount(c.size), c.cells) << name;
        EXPECT_EQ(RadianceCache::GetMaxEntryCount(c.size), entries) << name;
        EXPECT_EQ(RadianceCache::GetRadianceHashCount(c.size, false), 9 * entries + 3) << name;
        EXPECT_EQ(RadianceCache::GetRadianceHashCount(c.size, true), 12 * entries + 3) << name;
    }
    EXPECT_EQ(RadianceCache::GetMaxEntryCount({1920, 1080}), 2073600u);
    EXPECT_EQ(RadianceCache::GetRadianceHashCount({1920, 1080}, false), 18662403u);
    EXPECT_EQ(RadianceCache::GetRadianceHashCount({1920, 1080}, true), 24883203u);
}

// Past about 2560 x 1440 (at it with the debug words) the hash words no longer fit one 128 MiB
// storage block, which is why the cache measures them in 64 bits before it makes the buffer.
TEST(RadianceCacheSizes, HashBufferPassesTheBlockLimitAbove2560x1440)
{
    const uint64_t limit = 128ull << 20;
    EXPECT_LE(RadianceCache::GetRadianceHashCount({1920, 1080}, true) * 4, limit);
    EXPECT_LE(RadianceCache::GetRadianceHashCount({2560, 1440}, false) * 4, limit);
    EXPECT_GT(RadianceCache::GetRadianceHashCount({2560, 1440}, true) * 4, limit);
    EXPECT_GT(RadianceCache::GetRadianceHashCount({2688, 1512}, false) * 4, limit);
    // A size whose word count passes 32 bits is still counted exactly.
    EXPECT_EQ(RadianceCache::GetRadianceHashCount({65535, 65535}, true), 12ull * 268427264 * 16 + 3);
}

// The cell size is the tangent of the angle that the footprint's pixels subtend: along the
// height for wide sizes, and a width-based step where the height is the larger side.
TEST(RadianceCacheSizes, CellSizeIsTheTangentOfTheFootprint)
{
    const struct
    {
        glm::uvec2 size;
        float fov;
        float footprint;
        float expected;
    } cases[] = {
        {{1920, 1080}, 1.0f, 32.0f, std::tan(32.0f / 1080.0f)},
        {{1080, 1920}, 1.0f, 32.0f, std::tan(1920.0f / (1080.0f * 1080.0f) * 32.0f)},
        {{64, 64}, 0.5f, 64.0f, std::tan(0.5f)},
        {{128, 64}, 0.7f, 0.0f, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(RadianceCache::GetCellSize(c.size, c.fov, c.footprint), c.expected)
            << c.size.x << " x " << c.size.y << " footprint " << c.footprint;
}
