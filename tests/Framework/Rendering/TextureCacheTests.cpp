/*
 * Checks what callers see while no texture cache exists: direct requests yield null, false or an
 * error code, and scratch handles fall back to the shared empty textures. Only the first test
 * asserts that the cache is absent, but the second needs the same state.
 */
#include "Rendering/TextureCache.h"

#include "../ContainerTestSupport.h"

#include <gtest/gtest.h>

using namespace Rendering;
using TestSupport::LogCapture;

// Without a cache nothing is lent, yet passes keep working on the empty textures.
TEST(TextureCacheWithoutCache, DispensesNothing)
{
    ASSERT_FALSE(TextureCache::Exists());
    LogCapture log;
    EXPECT_EQ(TextureCache::Clear(), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(log.count("The texture pool was not created properly"), 1u);
    EXPECT_EQ(TextureCache::Dispense<Texture2D>(4, 4, TEXEL_FORMAT_RGBA8, 1), nullptr);
    EXPECT_EQ(TextureCache::Dispense<Texture3D>(4, 4, 4), nullptr);
    Texture2D texture;
    EXPECT_FALSE(TextureCache::Release(texture));
}

TEST(TextureCacheWithoutCache, ScratchHandlesWarnAndYieldTheEmptyTexture)
{
    LogCapture log;
    {
        ScratchTexture<Texture2D> flat(16, 8, TEXEL_FORMAT_RGBA16F);
        // No format is passed for the array or the volume, so their log lines show the defaults,
        // RGBA32F and R32UI.
        ScratchTexture<Texture2DArray> layers(4, 2, 3);
        ScratchTexture<Texture3D> volume(2, 2, 5);
        // Copying an unfilled handle makes no new request, so four handles leave only three log
        // lines.
        ScratchTexture<Texture3D> copy(volume);
        EXPECT_EQ(&*flat, &TextureCache::GetEmptyTexture<Texture2D>());
        EXPECT_EQ(&*layers, &TextureCache::GetEmptyTexture<Texture2DArray>());
        EXPECT_EQ(&*copy, &TextureCache::GetEmptyTexture<Texture3D>());
        EXPECT_EQ(flat->getTexture(), 0u);
        EXPECT_EQ(volume.getReferenceCount(), 0u);
    }
    const struct
    {
        const char* line;
    } cases[] = {
        {"Unable to dispense scratch texture of type `Rendering::Texture2D', dimensions 16x8x1, and format `RGBA16F'"},
        {"Unable to dispense scratch texture of type `Rendering::Texture2DArray', dimensions 4x2x3, and format "
         "`RGBA32F'"},
        {"Unable to dispense scratch texture of type `Rendering::Texture3D', dimensions 2x2x5, and format `R32UI'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log.count(c.line), 1u) << c.line;
    // The handles are already destroyed here; holding nothing borrowed, they must not attempt a
    // release.
    EXPECT_EQ(log.count("Unable to release"), 0u);
    EXPECT_EQ(log.lines.size(), 3u);
}
