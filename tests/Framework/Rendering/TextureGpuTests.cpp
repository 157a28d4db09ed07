/*
 * Runs textures and samplers against a live GL context and compares what the objects record about
 * themselves with what the driver reports for the same GL name. Many tests walk a table of cases:
 * a create call that returns 0 on success, then queries for sizes, levels, filters or bindings.
 * Others follow state that outlives a single object: the static counters of live textures and
 * their bytes, the shadow of the texture unit bindings, and the default samplers, which have to be
 * created before use and destroyed afterwards.
 */
#include "GpuTestContext.h"
#include "Rendering/Buffer.h"
#include "Rendering/ProgramInternal.h"
#include "Rendering/RenderingTestSupport.h"
#include "Rendering/Texture.h"

#include "../ContainerTestSupport.h"

#include <GL/glew.h>

#include <functional>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::LogCapture;
using TestSupport::TextureLevelParameter;
using TestSupport::TextureParameter;

namespace
{
    class TextureTest : public GpuTest
    {
    protected:
        void SetUp() override
        {
            // The base class goes first because the pixel store calls need its GL context. The
            // pixel store state matters to tests that move rows of odd byte length, such as the
            // 3-byte rows in DataFillsLevelZero.
            GpuTest::SetUp();
            TestSupport::SetApplicationPixelStore();
        }

        static GLint SamplerParameter(GLuint sampler, GLenum parameter)
        {
            // A failed GL query leaves its output untouched, so the zero makes a bad sampler name
            // or parameter show up as 0 and not as a random value.
            GLint value = 0;
            glGetSamplerParameteriv(sampler, parameter, &value);
            return value;
        }
    };

    // Size of one mip level, signed so that it compares directly with the integers GL returns.
    struct Extent
    {
        GLint width;
        GLint height;
        GLint depth;
    };
} // namespace

