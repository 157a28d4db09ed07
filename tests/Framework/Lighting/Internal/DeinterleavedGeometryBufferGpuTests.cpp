/*
 * Checks on the GPU that a normal and depth image split into 16 quarter-size slices can be joined
 * again without loss, and that tile depth bounds and refusal codes come out right. Calls follow
 * one order: create() sets the colour format, deinterleave() fills the normal and depth slices,
 * and only then do calculateDepthBounds() and reinterleave() succeed. Expected values are worked
 * out on the CPU from known images and compared with texels and buffer entries read back. The
 * tests also look straight at the buffer's members for sizes, formats and texture names.
 */
#include "Lighting/Internal/DeinterleavedGeometryBuffer.h"

#include "../../ContainerTestSupport.h"
#include "../../Rendering/GeometryBufferTestSupport.h"

#include <glm/vec2.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace Rendering;
using Lighting::Internal::DeinterleavedGeometryBuffer;
using TestSupport::LogCapture;

namespace
{
    // The tests rely on this being 16, four pixel offsets across by four down: SourcePixel splits
    // a slice index with % 4 and / 4.
    constexpr uint SLICES = DeinterleavedGeometryBuffer::SLICE_COUNT;

    class DeinterleavedGeometryBufferTest : public TestSupport::GeometryBufferGpuTest
    {
    protected:
        // A full-resolution normal (RGBA8) and depth (DEPTH32F) image of random values.
        struct Images
        {
            uint width, height;
            // The CPU copies stay beside the textures so that texels read back can be compared
            // with what was uploaded. Normals take four bytes a pixel, depths one float, both row
            // by row.
            std::vector<uint8> normals;
            std::vector<float> depths;
            Texture2D normalBuffer;
            Texture2D depthBuffer;
        };

