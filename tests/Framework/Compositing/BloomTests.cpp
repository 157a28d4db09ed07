/*
 * Checks the two pure functions the bloom's passes are built on, without a GL context. GetChain
 * turns a frame size into the half-resolution size and level count, and GetWeights turns that
 * level count and an intensity into one weight per level.
 */
#include "Compositing/Bloom.h"

#include <gtest/gtest.h>

#include <numeric>

using Compositing::Bloom;

// The half-resolution chain: half the size rounded up, and floor(log2(larger half)) + 1 levels,
// at most five.
TEST(BloomChain, HalvesTheInputAndCountsItsLevels)
{
    // For 16 x 2 the half is 8 x 1, and log2(8) + 1 gives 4 levels; 128 x 128 would have 7 and is
    // cut to 5. An empty side stays 0, and the largest width must round up without wrapping to 0.
    const struct
    {
        uint width;
        uint height;
        uint halfWidth;
        uint halfHeight;
        uint levels;
    } cases[] = {
        {1920, 1080, 960, 540, 5}, {8, 8, 4, 4, 3},       {1, 1, 1, 1, 1},   {1921, 1081, 961, 541, 5},
        {128, 128, 64, 64, 5},     {16, 2, 8, 1, 4},      {2, 16, 1, 8, 4},  {0, 0, 0, 0, 0},
        {0, 5, 0, 3, 2},           {4, 4, 2, 2, 2},       {3, 3, 2, 2, 2},   {0xffffffffu, 1, 0x80000000u, 1, 5},
    };
    for (const auto& c : cases)
    {
        const Bloom::Chain chain = Bloom::GetChain(c.width, c.height);
        EXPECT_EQ(chain.m_width, c.halfWidth) << c.width << " x " << c.height;
        EXPECT_EQ(chain.m_height, c.halfHeight) << c.width << " x " << c.height;
        EXPECT_EQ(chain.m_levelCount, c.levels) << c.width << " x " << c.height;
    }
}

// The weights of the levels a chain has sum to the intensity in the table's proportions; the
// others are 0.
TEST(BloomChain, WeightsSumToTheIntensity)
{
    // Entry 0 is the full-resolution level, so a chain of n levels uses n + 1 entries.
    const float table[] = {0.92f, 0.25f, 0.75f, 1.5f, 2.5f, 3.0f};
    const struct
    {
        const char* name;
        uint levels;
        float intensity;
    } cases[] = {
        {"1920 x 1080", 5, 1.0f}, {"8 x 8", 3, 1.0f}, {"8 x 8, intensity 2.5", 3, 2.5f},
        {"1 x 1", 1, 1.0f},       {"intensity 0", 5, 0.0f}, {"empty input", 0, 1.0f},
    };
    for (const auto& c : cases)
    {
        const auto weights = Bloom::GetWeights(c.levels, c.intensity);
        // With no chain levels the sum is entry 0 alone, so level 0 takes the whole intensity.
        const float sum = std::accumulate(table, table + c.levels + 1, 0.0f);
        for (uint level = 0; level < weights.size(); ++level)
        {
            const float expected = level <= c.levels ? table[level] / sum * c.intensity : 0.0f;
            EXPECT_FLOAT_EQ(weights[level], expected) << c.name << ", level " << level;
        }
        EXPECT_NEAR(std::accumulate(weights.begin(), weights.end(), 0.0f), c.intensity, 1e-5f) << c.name;
    }
    // 8 x 8: the first four entries over their sum, 3.42.
    const auto eight = Bloom::GetWeights(3, 1.0f);
    EXPECT_FLOAT_EQ(eight[0], 0.92f / 3.42f);
    EXPECT_FLOAT_EQ(eight[3], 1.5f / 3.42f);
    EXPECT_EQ(eight[4], 0.0f);
    EXPECT_EQ(eight[5], 0.0f);
}
