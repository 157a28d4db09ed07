/*
 * Checks the arithmetic that fits a depth of field effect to its frame and lens, and the values a
 * new effect starts with. GetSizes, GetFocusScale and GetRadiusScale are called on the class
 * itself with tables of inputs, so those tests need no scene or camera. The last test adds the
 * effect to a camera through a CompositingSystem and reads its fields back. None of the tests
 * composites an image.
 */
#include "Compositing/DepthOfField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Compositing;

TEST(DepthOfField, SizesFollowTheFrame)
{
    struct Case
    {
        const char* name;
        uint width, height;
        float maxBlurSize;
        uint halfWidth, halfHeight, tilesX, tilesY;
        float maxBlur;
        uint dilationTiles;
    };
    const float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();
    // Half sizes round up, so 1921 gives 961. The tile counts match tiles of 8 half-size texels,
    // also rounded up: 540 / 8 = 67.5 gives 68. The dilation matches the blur divided by 8 and
    // rounded up: 22 gives 3 and 90 gives 12.
    const Case cases[] = {
        {"1080p", 1920, 1080, 20.0f, 960, 540, 120, 68, 22.0f, 3},
        {"odd sizes", 1921, 1081, 20.0f, 961, 541, 121, 68, 22.0f, 3},
        {"no blur", 1920, 1080, 0.0f, 960, 540, 120, 68, 0.0f, 0},
        {"a huge blur stops at the frame height", 160, 90, 1e30f, 80, 45, 10, 6, 90.0f, 12},
        {"a negative blur is none", 160, 90, -50.0f, 80, 45, 10, 6, 0.0f, 0},
        {"not a number is none", 160, 90, NOT_A_NUMBER, 80, 45, 10, 6, 0.0f, 0},
        {"one pixel", 1, 1, 20.0f, 1, 1, 1, 1, 0.0f, 0},
    };
    for (const Case& c : cases)
    {
        const DepthOfField::Sizes sizes = DepthOfField::GetSizes(c.width, c.height, c.maxBlurSize);
        EXPECT_EQ(sizes.m_halfWidth, c.halfWidth) << c.name;
        EXPECT_EQ(sizes.m_halfHeight, c.halfHeight) << c.name;
        EXPECT_EQ(sizes.m_tileCountX, c.tilesX) << c.name;
        EXPECT_EQ(sizes.m_tileCountY, c.tilesY) << c.name;
        EXPECT_EQ(sizes.m_maxBlur, c.maxBlur) << c.name;
        // Every expected blur is a whole number, so the cast loses nothing.
        EXPECT_EQ(sizes.m_maxBlurPixels, uint(c.maxBlur)) << c.name;
        EXPECT_EQ(sizes.m_dilationTiles, c.dilationTiles) << c.name;
    }
}

// The convolution's batches hold whole tile rows within the tile budget, at least one row and
// never more rows than the frame has.
TEST(DepthOfField, SpiralBatchesTakeWholeTileRowsWithinTheBudget)
{
    struct Case
    {
        const char* name;
        uint width, height, budget, rows;
    };
    // The expected rows match the budget divided by the tiles in a row, rounded down, then held
    // between 1 and the frame's tile rows. 17 rows of 120 tiles make 2040; with 121 tiles a row
    // they would make 2057, and the odd frame gets 16.
    const Case cases[] = {
        {"1080p", 1920, 1080, DepthOfField::SPIRAL_TILE_BUDGET, 17},
        {"odd sizes", 1921, 1081, DepthOfField::SPIRAL_TILE_BUDGET, 16},
        {"a small frame in one batch", 160, 90, DepthOfField::SPIRAL_TILE_BUDGET, 6},
        {"a row wider than the budget", 1920, 1080, 100, 1},
        {"no budget", 160, 90, 0, 1},
        {"one pixel", 1, 1, DepthOfField::SPIRAL_TILE_BUDGET, 1},
    };
    for (const Case& c : cases)
    {
        const DepthOfField::Sizes sizes = DepthOfField::GetSizes(c.width, c.height, 20.0f, c.budget);
        EXPECT_EQ(sizes.m_spiralTileRows, c.rows) << c.name;
    }
}