// The table against the driver: every row's internal format is what GL makes of it, and the bits
// per texel are the sum of the component sizes that GL reports.
TEST_F(TextureTest, FormatTableMatchesTheDriver)
{
    // Indexed by TexelFormat value, so the order has to follow the enumeration. The assertion
    // below catches a missing or surplus name; a swapped pair is caught by the comparison with
    // m_name in the loop.
    static const char* const names[] = {
        "R8",      "R16",     "R16F",    "R32F",     "R32I",   "R32UI",  "RG8",     "RG16",    "RG16F",    "RG32F",
        "RG32I",   "RG32UI",  "RGB8",    "RGB16",    "RGB16F", "RGB32F", "RGB32I",  "RGB32UI", "RGBA8",    "RGBA16",
        "RGBA16F", "RGBA32F", "RGBA32I", "RGBA32UI", "DXT1",   "DXT5",   "DEPTH16", "DEPTH24", "DEPTH32F",
    };
    static_assert(std::size(names) == TEXEL_FORMAT_COUNT);
    for (uint id = 0; id < TEXEL_FORMAT_COUNT; ++id)
    {
        const TextureFormat& format = TextureFormat::s_textureFormats[id];
        SCOPED_TRACE(names[id]);
        EXPECT_STREQ(format.m_name, names[id]);
        EXPECT_EQ(format.m_id, id);
        EXPECT_EQ(format.m_typeRecord, &TypeRecordOf<TextureFormat>());

        Texture2D texture;
        ASSERT_EQ(texture.create(4, 4, TexelFormat(id)), 0u);
        EXPECT_EQ(texture.getTexelFormat(), TexelFormat(id));
        EXPECT_EQ(TextureLevelParameter(texture.getTexture(), 0, GL_TEXTURE_INTERNAL_FORMAT),
                  GLint(format.m_internalFormat));
        // Compressed formats have no per-channel sizes to add up, so GL's image size is compared
        // with GetImageSize instead. A 4x4 texture is exactly one block, which makes that number
        // the block size.
        if (format.isBlockCompressed())
        {
            EXPECT_EQ(TextureLevelParameter(texture.getTexture(), 0, GL_TEXTURE_COMPRESSED), GL_TRUE);
            EXPECT_EQ(TextureLevelParameter(texture.getTexture(), 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE),
                      GLint(TextureBase::GetImageSize(4, 4, format)));
            // GL_INVALID_ENUM marks a format that has no component type.
            EXPECT_EQ(format.m_componentType, GLenum(GL_INVALID_ENUM));
            continue;
        }
        GLint bits = 0;
        GLint components = 0;
        // Channels that a format lacks report 0 bits, so they add nothing to the sum and are not
        // counted. RG16F, for example, gives 16 + 16 + 0 + 0 + 0 = 32 bits and 2 components.
        for (GLenum size : {GL_TEXTURE_RED_SIZE, GL_TEXTURE_GREEN_SIZE, GL_TEXTURE_BLUE_SIZE, GL_TEXTURE_ALPHA_SIZE,
                            GL_TEXTURE_DEPTH_SIZE})
        {
            const GLint componentBits = TextureLevelParameter(texture.getTexture(), 0, size);
            bits += componentBits;
            components += componentBits > 0;
        }
        EXPECT_EQ(uint(bits), format.m_bitsPerTexel);
        EXPECT_EQ(uint(components), format.m_componentCount);
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(TextureTest, MipChainsHaveTheRightLevels)
{
    // The table below refers to these objects and its lambdas capture them, so they must outlive
    // it. Three rows share the flat texture, and each of their create calls after the first
    // replaces the texture of the row before.
    Texture2D flat;
    Texture2DArray layered;
    Texture3D volume;
    TextureCube cube;
    const struct
    {
        const char* name;
        TextureBase& texture;
        std::function<ErrorCode()> create;
        GLenum faceTarget; // for cube maps, the face whose levels are asked
        // Expected size of each level; the number of entries is also the expected mip count.
        // Asking for 0 levels gives one. Width and height halve, rounding down, and stop at 1, so
        // 5x3 becomes 2x1 and 1x1, and a fourth level repeats 1x1. The depth of a 3D texture
        // halves too, while an array keeps its 4 slices on every level.
        std::vector<Extent> levels;
        // Sum over the levels. DXT1 at 8x8 is 4 blocks of 8 bytes, then one whole block each for
        // 4x4, 2x2 and 1x1: 32 + 8 + 8 + 8 = 56. The cube has 341 texels per face over its five
        // levels, at 4 bytes and 6 faces: 8184.
        uint64 bytes;
    } cases[] = {
        {"2D 5x3 with mip count 0", flat, [&] { return flat.create(5, 3, TEXEL_FORMAT_RGBA8, 0); }, 0, {{5, 3, 1}}, 60},
        {"2D 5x3 with 4 levels",
         flat,
         [&] { return flat.create(5, 3, TEXEL_FORMAT_RGBA8, 4); },
         0,
         {{5, 3, 1}, {2, 1, 1}, {1, 1, 1}, {1, 1, 1}},
         60 + 8 + 4 + 4},
        {"2D DXT1 8x8 with 4 levels",
         flat,
         [&] { return flat.create(8, 8, TEXEL_FORMAT_DXT1, 4); },
         0,
         {{8, 8, 1}, {4, 4, 1}, {2, 2, 1}, {1, 1, 1}},
         32 + 8 + 8 + 8},
        {"2D array 8x8 with 4 slices and 3 levels",
         layered,
         [&] { return layered.create(8, 8, 4, TEXEL_FORMAT_R32F, 3); },
         0,
         {{8, 8, 4}, {4, 4, 4}, {2, 2, 4}},
         4 * 4 * (64 + 16 + 4)},
        {"3D 8x8x2 with 3 levels",
         volume,
         [&] { return volume.create(8, 8, 2, TEXEL_FORMAT_R8, 3); },
         0,
         {{8, 8, 2}, {4, 4, 1}, {2, 2, 1}},
         128 + 16 + 4},
        {"cube 16 with a full chain",
         cube,
         [&] { return cube.create(16, TEXEL_FORMAT_RG16F, TextureCube::GetMipCountForTextureSize(16)); },
         GL_TEXTURE_CUBE_MAP_NEGATIVE_Z,
         {{16, 16, 1}, {8, 8, 1}, {4, 4, 1}, {2, 2, 1}, {1, 1, 1}},
         6 * 4 * (256 + 64 + 16 + 4 + 1)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.create(), 0u);
        const GLuint name = c.texture.getTexture();
        ASSERT_NE(name, 0u);
        EXPECT_EQ(c.texture.getMipCount(), c.levels.size());
        EXPECT_EQ(c.texture.m_sizeMultiplier, 1u);
        EXPECT_EQ(TextureParameter(name, GL_TEXTURE_BASE_LEVEL), 0);
        // The last level's index, not the count. GL's default of 1000 would leave a mutable
        // texture with a shortened chain, such as 3 levels of an 8x8 array, incomplete for
        // mipmapped filters.
        EXPECT_EQ(TextureParameter(name, GL_TEXTURE_MAX_LEVEL), GLint(c.levels.size()) - 1);
        EXPECT_EQ(c.texture.getSizeInBytes(), c.bytes);

        // Cube levels are asked of one face through the bound texture.
        const auto levelParameter = [&](GLint level, GLenum parameter)
        {
            // Rows with no face target can be asked by name, without binding anything.
            if (!c.faceTarget)
                return TextureLevelParameter(name, level, parameter);
            GLint value = 0;
            glBindTexture(GL_TEXTURE_CUBE_MAP, name);
            glGetTexLevelParameteriv(c.faceTarget, level, parameter, &value);
            // The binding is put back to 0 so that no cube map stays bound for later code.
            glBindTexture(GL_TEXTURE_CUBE_MAP, 0);
            return value;
        };
        for (size_t level = 0; level < c.levels.size(); ++level)
        {
            const GLint l = GLint(level);
            EXPECT_EQ(levelParameter(l, GL_TEXTURE_WIDTH), c.levels[level].width) << "level " << level;
            EXPECT_EQ(levelParameter(l, GL_TEXTURE_HEIGHT), c.levels[level].height) << "level " << level;
            EXPECT_EQ(levelParameter(l, GL_TEXTURE_DEPTH), c.levels[level].depth) << "level " << level;
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

TEST_F(TextureTest, BlockFormatsRoundImagesUpToWholeBlocks)
{
    const TextureFormat& dxt1 = TextureFormat::s_textureFormats[TEXEL_FORMAT_DXT1];
    const TextureFormat& dxt5 = TextureFormat::s_textureFormats[TEXEL_FORMAT_DXT5];
    const TextureFormat& rgba32f = TextureFormat::s_textureFormats[TEXEL_FORMAT_RGBA32F];
    // Sizes round up to multiples of 4 before blocks are counted: 5x5 becomes 8x8, which is 4 DXT1
    // blocks of 8 bytes, or 32; 9x4 becomes 12x4, which is 3 DXT5 blocks of 16 bytes, or 48. The
    // last row gives 2^26 texels of 128 bits. Its 2^30 bytes fit in 32 bits, but the 2^33 bits do
    // not, so a 32-bit product of bits would overflow.
    const struct
    {
        const char* name;
        uint width;
        uint height;
        const TextureFormat& format;
        uint bytes;
    } cases[] = {
        {"DXT1 5x5 is 8x8", 5, 5, dxt1, 32}, {"DXT1 1x1 is one block", 1, 1, dxt1, 8},
        {"DXT5 4x4", 4, 4, dxt5, 16},        {"DXT5 9x4 is 12x4", 9, 4, dxt5, 48},
        {"RGBA32F 3x3", 3, 3, rgba32f, 144}, {"RGBA32F 8192x8192 in 64-bit", 8192, 8192, rgba32f, 1u << 30},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TextureBase::GetImageSize(c.width, c.height, c.format), c.bytes);
        // Uncompressed rows check the arithmetic alone, which also spares the test a texture of 1
        // GiB.
        if (!c.format.isBlockCompressed())
            continue;
        Texture2D texture;
        ASSERT_EQ(texture.create(c.width, c.height, c.format), 0u);
        EXPECT_EQ(TextureLevelParameter(texture.getTexture(), 0, GL_TEXTURE_COMPRESSED_IMAGE_SIZE), GLint(c.bytes));
    }
}

TEST_F(TextureTest, FullMipChainLength)
{
    // The count is the number of halvings down to 1, plus one: 512 takes 9 halvings and so has 10
    // levels. 513 rounds down to 256 at its first halving and has 10 as well. Size 0 is treated
    // like size 1, and the largest 32-bit value must give 32 without overflowing.
    const struct
    {
        uint size;
        uint count;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {512, 10}, {513, 10}, {1024, 11}, {0xFFFFFFFF, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(TextureCube::GetMipCountForTextureSize(c.size), c.count) << "size " << c.size;
}

TEST_F(TextureTest, DataFillsLevelZero)
{
    const uint8 texels[3 * 2] = {1, 2, 3, 4, 5, 6};
    Texture2D texture;
    // Two levels are requested but the array holds only the six texels of the first, so the data
    // must be taken for level zero alone.
    ASSERT_EQ(texture.create(3, 2, TEXEL_FORMAT_R8, 2, texels), 0u);
    uint8 readBack[3 * 2] = {};
    // The buffer has no room for row padding. With GL's default pack alignment of 4, the two
    // 3-byte rows would need 4 + 3 = 7 bytes and the driver would reject the 6-byte buffer, so
    // this read relies on the pixel store state from SetUp.
    glGetTextureImage(texture.getTexture(), 0, GL_RED, GL_UNSIGNED_BYTE, sizeof(readBack), readBack);
    EXPECT_EQ(std::vector<uint8>(readBack, readBack + 6), std::vector<uint8>(texels, texels + 6));
}

TEST_F(TextureTest, CreateAgainReplacesTheTextureAfterItIsComplete)
{
    Texture2D texture;
    ASSERT_EQ(texture.create(4, 4, TEXEL_FORMAT_RGBA8), 0u);
    const GLuint oldName = texture.getTexture();
    ASSERT_EQ(texture.create(8, 2, TEXEL_FORMAT_R32F, 2), 0u);
    // The names are sure to differ only when the new texture is generated while the old one still
    // exists; GL may reuse a name once it has been deleted.
    EXPECT_NE(texture.getTexture(), oldName);
    EXPECT_FALSE(glIsTexture(oldName));
    EXPECT_EQ(texture.m_width, 8u);
    EXPECT_EQ(texture.m_height, 2u);
    EXPECT_EQ(texture.getTexelFormat(), TEXEL_FORMAT_R32F);
    EXPECT_EQ(TextureLevelParameter(texture.getTexture(), 0, GL_TEXTURE_WIDTH), 8);
}

// A refused creation fails with a code, hands out no texture named 0 and keeps the old one.
TEST_F(TextureTest, FailedCreateKeepsTheOldTexture)
{
    Texture2D flat;
    Texture2DArray layered;
    Texture3D volume;
    TextureCube cube;
    // Limits are read from the device so that one more than the limit is too large on whatever
    // hardware runs the test.
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    GLint maxLayers = 0;
    glGetIntegerv(GL_MAX_ARRAY_TEXTURE_LAYERS, &maxLayers);
    GLint max3D = 0;
    glGetIntegerv(GL_MAX_3D_TEXTURE_SIZE, &max3D);
    GLint maxCube = 0;
    glGetIntegerv(GL_MAX_CUBE_MAP_TEXTURE_SIZE, &maxCube);
    const uint tooWide = uint(maxSize) + 1;

    // Each row pairs a creation that works with one that must be refused, on the same object. The
    // messages tell the refusals apart: a format value outside the table, a size above the device
    // limit, or a combination that GL itself rejects. The table has 29 formats, so
    // TEXEL_FORMAT_COUNT is 29 and is logged by name, while 40 is logged as a number. GL error
    // 0x501 is GL_INVALID_VALUE, raised here by asking for 40 levels.
    const struct
    {
        const char* name;
        TextureBase& texture;
        std::function<ErrorCode()> createValid;
        std::function<ErrorCode()> createInvalid;
        ErrorCode code;
        const char* message;
    } cases[] = {
        {"2D without a format", flat, [&] { return flat.create(4, 4, TEXEL_FORMAT_RGBA8); },
         [&] { return flat.create(4, 4, TEXEL_FORMAT_COUNT); }, ERROR_CODE_INVALID_ARGUMENT,
         "Invalid texel format `TEXEL_FORMAT_COUNT' was supplied"},
        {"2D with a format past the table", flat, [&] { return flat.create(4, 4, TEXEL_FORMAT_RGBA8); },
         [&] { return flat.create(4, 4, TexelFormat(40)); }, ERROR_CODE_INVALID_ARGUMENT,
         "Invalid texel format `40' was supplied"},
        {"2D wider than the device", flat, [&] { return flat.create(4, 4, TEXEL_FORMAT_RGBA8); },
         [&] { return flat.create(tooWide, 4, TEXEL_FORMAT_R8); }, ERROR_CODE_INVALID_ARGUMENT,
         "exceeds the device limit"},
        {"2D with more levels than the device has", flat, [&] { return flat.create(4, 4, TEXEL_FORMAT_RGBA8); },
         [&] { return flat.create(4, 4, TEXEL_FORMAT_RGBA8, 40); }, ERROR_CODE_INVALID_ARGUMENT,
         "was refused by the driver (GL error 0x501)"},
        {"2D array with more slices than the device", layered,
         [&] { return layered.create(4, 4, 2, TEXEL_FORMAT_RGBA8); },
         [&] { return layered.create(4, 4, uint(maxLayers) + 1, TEXEL_FORMAT_RGBA8); }, ERROR_CODE_INVALID_ARGUMENT,
         "exceeds the device limit"},
        {"2D array without a format", layered, [&] { return layered.create(4, 4, 2, TEXEL_FORMAT_RGBA8); },
         [&] { return layered.create(4, 4, 2, TEXEL_FORMAT_COUNT); }, ERROR_CODE_INVALID_ARGUMENT,
         "Invalid texel format `TEXEL_FORMAT_COUNT' was supplied"},
        {"3D deeper than the device", volume, [&] { return volume.create(4, 4, 4, TEXEL_FORMAT_R32UI); },
         [&] { return volume.create(4, 4, uint(max3D) + 1, TEXEL_FORMAT_R32UI); }, ERROR_CODE_INVALID_ARGUMENT,
         "exceeds the device limit"},
        {"3D of a depth format", volume, [&] { return volume.create(4, 4, 4, TEXEL_FORMAT_R32UI); },
         [&] { return volume.create(4, 4, 4, TEXEL_FORMAT_DEPTH32F); }, ERROR_CODE_INVALID_ARGUMENT,
         "The 3D texture of format `DEPTH32F' with 1 mip levels was refused by the driver"},
        {"3D of a block format", volume, [&] { return volume.create(4, 4, 4, TEXEL_FORMAT_R32UI); },
         [&] { return volume.create(4, 4, 4, TEXEL_FORMAT_DXT5); }, ERROR_CODE_INVALID_ARGUMENT,
         "The 3D texture of format `DXT5' with 1 mip levels was refused by the driver"},
        {"cube larger than the device", cube, [&] { return cube.create(4, TEXEL_FORMAT_RGBA16F); },
         [&] { return cube.create(uint(maxCube) + 1, TEXEL_FORMAT_RGBA16F); }, ERROR_CODE_INVALID_ARGUMENT,
         "exceeds the device limit"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.createValid(), 0u);
        // Snapshot of the valid texture, compared field by field after the refusal.
        const GLuint name = c.texture.getTexture();
        const uint mipCount = c.texture.getMipCount();
        const TexelFormat format = c.texture.getTexelFormat();
        const uint64 bytes = c.texture.getSizeInBytes();

        // Capturing starts after the valid creation, so only lines from the refused one are
        // counted.
        LogCapture log;
        EXPECT_EQ(c.createInvalid(), c.code);
        EXPECT_EQ(log.count(c.message), 1u) << (log.lines.empty() ? "" : log.lines.front());
        EXPECT_EQ(c.texture.getTexture(), name);
        // An unchanged name would not show that the GL object behind it survived, so GL is asked
        // as well.
        EXPECT_TRUE(glIsTexture(name));
        EXPECT_EQ(c.texture.getMipCount(), mipCount);
        EXPECT_EQ(c.texture.getTexelFormat(), format);
        EXPECT_EQ(c.texture.getSizeInBytes(), bytes);
        // Where the driver refuses, creation has to consume the GL error it provoked; a leftover
        // one would be blamed on the next unrelated check.
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
}

TEST_F(TextureTest, DestroyDeletesTheTextureAndKeepsItsDescription)
{
    // A texture that was never created can be destroyed without error. TEXEL_FORMAT_COUNT stands
    // for having no format.
    Texture3D never;
    EXPECT_EQ(never.destroy(), 0u);
    EXPECT_EQ(never.getTexelFormat(), TEXEL_FORMAT_COUNT);
    EXPECT_EQ(never.getSizeInBytes(), 0u);

    Texture3D volume;
    ASSERT_EQ(volume.create(4, 2, 2, TEXEL_FORMAT_RGBA8, 2), 0u);
    const GLuint name = volume.getTexture();
    EXPECT_EQ(volume.destroy(), 0u);
    // Destroying twice is allowed and succeeds again.
    EXPECT_EQ(volume.destroy(), 0u);
    EXPECT_EQ(volume.getTexture(), 0u);
    EXPECT_FALSE(glIsTexture(name));
    // Size, mip count and format remain readable after destruction. Only the GL name and the byte
    // count drop to 0, since no memory is held any more.
    EXPECT_EQ(volume.m_width, 4u);
    EXPECT_EQ(volume.m_depth, 2u);
    EXPECT_EQ(volume.getMipCount(), 2u);
    EXPECT_EQ(volume.getTexelFormat(), TEXEL_FORMAT_RGBA8);
    EXPECT_EQ(volume.getSizeInBytes(), 0u);
}

// The renderer's count of live textures and their bytes follow creation, re-creation, refusal,
// destruction and the destructor.
TEST_F(TextureTest, LiveTexturesAndTheirMemoryAreCounted)
{
    // The counters are static and may already include textures created elsewhere, so every check
    // is relative to these starting values.
    const uint count = TextureBase::s_liveTextureCount;
    const uint64 total = TextureBase::s_textureMemoryTotal;
    {
        Texture2D flat;
        ASSERT_EQ(flat.create(4, 4, TEXEL_FORMAT_RGBA8), 0u);
        EXPECT_EQ(TextureBase::s_liveTextureCount, count + 1);
        EXPECT_EQ(TextureBase::s_textureMemoryTotal, total + 64);

        // 8x2 and 4x1 texels of 4 bytes replace the first texture.
        ASSERT_EQ(flat.create(8, 2, TEXEL_FORMAT_R32F, 2), 0u);
        EXPECT_EQ(TextureBase::s_liveTextureCount, count + 1);
        // 8 * 2 * 4 + 4 * 1 * 4 = 80 bytes. The 64 bytes of the replaced texture must be
        // subtracted, and the live count stays the same.
        EXPECT_EQ(TextureBase::s_textureMemoryTotal, total + 80);

        LogCapture log;
        // A width of 1048576 texels is meant to exceed the device limit. The refusal must leave
        // both counters as they were, because the earlier texture lives on.
        EXPECT_NE(flat.create(1u << 20, 1, TEXEL_FORMAT_RGBA8), 0u);
        EXPECT_EQ(TextureBase::s_liveTextureCount, count + 1);
        EXPECT_EQ(TextureBase::s_textureMemoryTotal, total + 80);

        TextureCube cube;
        ASSERT_EQ(cube.create(2, TEXEL_FORMAT_R8), 0u);
        Texture2DArray array;
        ASSERT_EQ(array.create(2, 2, 3, TEXEL_FORMAT_RG8), 0u);
        EXPECT_EQ(TextureBase::s_liveTextureCount, count + 3);
        // The cube adds 2 * 2 texels * 6 faces * 1 byte = 24, and the array 2 * 2 texels * 3
        // slices * 2 bytes = 24.
        EXPECT_EQ(TextureBase::s_textureMemoryTotal, total + 80 + 24 + 24);

        EXPECT_EQ(cube.destroy(), 0u);
        // The second call must not subtract the cube's 24 bytes or its place in the count again.
        EXPECT_EQ(cube.destroy(), 0u);
        EXPECT_EQ(TextureBase::s_liveTextureCount, count + 2);
        EXPECT_EQ(TextureBase::s_textureMemoryTotal, total + 80 + 24);
    }
    // The block's end has run the destructors: the flat texture and the array give up their share,
    // and the already destroyed cube changes nothing.
    EXPECT_EQ(TextureBase::s_liveTextureCount, count);
    EXPECT_EQ(TextureBase::s_textureMemoryTotal, total);
}

TEST_F(TextureTest, SamplerEnumeratorsMapToGl)
{
    // Raw numbers are used so that values outside the enumerations can be tried too. There are six
    // filters but only four wrap modes, so 4 and 5 are valid for one function and not for the
    // other. Anything beyond the last enumerator gives GL_INVALID_ENUM.
    const struct
    {
        uint value;
        GLenum filter;
        GLenum wrap;
    } cases[] = {
        {0, GL_NEAREST, GL_CLAMP_TO_EDGE},
        {1, GL_NEAREST_MIPMAP_NEAREST, GL_REPEAT},
        {2, GL_NEAREST_MIPMAP_LINEAR, GL_MIRRORED_REPEAT},
        {3, GL_LINEAR, GL_CLAMP_TO_BORDER},
        {4, GL_LINEAR_MIPMAP_NEAREST, GL_INVALID_ENUM},
        {5, GL_LINEAR_MIPMAP_LINEAR, GL_INVALID_ENUM},
        {6, GL_INVALID_ENUM, GL_INVALID_ENUM},
        {0xFFFFFFFF, GL_INVALID_ENUM, GL_INVALID_ENUM},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(SamplerState::GetGLFilter(c.value), c.filter) << c.value;
        EXPECT_EQ(SamplerState::GetGLWrapMode(c.value), c.wrap) << c.value;
    }
}

TEST_F(TextureTest, SamplerStatesSetTheirParameters)
{
    GLfloat deviceMaximum = 0;
    glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &deviceMaximum);
    // The variable stays 0 when the driver lacks anisotropic filtering, and the test stops here.
    // The row that asks for 4 expects it back unclamped, so it needs a device maximum of at least
    // 4.
    ASSERT_GT(deviceMaximum, 1.0f);
    using S = SamplerState;
    const struct
    {
        const char* name;
        S::TextureFilter mag;
        S::TextureFilter min;
        S::TextureWrap s;
        S::TextureWrap t;
        S::TextureWrap r;
        // Three views of one setting: the value requested, the value the object keeps, and the
        // value GL reports. Requesting 0 keeps 0, while GL stays at its own default of 1. With a
        // device maximum of 16, requesting 64 keeps 16 and sets 16.
        float anisotropy;
        float storedAnisotropy;
        GLfloat glAnisotropy;
    } cases[] = {
        {"defaults without anisotropy", S::TEXTURE_FILTER_LINEAR, S::TEXTURE_FILTER_LINEAR_MIPMAP_NEAREST,
         S::TEXTURE_WRAP_CLAMP_TO_EDGE, S::TEXTURE_WRAP_CLAMP_TO_EDGE, S::TEXTURE_WRAP_CLAMP_TO_EDGE, 0.0f, 0.0f, 1.0f},
        {"mixed wraps, anisotropy 4", S::TEXTURE_FILTER_NEAREST, S::TEXTURE_FILTER_NEAREST_MIPMAP_LINEAR,
         S::TEXTURE_WRAP_REPEAT, S::TEXTURE_WRAP_MIRRORED_REPEAT, S::TEXTURE_WRAP_CLAMP_TO_BORDER, 4.0f, 4.0f, 4.0f},
        {"anisotropy clamped to the device", S::TEXTURE_FILTER_LINEAR, S::TEXTURE_FILTER_LINEAR_MIPMAP_LINEAR,
         S::TEXTURE_WRAP_REPEAT, S::TEXTURE_WRAP_REPEAT, S::TEXTURE_WRAP_REPEAT, 4 * deviceMaximum, deviceMaximum,
         deviceMaximum},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SamplerState sampler;
        ASSERT_EQ(sampler.create(c.mag, c.min, c.s, c.t, c.r, c.anisotropy), 0u);
        const GLuint name = sampler.getSampler();
        ASSERT_TRUE(glIsSampler(name));
        EXPECT_EQ(SamplerParameter(name, GL_TEXTURE_MAG_FILTER), GLint(S::GetGLFilter(c.mag)));
        EXPECT_EQ(SamplerParameter(name, GL_TEXTURE_MIN_FILTER), GLint(S::GetGLFilter(c.min)));
        EXPECT_EQ(SamplerParameter(name, GL_TEXTURE_WRAP_S), GLint(S::GetGLWrapMode(c.s)));
        EXPECT_EQ(SamplerParameter(name, GL_TEXTURE_WRAP_T), GLint(S::GetGLWrapMode(c.t)));
        EXPECT_EQ(SamplerParameter(name, GL_TEXTURE_WRAP_R), GLint(S::GetGLWrapMode(c.r)));
        GLfloat anisotropy = 0;
        glGetSamplerParameterfv(name, GL_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
        EXPECT_EQ(anisotropy, c.glAnisotropy);
        EXPECT_EQ(sampler.m_maxAnisotropy, c.storedAnisotropy);
        EXPECT_EQ(sampler.m_wrapT, c.t);

        // Creating again replaces the GL sampler.
        ASSERT_EQ(sampler.create(c.mag, c.min), 0u);
        // A new name is certain only if the new sampler is generated before the old one is
        // deleted.
        EXPECT_NE(sampler.getSampler(), name);
        EXPECT_FALSE(glIsSampler(name));
        const GLuint second = sampler.getSampler();
        EXPECT_EQ(sampler.destroy(), 0u);
        EXPECT_EQ(sampler.getSampler(), 0u);
        EXPECT_FALSE(glIsSampler(second));
    }
}

// GL unbinds a deleted sampler from its units and may hand its name to the next sampler, so the
// binding shadow forgets every unit that used it; a later bind of such a unit reaches GL.
TEST_F(TextureTest, DeletedSamplersLeaveTheBindingShadow)
{
    using S = SamplerState;
    // The shadow is a shared instance that outlives the test, so the units used here are cleared
    // again at the end of each case.
    Rendering::Internal::ResourceBindingState& shadow = Rendering::Internal::ResourceBindingState::GetInstance();
    // Units 5 to 7 are used below, which takes at least 8 entries.
    ASSERT_GE(shadow.m_textureUnits.getCount(), 8u);
    // Reads a unit's binding from GL itself, not from the shadow. These queries apply to the
    // active unit, so the lambda has to switch to it and leaves it active.
    const auto boundOn = [](uint unit, GLenum binding)
    {
        glActiveTexture(GL_TEXTURE0 + unit);
        GLint name = 0;
        glGetIntegerv(binding, &name);
        return GLuint(name);
    };
    Texture2D texture;
    Texture2D otherTexture;
    ASSERT_EQ(texture.create(2, 1, TEXEL_FORMAT_R8), 0u);
    ASSERT_EQ(otherTexture.create(2, 1, TEXEL_FORMAT_R8), 0u);
    SamplerState otherSampler;
    ASSERT_EQ(otherSampler.create(S::TEXTURE_FILTER_LINEAR, S::TEXTURE_FILTER_LINEAR), 0u);

    // Three ways for an object to give up its GL sampler. In the last two the object already holds
    // a new sampler when the call returns, yet the old name must be forgotten just the same.
    const struct
    {
        const char* name;
        std::function<ErrorCode(SamplerState&)> drop;
    } cases[] = {
        {"destroyed", [](SamplerState& sampler) { return sampler.destroy(); }},
        {"created again", [](SamplerState& sampler)
         { return sampler.create(S::TEXTURE_FILTER_LINEAR, S::TEXTURE_FILTER_LINEAR); }},
        {"created again as a shadow sampler", [](SamplerState& sampler)
         { return sampler.createShadow(S::TEXTURE_FILTER_LINEAR, S::TEXTURE_FILTER_LINEAR); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SamplerState sampler;
        ASSERT_EQ(sampler.create(S::TEXTURE_FILTER_NEAREST, S::TEXTURE_FILTER_NEAREST), 0u);
        const GLuint dropped = sampler.getSampler();
        // Units 5 and 7 use the sampler; unit 6 holds the same texture with another sampler.
        shadow.bindTexture2D(5, texture.getTexture(), dropped);
        shadow.bindTexture2D(6, texture.getTexture(), otherSampler.getSampler());
        shadow.bindTexture2D(7, otherTexture.getTexture(), dropped);
        // Confirms that the bind reached GL; otherwise the checks after the drop would prove
        // little.
        ASSERT_EQ(boundOn(5, GL_SAMPLER_BINDING), dropped);

        ASSERT_EQ(c.drop(sampler), 0u);
        EXPECT_FALSE(glIsSampler(dropped));
        for (uint unit : {5u, 7u})
        {
            // Suppose the dropped sampler was number 3 and unit 5 still recorded its texture with
            // sampler 3. A new sampler that received number 3 would match that record, and the
            // bind could be skipped as redundant although GL has no sampler on the unit. Clearing
            // the entry makes the next bind differ from it.
            EXPECT_EQ(shadow.m_textureUnits[unit].m_texture, 0u) << "unit " << unit;
            EXPECT_EQ(shadow.m_textureUnits[unit].m_sampler, 0u) << "unit " << unit;
        }
        // Unit 6 shares the texture but not the sampler, so it must keep its entry: units are
        // chosen by sampler alone.
        EXPECT_EQ(shadow.m_textureUnits[6].m_texture, texture.getTexture());
        EXPECT_EQ(shadow.m_textureUnits[6].m_sampler, otherSampler.getSampler());

        // The next sampler may well carry the deleted name; it reaches the unit all the same.
        SamplerState next;
        ASSERT_EQ(next.create(S::TEXTURE_FILTER_NEAREST, S::TEXTURE_FILTER_NEAREST), 0u);
        shadow.bindTexture2D(5, texture.getTexture(), next.getSampler());
        EXPECT_EQ(boundOn(5, GL_SAMPLER_BINDING), next.getSampler());
        EXPECT_EQ(boundOn(5, GL_TEXTURE_BINDING_2D), texture.getTexture());

        // Unbinds through the shadow so that it and GL agree again before the samplers of this
        // case are destroyed.
        for (uint unit : {5u, 6u, 7u})
            shadow.bindTexture2D(unit, 0, 0);
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    }
    // The queries in boundOn left another unit active; unit 0 is GL's initial state.
    glActiveTexture(GL_TEXTURE0);
}

TEST_F(TextureTest, ShadowSamplersCompareDepth)
{
    SamplerState shadow;
    ASSERT_EQ(shadow.createShadow(SamplerState::TEXTURE_FILTER_LINEAR, SamplerState::TEXTURE_FILTER_LINEAR), 0u);
    // With this mode a lookup returns the result of a depth comparison instead of the depth.
    // GL_LEQUAL passes when the reference is no greater than the stored depth.
    EXPECT_EQ(SamplerParameter(shadow.getSampler(), GL_TEXTURE_COMPARE_MODE), GL_COMPARE_REF_TO_TEXTURE);
    EXPECT_EQ(SamplerParameter(shadow.getSampler(), GL_TEXTURE_COMPARE_FUNC), GL_LEQUAL);
    EXPECT_EQ(SamplerParameter(shadow.getSampler(), GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
}

// The default samplers filter as their names say: sampled halfway between a black and a white
// texel, the nearest sampler returns one of them and the linear one their mean.
TEST_F(TextureTest, DefaultSamplerStatesFilterOnTheGpu)
{
    // The default samplers are static objects without a GL sampler until this call, so it has to
    // come before the table's samplers are queried or bound.
    ASSERT_EQ(SamplerState::CreateDefaultSamplerStates(), 0u);
    // The texture is two texels wide, so u = 0.5 falls at 1.0 in texel units, on the edge between
    // them. Nearest takes floor(1.0) = 1, the white texel. Linear starts from 1.0 - 0.5 = 0.5 and
    // weighs texels 0 and 1 equally, giving 0.5. The level is explicit because a compute shader
    // has no implicit derivatives to choose one.
    const GLuint program = TestSupport::BuildProgram(R"(#version 450
        layout(local_size_x = 1) in;
        layout(binding = 0) uniform sampler2D u_texture;
        layout(std430, binding = 0) buffer Result { float values[]; };
        void main()
        {
            values[0] = textureLod(u_texture, vec2(0.5, 0.5), 0.0).r;
        })");
    ASSERT_NE(program, 0u);
    const uint8 texels[2] = {0, 255};
    Texture2D texture;
    ASSERT_EQ(texture.create(2, 1, TEXEL_FORMAT_R8, 1, texels), 0u);

    const struct
    {
        const char* name;
        const SamplerState& sampler;
        GLenum mag;
        GLenum min;
        float value;
    } cases[] = {
        {"nearest", SamplerState::s_nearestSamplerState, GL_NEAREST, GL_NEAREST_MIPMAP_NEAREST, 1.0f},
        {"linear", SamplerState::s_linearSamplerState, GL_LINEAR, GL_LINEAR_MIPMAP_LINEAR, 0.5f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SamplerParameter(c.sampler.getSampler(), GL_TEXTURE_MAG_FILTER), GLint(c.mag));
        // Level 0.0 counts as magnification in GL, so the dispatch below exercises only the mag
        // filter; the min filter is covered by this query alone.
        EXPECT_EQ(SamplerParameter(c.sampler.getSampler(), GL_TEXTURE_MIN_FILTER), GLint(c.min));
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            EXPECT_EQ(SamplerParameter(c.sampler.getSampler(), wrap), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(c.sampler.m_maxAnisotropy, 0.0f);

        StorageBuffer<float> result;
        ASSERT_EQ(result.create(1, CPU_ACCESS_MODE_READ), 0u);
        glUseProgram(program);
        glBindTextureUnit(0, texture.getTexture());
        glBindSampler(0, c.sampler.getSampler());
        glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, result.getBuffer());
        glDispatchCompute(1, 1, 1);
        // The order matters: the barrier makes the shader's write visible to mapped memory, the
        // fence after it marks the point when that has taken effect, and the value may be read
        // only once the wait is over.
        glMemoryBarrier(GL_CLIENT_MAPPED_BUFFER_BARRIER_BIT);
        result.insertFence(0, 1);
        result.waitForFences(0, 1);
        // The binds above went straight to GL, past the binding shadow, so they are undone here by
        // hand.
        glBindSampler(0, 0);
        glBindTextureUnit(0, 0);
        glUseProgram(0);
        // The tolerance allows for the limited precision of the hardware's filter weights.
        EXPECT_NEAR(*static_cast<const float*>(result.getMappedData()), c.value, 0.01f);
    }
    glDeleteProgram(program);

    // The names are saved first because the objects return 0 once destroyed, and GL still has to
    // be asked whether the samplers are gone.
    const GLuint nearest = SamplerState::s_nearestSamplerState.getSampler();
    const GLuint linear = SamplerState::s_linearSamplerState.getSampler();
    EXPECT_EQ(SamplerState::DestroyDefaultSamplerStates(), 0u);
    EXPECT_EQ(SamplerState::s_nearestSamplerState.getSampler(), 0u);
    EXPECT_EQ(SamplerState::s_linearSamplerState.getSampler(), 0u);
    EXPECT_FALSE(glIsSampler(nearest));
    EXPECT_FALSE(glIsSampler(linear));
}