        // Fills an out parameter instead of returning the images, because the ASSERT macros need a
        // function that returns void. The seed makes the random content repeatable.
        static void MakeImages(Images& images, uint width, uint height, uint seed)
        {
            images.width = width;
            images.height = height;
            std::mt19937 random(seed);
            // Drawn as int and narrowed later, since the standard does not allow 8-bit types in
            // uniform_int_distribution.
            std::uniform_int_distribution<int> byte(0, 255);
            std::uniform_real_distribution<float> unit(0.0f, 1.0f);
            // Widened to size_t before multiplying, so the product is not formed in the narrower
            // type.
            images.normals.resize(size_t(width) * height * 4);
            for (uint8& value : images.normals)
                value = uint8(byte(random));
            images.depths.resize(size_t(width) * height);
            for (float& value : images.depths)
                value = unit(random);
            ASSERT_EQ(images.normalBuffer.create(width, height, TEXEL_FORMAT_RGBA8, 1, images.normals.data()),
                      ERROR_CODE_NONE);
            ASSERT_EQ(images.depthBuffer.create(width, height, TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
            // The depths go up as 32-bit floats into a 32-bit float format, so nothing is rounded
            // and the tests can compare depths with ==.
            glTextureSubImage2D(images.depthBuffer.getTexture(), 0, 0, 0, GLsizei(width), GLsizei(height),
                                GL_DEPTH_COMPONENT, GL_FLOAT, images.depths.data());
        }

        // The full-resolution pixel that slice texel (x, y) of the slice holds: slice
        // (py % 4) * 4 + px % 4 at (px / 4, py / 4), past the edges the edge pixel.
        static size_t SourcePixel(const Images& images, uint slice, uint x, uint y)
        {
            // For the 67 x 45 image, slice 7 has offset (3, 1). Its texel (16, 11) asks for pixel
            // (67, 45), which is clamped to (66, 44), giving index 44 * 67 + 66 = 3014.
            const uint px = std::min(x * 4 + slice % 4, images.width - 1);
            const uint py = std::min(y * 4 + slice / 4, images.height - 1);
            return size_t(py) * images.width + px;
        }

        // Returns every entry of the buffer, including those beyond the last tile in use. In each
        // entry x is the minimum depth and y the maximum.
        static std::vector<glm::vec2> ReadBounds(const BufferBase& buffer)
        {
            std::vector<glm::vec2> bounds(buffer.getElementCount());
            // The entries are written by a shader, and without a barrier the read below might not
            // see those writes.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glGetNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(bounds.size() * sizeof(glm::vec2)),
                                    bounds.data());
            return bounds;
        }
    };
}

// Quarter sizes round up; the depth-bounds entries hold at least every 8 x 8 tile of the 16
// slices, and de-interleaving a frame of that size makes arrays and entries of those sizes.
TEST_F(DeinterleavedGeometryBufferTest, QuarterSizesAndTileCounts)
{
    // The listed tile counts equal (w + 7) * (h + 7) * 16 / 64 rounded down, for a quarter size of
    // w x h. For 17 x 12 that is 24 * 19 / 4 = 114, more than the 3 * 2 * 16 = 96 tiles that cover
    // the slices. The odd sizes make both roundings matter: 1921 / 4 becomes 481.
    const struct
    {
        uint width, height;
        glm::uvec2 quarter;
        uint tileCount;
        uint tiles;
    } cases[] = {{1920, 1080, {480, 270}, 33724, 60 * 34 * 16},
                 {1921, 1081, {481, 271}, 33916, 61 * 34 * 16},
                 {67, 45, {17, 12}, 114, 3 * 2 * 16},
                 {4, 4, {1, 1}, 16, 16}};
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        EXPECT_EQ(DeinterleavedGeometryBuffer::GetQuarterSize(c.width, c.height), c.quarter) << name;
        EXPECT_EQ(DeinterleavedGeometryBuffer::GetTileCount(c.quarter.x, c.quarter.y), c.tileCount) << name;
        EXPECT_GE(c.tileCount, c.tiles) << name;

        // These textures get no content, as only sizes, formats and counts are checked here.
        Texture2D normals, depths;
        ASSERT_EQ(normals.create(c.width, c.height, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
        ASSERT_EQ(depths.create(c.width, c.height, TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
        DeinterleavedGeometryBuffer buffer;
        buffer.create(TEXEL_FORMAT_RGBA16F);
        ASSERT_EQ(buffer.deinterleave(normals, depths), ERROR_CODE_NONE) << name;
        ASSERT_EQ(buffer.calculateDepthBounds(8), ERROR_CODE_NONE) << name;
        for (const Texture2DArray* slices : {&buffer.m_colorBuffer, &buffer.m_normalBuffer, &buffer.m_depthBuffer})
        {
            EXPECT_EQ(glm::uvec2(slices->m_width, slices->m_height), c.quarter) << name;
            EXPECT_EQ(slices->m_sliceCount, SLICES) << name;
        }
        // Only the colour slices take the format given to create(). The normals stay RGBA8, and
        // the depths become R32F although their source is DEPTH32F.
        EXPECT_EQ(buffer.m_colorBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA16F);
        EXPECT_EQ(buffer.m_normalBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA8);
        EXPECT_EQ(buffer.m_depthBuffer.getTexelFormat(), TEXEL_FORMAT_R32F);
        EXPECT_EQ(buffer.m_depthBoundsBuffer.getElementCount(), c.tileCount) << name;
    }
}

// Every pixel of a 67 x 45 frame lands in its slice exactly; colour slices holding those pixels
// re-interleave into the frame exactly; each tile's depth bounds are the minimum and maximum of
// its depths.
TEST_F(DeinterleavedGeometryBufferTest, ARoundTripReturnsTheImageAndTilesKeepTheirDepthBounds)
{
    Images images;
    // Neither side divides by 4, so the slices cover 68 x 48 pixels and the last column and rows
    // repeat edge pixels. The 17 x 12 slices do not divide by 8 either, which leaves partial
    // tiles.
    MakeImages(images, 67, 45, 7);
    DeinterleavedGeometryBuffer buffer;
    buffer.create(TEXEL_FORMAT_RGBA16F);
    ASSERT_EQ(buffer.deinterleave(images.normalBuffer, images.depthBuffer), ERROR_CODE_NONE);
    ASSERT_EQ(buffer.calculateDepthBounds(8), ERROR_CODE_NONE);
    const uint qw = buffer.m_colorBuffer.m_width;
    const uint qh = buffer.m_colorBuffer.m_height;
    ASSERT_EQ(glm::uvec2(qw, qh), glm::uvec2(17, 12));

    // Slices read back; colour slices made of the normals' bytes, exact in half floats.
    std::vector<float> colorSlices;
    // Kept for the tile check at the end, which takes its expected bounds from the slices as read
    // back, already shown equal to the source.
    std::vector<std::vector<float>> depthSlices;
    for (uint slice = 0; slice < SLICES; ++slice)
    {
        const std::vector<float> normals = ReadTexture(buffer.m_normalBuffer, qw, qh, 4, 0, slice);
        const std::vector<float> depths = ReadTexture(buffer.m_depthBuffer, qw, qh, 1, 0, slice);
        for (uint y = 0; y < qh; ++y)
            for (uint x = 0; x < qw; ++x)
            {
                const size_t source = SourcePixel(images, slice, x, y);
                const size_t texel = size_t(y) * qw + x;
                for (uint c = 0; c < 4; ++c)
                {
                    // RGBA8 texels read back as fractions of 255, so scaling and rounding recovers
                    // the exact byte.
                    const float byte = std::round(normals[texel * 4 + c] * 255.0f);
                    ASSERT_EQ(byte, float(images.normals[source * 4 + c]))
                        << "slice " << slice << " texel " << x << ", " << y;
                    // The loops run slice, row, column, channel, which is the order the 3D upload
                    // below expects. Changing their nesting would scramble the colour slices.
                    colorSlices.push_back(byte);
                }
                ASSERT_EQ(depths[texel], images.depths[source]) << "slice " << slice << " texel " << x << ", " << y;
            }
        depthSlices.push_back(depths);
    }

    // The colour slices are filled by hand because deinterleave() takes only normals and depths.
    // The array's layers count as the z axis here. Values from 0 to 255 are stored unscaled, and a
    // half float holds whole numbers up to 2048 exactly.
    glTextureSubImage3D(buffer.m_colorBuffer.getTexture(), 0, 0, 0, 0, GLsizei(qw), GLsizei(qh), GLsizei(SLICES),
                        GL_RGBA, GL_FLOAT, colorSlices.data());
    Texture2D target;
    ASSERT_EQ(target.create(67, 45, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    ASSERT_EQ(buffer.reinterleave(target), ERROR_CODE_NONE);
    // The target is 67 x 45 while the slices hold 68 x 48 pixels, so the repeated edge texels must
    // not show up in it.
    const std::vector<float> frame = ReadTexture(target, 67, 45, 4);
    // The index runs over channels, so i / 4 is the pixel, and its remainder and quotient by 67
    // are the column and row.
    for (size_t i = 0; i < frame.size(); ++i)
        ASSERT_EQ(frame[i], float(images.normals[i])) << "pixel " << i / 4 % 67 << ", " << i / 4 / 67;

    const std::vector<glm::vec2> bounds = ReadBounds(buffer.m_depthBoundsBuffer);
    // Rounded up so that partial tiles count: 17 texels need (17 + 7) / 8 = 3 tiles and 12 need 2.
    const uint tilesX = (qw + 7) / 8;
    const uint tilesY = (qh + 7) / 8;
    ASSERT_GE(bounds.size(), size_t(tilesX) * tilesY * SLICES);
    for (uint slice = 0; slice < SLICES; ++slice)
        for (uint ty = 0; ty < tilesY; ++ty)
            for (uint tx = 0; tx < tilesX; ++tx)
            {
                // Starts outside the depth range of 0 to 1 on both sides, so the first depth of
                // the tile replaces both values.
                glm::vec2 expected(1e30f, -1e30f);
                // Cuts partial tiles at the slice's edge: tile column 2 covers only x = 16, and
                // tile row 1 only y = 8 to 11.
                for (uint y = ty * 8; y < std::min(ty * 8 + 8, qh); ++y)
                    for (uint x = tx * 8; x < std::min(tx * 8 + 8, qw); ++x)
                    {
                        const float depth = depthSlices[slice][size_t(y) * qw + x];
                        expected = glm::vec2(std::min(expected.x, depth), std::max(expected.y, depth));
                    }
                // Entries are packed by slice, then tile row, then tile column, using the
                // rounded-up tile counts. Tile (2, 1) of slice 1 is entry (1 * 2 + 1) * 3 + 2 =
                // 11. Minimum and maximum only pick existing depths, so exact equality holds.
                EXPECT_EQ(bounds[(size_t(slice) * tilesY + ty) * tilesX + tx], expected)
                    << "slice " << slice << " tile " << tx << ", " << ty;
            }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// The debug view lays the 16 normal slices out in a 4 x 4 grid, slice 0 at the bottom left.
TEST_F(DeinterleavedGeometryBufferTest, TheDebugViewShowsTheSlicesInAGrid)
{
    // Each pixel's red is 16 times its slice.
    std::vector<uint8> normals(16 * 16 * 4, 0);
    // The highest value is 15 * 16 = 240, which still fits a byte. After de-interleaving, each
    // slice has one uniform red value that identifies it.
    for (uint y = 0; y < 16; ++y)
        for (uint x = 0; x < 16; ++x)
            normals[(size_t(y) * 16 + x) * 4] = uint8(((y % 4) * 4 + x % 4) * 16);
    Texture2D normalBuffer, depthBuffer, view;
    ASSERT_EQ(normalBuffer.create(16, 16, TEXEL_FORMAT_RGBA8, 1, normals.data()), ERROR_CODE_NONE);
    ASSERT_EQ(depthBuffer.create(16, 16, TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
    // Each grid cell is 16 x 16 pixels and shows a 4 x 4 slice, so one slice texel covers 4 x 4
    // pixels.
    ASSERT_EQ(view.create(64, 64, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
    DeinterleavedGeometryBuffer buffer;
    buffer.create(TEXEL_FORMAT_RGBA16F);
    ASSERT_EQ(buffer.deinterleave(normalBuffer, depthBuffer), ERROR_CODE_NONE);
    ASSERT_EQ(buffer.debugDeinterleavedBuffers(view), ERROR_CODE_NONE);
    const std::vector<float> texels = ReadTexture(view, 64, 64, 4);
    // Steps of 4 from 2 give one sample inside each enlarged texel, away from its edges. Pixel
    // (18, 34) lies in column 1 of row 2, so it must show slice 9 with red 144.
    for (uint y = 2; y < 64; y += 4)
        for (uint x = 2; x < 64; x += 4)
            EXPECT_EQ(std::round(texels[(size_t(y) * 64 + x) * 4] * 255.0f), float(((y / 16) * 4 + x / 16) * 16))
                << "pixel " << x << ", " << y;
}

// Each step refuses what it cannot work on with its code and leaves the slices as they were.
TEST_F(DeinterleavedGeometryBufferTest, RefusalsAndTheirCodes)
{
    Images images, other;
    // The two sizes differ in width only, 32 against 40, which is enough for the buffer to treat
    // them as different.
    MakeImages(images, 32, 24, 1);
    MakeImages(other, 40, 24, 2);
    Texture2D missing, target, wrongTarget;
    ASSERT_EQ(target.create(32, 24, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    ASSERT_EQ(wrongTarget.create(40, 24, TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    constexpr const char* NOT_CREATED = "The de-interleaved geometry buffer was not created properly";
    constexpr const char* NOT_DEINTERLEAVED = "The geometry buffer was not de-interleaved properly";

    DeinterleavedGeometryBuffer buffer;
    {
        // Each block has its own LogCapture, so a count covers only the refusals made in that
        // block.
        const LogCapture log;
        EXPECT_EQ(buffer.deinterleave(images.normalBuffer, images.depthBuffer), ERROR_CODE_NOT_INITIALIZED);
        EXPECT_EQ(buffer.reinterleave(target), ERROR_CODE_NOT_INITIALIZED);
        EXPECT_EQ(log.count(NOT_CREATED), 2u);
        // The refused call must not have made any colour texture.
        EXPECT_EQ(buffer.m_colorBuffer.getTexture(), 0u);
    }
    buffer.create(TEXEL_FORMAT_RGBA16F);
    {
        const LogCapture log;
        // create() alone is not enough: without a successful deinterleave() there is nothing to
        // bound or to join.
        EXPECT_EQ(buffer.calculateDepthBounds(8), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(buffer.reinterleave(target), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(log.count(NOT_DEINTERLEAVED), 2u);
    }
    {
        const LogCapture log;
        EXPECT_EQ(buffer.deinterleave(missing, images.depthBuffer), ERROR_CODE_INVALID_ARGUMENT);
        EXPECT_EQ(log.count("One or all of the interleaved buffers were not created properly"), 1u);
    }
    ASSERT_EQ(buffer.deinterleave(images.normalBuffer, images.depthBuffer), ERROR_CODE_NONE);
    // The texture name and the content of slice 5 are saved, so that the refusal below can be
    // shown neither to recreate the slices nor to write to them.
    const uint slices = buffer.m_depthBuffer.getTexture();
    const std::vector<float> depths = ReadTexture(buffer.m_depthBuffer, 8, 6, 1, 0, 5);
    {
        const LogCapture log;
        // Two valid textures that do not match give INVALID_OPERATION, whereas a texture that was
        // never created gives INVALID_ARGUMENT.
        EXPECT_EQ(buffer.deinterleave(images.normalBuffer, other.depthBuffer), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(log.count("The interleaved buffers must have the same dimensions"), 1u);
        EXPECT_EQ(buffer.m_depthBuffer.getTexture(), slices);
        EXPECT_EQ(ReadTexture(buffer.m_depthBuffer, 8, 6, 1, 0, 5), depths);
    }
    {
        // A known value, exact in half floats, so that any texel drawn by the refused call would
        // show.
        FillTexture(wrongTarget, {0.25f, 0.25f, 0.25f, 0.25f});
        const LogCapture log;
        EXPECT_EQ(buffer.reinterleave(wrongTarget), ERROR_CODE_INVALID_ARGUMENT);
        EXPECT_EQ(buffer.reinterleave(missing), ERROR_CODE_INVALID_ARGUMENT);
        EXPECT_EQ(log.count("Cannot de-interleaved into supplied color buffer"), 2u);
        for (float value : ReadTexture(wrongTarget, 40, 24, 4))
            ASSERT_EQ(value, 0.25f) << "nothing was drawn";
    }

    // Another colour format: the slices no longer count as de-interleaved until a new size makes
    // them again.
    buffer.create(TEXEL_FORMAT_RGBA32F);
    // Same size as before, so this call succeeds but does not remake the slices, and the two steps
    // below are still refused.
    ASSERT_EQ(buffer.deinterleave(images.normalBuffer, images.depthBuffer), ERROR_CODE_NONE);
    {
        const LogCapture log;
        EXPECT_EQ(buffer.calculateDepthBounds(8), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(buffer.reinterleave(target), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(log.count(NOT_DEINTERLEAVED), 2u);
    }
    // The width goes from 32 to 40, so the slices are made again, now in the new colour format.
    ASSERT_EQ(buffer.deinterleave(other.normalBuffer, other.depthBuffer), ERROR_CODE_NONE);
    EXPECT_EQ(buffer.m_colorBuffer.getTexelFormat(), TEXEL_FORMAT_RGBA32F);
    EXPECT_EQ(buffer.calculateDepthBounds(8), ERROR_CODE_NONE);
    // The 40 x 24 target refused earlier is accepted now, because the check is against the size
    // last de-interleaved.
    EXPECT_EQ(buffer.reinterleave(wrongTarget), ERROR_CODE_NONE);

    // Taken just before destroy(), so the difference is exactly the colour, normal and depth
    // arrays.
    const uint liveTextures = TextureBase::s_liveTextureCount;
    EXPECT_EQ(buffer.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(TextureBase::s_liveTextureCount, liveTextures - 3);
    EXPECT_EQ(buffer.m_depthBoundsBuffer.getBuffer(), 0u);
    // The colour format outlives destroy(), unlike the textures and the bounds buffer.
    EXPECT_EQ(buffer.m_texelFormat, TEXEL_FORMAT_RGBA32F);
}