TEST(DepthOfField, FocusScaleStaysFiniteAtTheFocalLength)
{
    struct Case
    {
        const char* name;
        float aperture, focalLength, focusDistance;
        float expected;
    };
    // The expected values follow aperture x focal length / (focus distance - focal length): 50 x 1
    // / (5 - 1) = 12.5, and 50 x 2 / (1 - 2) = -100. A difference smaller than 1e-4 is widened to
    // 1e-4 with its sign kept, and an exact zero counts as positive.
    const Case cases[] = {
        {"defaults", 50.0f, 1.0f, 5.0f, 12.5f},
        {"focus at the focal length", 50.0f, 1.0f, 1.0f, 50.0f / 1e-4f},
        {"just before it keeps the sign", 50.0f, 1.0f, 1.0f - 1e-6f, -50.0f / 1e-4f},
        {"just behind it", 50.0f, 1.0f, 1.0f + 1e-6f, 50.0f / 1e-4f},
        {"before the focal length", 50.0f, 2.0f, 1.0f, -100.0f},
        {"no aperture", 0.0f, 1.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        const float scale = DepthOfField::GetFocusScale(c.aperture, c.focalLength, c.focusDistance);
        EXPECT_TRUE(std::isfinite(scale)) << c.name;
        EXPECT_FLOAT_EQ(scale, c.expected) << c.name;
    }
    // Halving both arguments divides the result by eight, so the scale is not a plain product of
    // the two.
    EXPECT_FLOAT_EQ(DepthOfField::GetRadiusScale(40.0f, 1.0f), 4.0f);
    EXPECT_FLOAT_EQ(DepthOfField::GetRadiusScale(20.0f, 0.5f), 0.5f);
}

TEST(DepthOfField, NewEffectsTakeTheirDefaults)
{
    Scene scene;
    CompositingSystem system;
    const ObjectRef<Camera> camera = scene.createObject<Camera>();
    DepthOfField* effect = system.addComponent<DepthOfField>(camera);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->m_typeRecord, &TypeRecordOf<DepthOfField>());
    EXPECT_EQ(effect->m_separateOutput, 0) << "it takes no step in the chain";
    EXPECT_EQ(effect->m_useTAA, 1);
    EXPECT_EQ(effect->m_aperture, 50.0f);
    EXPECT_EQ(effect->m_focalLength, 1.0f);
    EXPECT_EQ(effect->m_focusDistance, 5.0f);
    EXPECT_EQ(effect->m_maxBlurSize, 20.0f);
    EXPECT_EQ(effect->m_radiusScale, 1.0f);
    EXPECT_EQ(effect->m_kernelPolygonWeight, 0.0f);
    EXPECT_EQ(effect->m_kernelRotation, 0.0f);
    EXPECT_EQ(effect->m_kernelSideCount, 7.0f);
    EXPECT_EQ(effect->m_fieldBlendOffset, 0.2f);
    EXPECT_EQ(effect->m_fieldBlendMultiply, 0.5f);
    EXPECT_EQ(effect->m_fieldBlendPower, 2.0f);
    EXPECT_EQ(effect->m_fieldBlendDebug, 0);
    // Texture name 0 stands for no texture in OpenGL: adding the effect allocates no history yet.
    EXPECT_EQ(effect->m_historyBuffers[0].getTexture(), 0u);
    EXPECT_TRUE(effect->m_targetInstances.empty());
    EXPECT_EQ(effect->m_blendMode, 2u);
    EXPECT_EQ(effect->m_blendAmount, 1.0f);
    EXPECT_EQ(effect->m_blendChannels, 7u);
}
