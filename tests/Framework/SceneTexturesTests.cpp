/*
 * Checks how image files become textures. Each test passes a generated PNG or HDR file, or bytes
 * that cannot be decoded, through the scene's pending list, then reads back the size, flags,
 * channel code and pixels left in the texture. DecodedImage does the passing in its constructor,
 * so the result can be inspected as soon as the object exists. For compressed textures its readers
 * locate the block of a texel, with the block size taken from the channel code, and decode that
 * one texel. The pending list is static state shared by the tests and is emptied after each
 * decode.
 */
#include "Scene.h"

#include "ContainerTestSupport.h"
#include "ImageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using TestSupport::LogCapture;

namespace
{
    // One image decoded through the pending list into a texture of a scene of its own.
    struct DecodedImage
    {
        // Declared before the handle, so it is constructed first and destroyed last; the handle
        // refers to an object that this scene created.
        Scene scene;
        ObjectRef<Texture> handle;

        // Queues a copy of the file bytes and decodes that entry directly. The new entry is the
        // last one, hence the index size - 1. The copy has to stay allocated until the decode
        // returns, and the list is cleared afterwards because its entry still holds the freed
        // pointer and the handle.
        DecodedImage(const std::vector<uint8>& file, bool flip)
        {
            handle = scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
            void* data = Memory::Allocate(file.size() + 1);
            std::memcpy(data, file.data(), file.size());
            Scene::s_pendingTextures.push_back({handle, data, uint(file.size()), uint8(flip ? 1 : 0)});
            Scene::DecodePendingTexture(uint(Scene::s_pendingTextures.size() - 1));
            Memory::Free(data);
            Scene::s_pendingTextures.clear();
        }

        // Dereferences the resolved handle without a check, so the texture must still exist in the
        // scene.
        const Texture& texture() const { return *handle.resolve(); }

        // The colour that the compressed pixels give texel (x, y).
        std::array<uint8, 3> colour(uint x, uint y) const
        {
            const Texture& t = texture();
            const bool dxt5 = t.m_channels == 4;
            const size_t block = size_t(y / 4) * (t.m_width / 4) + x / 4;
            const uint8* bytes = static_cast<const uint8*>(t.m_imageData) + block * (dxt5 ? 16 : 8) + (dxt5 ? 8 : 0);
            uint8 rgb[3];
            TestSupport::DecodeDxtColour(bytes, int((y % 4) * 4 + x % 4), rgb);
            return {rgb[0], rgb[1], rgb[2]};
        }

        // The colour that mip level `level` of the compressed pixels gives its texel (x, y).
        std::array<uint8, 3> levelColour(uint level, uint x, uint y) const
        {
            const Texture& t = texture();
            const bool dxt5 = t.m_channels == 4;
            const size_t blockBytes = dxt5 ? 16 : 8;
            size_t offset = 0;
            for (uint l = 0; l < level; ++l)
            {
                // Levels of 2 x 2 and 1 x 1 texels still fill one whole block, hence the lower
                // bound of 4; without it the division would give zero blocks and the offsets of
                // later levels would be too small.
                const size_t blocksPerRow = std::max(t.m_width >> l, 4u) / 4;
                offset += blocksPerRow * blocksPerRow * blockBytes;
            }
            const size_t blocksPerRow = std::max(t.m_width >> level, 4u) / 4;
            const size_t block = size_t(y / 4) * blocksPerRow + x / 4;
            const uint8* bytes = static_cast<const uint8*>(t.m_imageData) + offset + block * blockBytes + (dxt5 ? 8 : 0);
            uint8 rgb[3];
            TestSupport::DecodeDxtColour(bytes, int((y % 4) * 4 + x % 4), rgb);
            return {rgb[0], rgb[1], rgb[2]};
        }

        // The two alpha end points of the DXT5 block of texel (x, y).
        std::array<uint8, 2> alphaEndPoints(uint x, uint y) const
        {
            const Texture& t = texture();
            const uint8* bytes =
                static_cast<const uint8*>(t.m_imageData) + (size_t(y / 4) * (t.m_width / 4) + x / 4) * 16;
            return {bytes[0], bytes[1]};
        }
    };

    using Rgb = std::array<uint8, 3>;
    // Decoded images come block-compressed with all their mip levels.
    constexpr uint COMPRESSED = Texture::TEXTURE_FLAG_COMPRESSED | Texture::TEXTURE_FLAG_MIP_CHAIN;
    // Kept apart from COMPRESSED because DXT5 alone does not imply it: the Intel case expects DXT5
    // without this flag.
    constexpr uint TRANSPARENT = Texture::TEXTURE_FLAG_TRANSPARENT;

    // Colours that DXT keeps exactly: each end point of a one-colour block is the colour itself.
    constexpr uint8 BANDS[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

    // Writes three bytes only, so a caller with a fourth channel must set alpha itself. The band
    // is x * 4 / width rounded down. At width 300, column 299 gives 1196 / 300 = 3, white. At
    // width 3 the columns give 0, 1 and 2, so white does not occur and the right edge is blue.
    void FourBands(int width, int x, uint8* texel)
    {
        std::memcpy(texel, BANDS[x * 4 / width], 3);
    }
} // namespace

TEST(SceneTextureDecoding, ImagesBecomeSquarePowerOfTwoBlockCompressedTextures)
{
    struct Case
    {
        const char* name;
        int width;
        int height;
        int channels;
        std::function<void(int x, int y, uint8* texel)> texel;
        // Expected width and height alike, whatever the shape of the source image.
        uint side;
        uint flags;
        // Also selects the block size in colour(): 4 is read as DXT5, any other code as 8-byte
        // blocks.
        uint channelCode;
        // Texel (x, y) of the output and the colour that it decodes to.
        uint x, y;
        Rgb colour;
    };
    // The sampled texels are chosen away from band borders, where scaling could mix colours. For
    // the 5000-wide image, output column 2048 of 4096 is the middle, near source column 2500, and
    // 2500 * 4 / 5000 = 2 selects blue.
    const Case cases[] = {
        {"opaque RGB 300 x 1000 in four bands", 300, 1000, 3, [](int x, int, uint8* t) { FourBands(300, x, t); },
         1024, COMPRESSED, 3, 1023, 0, {255, 255, 255}},
        {"left band of the same", 300, 1000, 3, [](int x, int, uint8* t) { FourBands(300, x, t); }, 1024,
         COMPRESSED, 3, 0, 1023, {255, 0, 0}},
        {"5000 x 10 is clamped to 4096", 5000, 10, 3, [](int x, int, uint8* t) { FourBands(5000, x, t); }, 4096,
         COMPRESSED, 3, 2048, 100, {0, 0, 255}},
        {"tiny 3 x 2 grows to 512", 3, 2, 3, [](int x, int, uint8* t) { FourBands(3, x, t); }, 512, COMPRESSED, 3,
         511, 511, {0, 0, 255}},
        {"alpha 253 everywhere counts as opaque", 64, 64, 4,
         [](int, int, uint8* t) {
             std::memcpy(t, BANDS[1], 3);
             t[3] = 253;
         },
         512, COMPRESSED, 3, 7, 7, {0, 255, 0}},
        {"alpha below 253 keeps DXT5 and marks transparency", 64, 64, 4,
         [](int x, int, uint8* t) {
             std::memcpy(t, BANDS[2], 3);
             // Only the left half is transparent, so the flag has to come from looking at the
             // texels and not from one alpha value shared by the image. The colour is blue in both
             // halves.
             t[3] = x < 32 ? 0 : 255;
         },
         512, COMPRESSED | TRANSPARENT, 4, 500, 3, {0, 0, 255}},
        {"grey single channel stores (v, 0, 0)", 16, 16, 1, [](int, int, uint8* t) { t[0] = 255; }, 512,
         COMPRESSED, 1, 100, 100, {255, 0, 0}},
        {"opaque grey with alpha spreads grey over the colours", 16, 16, 2,
         [](int, int, uint8* t) {
             t[0] = 255;
             t[1] = 255;
         },
         512, COMPRESSED, 3, 0, 0, {255, 255, 255}},
        {"grey with alpha keeps its alpha", 16, 16, 2,
         [](int, int, uint8* t) {
             t[0] = 255;
             // Alpha 0 must not darken the colour: the texel is still expected to decode to white.
             t[1] = 0;
         },
         512, COMPRESSED | TRANSPARENT, 4, 0, 0, {255, 255, 255}},
    };
    for (const Case& c : cases)
    {
        const DecodedImage image(TestSupport::MakePng(c.width, c.height, c.channels, c.texel), false);
        const Texture& texture = image.texture();
        // Ends the test on failure, since colour() below would read through the null pointer.
        ASSERT_NE(texture.m_imageData, nullptr) << c.name;
        EXPECT_EQ(texture.m_width, c.side) << c.name;
        EXPECT_EQ(texture.m_height, c.side) << c.name;
        EXPECT_EQ(texture.m_bitsPerChannel, 8u) << c.name;
        EXPECT_EQ(texture.m_flags, c.flags) << c.name;
        EXPECT_EQ(texture.m_channels, c.channelCode) << c.name;
        EXPECT_EQ(image.colour(c.x, c.y), c.colour) << c.name;
    }
}

TEST(SceneTextureDecoding, DecodedImagesCarryEveryMipLevelDownToOneTexel)
{
    // Four bands of 128 columns in a 512 x 512 image stay four bands down to 8 x 8 (two bands
    // to a block, which DXT keeps exactly); below, the box filter averages neighbouring bands.
    // Top and bottom halves differ in brightness, so that a level turned over or shifted shows.
    const auto bands = [](int x, int y, uint8* t) {
        // The image is 512 wide, the same as the smallest side expected above, so level 0 keeps
        // the bands at their source columns.
        FourBands(512, x, t);
        if (y >= 256)
            for (int c = 0; c < 3; ++c)
                t[c] = uint8(t[c] / 2);
    };
    const struct
    {
        const char* name;
        uint channels;
        uint channelCode;
    } kinds[] = {{"opaque, DXT1 levels", 3, 3}, {"with alpha, DXT5 levels", 4, 4}};
    // The constant alpha of 100 is below the opaque limit, which forces DXT5 and with it the
    // 16-byte steps through the levels.
    for (const auto& kind : kinds)
    {
        const DecodedImage image(TestSupport::MakePng(512, 512, int(kind.channels),
                                                      [&](int x, int y, uint8* t) {
                                                          bands(x, y, t);
                                                          if (kind.channels == 4)
                                                              t[3] = 100;
                                                      }),
                                 false);
        const Texture& texture = image.texture();
        ASSERT_EQ(texture.m_channels, kind.channelCode) << kind.name;
        ASSERT_TRUE(texture.m_flags & Texture::TEXTURE_FLAG_MIP_CHAIN) << kind.name;
        // Level 6 is 512 >> 6 = 8 texels wide, with bands starting at columns 0, 2, 4 and 6. Its
        // upper and lower halves are 4 rows each, so bright and dim texels still fall into
        // separate blocks.
        for (uint level = 0; level <= 6; ++level)
        {
            const uint extent = 512u >> level;
            for (uint band = 0; band < 4; ++band)
            {
                const uint x = band * extent / 4;
                EXPECT_EQ(image.levelColour(level, x, 0), (Rgb{BANDS[band][0], BANDS[band][1], BANDS[band][2]}))
                    << kind.name << ", level " << level << ", band " << band << ", top";
                // Halving 255 gives 127, which the 5-bit channels of DXT end points cannot hold.
                // The nearest step, 15 of 31, expands to 123, hence the tolerance of 4.
                const Rgb dim{uint8(BANDS[band][0] / 2), uint8(BANDS[band][1] / 2), uint8(BANDS[band][2] / 2)};
                const Rgb bottom = image.levelColour(level, x, extent - 1);
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(bottom[c], dim[c], 4) << kind.name << ", level " << level << ", band " << band;
            }
        }
    }

    // The last levels of a red left half and a blue right half: red and blue, then their mean.
    const DecodedImage halves(TestSupport::MakePng(512, 512, 3,
                                                   [](int x, int, uint8* t) {
                                                       std::memcpy(t, BANDS[x < 256 ? 0 : 2], 3);
                                                   }),
                              false);
    // Level 8 is 2 x 2 texels and level 9 is the single last one. Both sit in blocks of their own,
    // so these reads also check the offsets past the point where levels stop shrinking in bytes.
    EXPECT_EQ(halves.levelColour(8, 0, 0), (Rgb{255, 0, 0}));
    EXPECT_EQ(halves.levelColour(8, 1, 1), (Rgb{0, 0, 255}));
    const Rgb mean = halves.levelColour(9, 0, 0);
    const Rgb expected{128, 0, 128};
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(mean[c], expected[c], 4) << "1 x 1 level, channel " << c;
}

TEST(SceneTextureDecoding, AlphaGoesIntoTheFirstHalfOfEachDxt5Block)
{
    const DecodedImage image(TestSupport::MakePng(64, 64, 4,
                                                  [](int x, int, uint8* t) {
                                                      // White everywhere, so only the alpha differs
                                                      // between the two halves of the image.
                                                      std::memset(t, 255, 3);
                                                      t[3] = x < 32 ? 0 : 255;
                                                  }),
                             false);
    // A block of one alpha has it as both end points.
    EXPECT_EQ(image.alphaEndPoints(0, 0), (std::array<uint8, 2>{0, 0}));
    EXPECT_EQ(image.alphaEndPoints(511, 0), (std::array<uint8, 2>{255, 255}));
}

TEST(SceneTextureDecoding, FlippedImagesStartWithTheirLastRow)
{
    // The colour depends on the row alone, so the column sampled below does not matter.
    const auto topRedBottomBlue = [](int, int y, uint8* t) { std::memcpy(t, BANDS[y < 8 ? 0 : 2], 3); };
    const std::vector<uint8> file = TestSupport::MakePng(16, 16, 3, topRedBottomBlue);
    const struct
    {
        bool flip;
        Rgb firstRow;
        Rgb lastRow;
    } cases[] = {{false, {255, 0, 0}, {0, 0, 255}}, {true, {0, 0, 255}, {255, 0, 0}}};
    for (const auto& c : cases)
    {
        const DecodedImage image(file, c.flip);
        EXPECT_EQ(image.colour(10, 0), c.firstRow) << "flip " << c.flip;
        EXPECT_EQ(image.colour(10, 511), c.lastRow) << "flip " << c.flip;
    }
}

TEST(SceneTextureDecoding, AnIntelDriverKeepsEveryImageDxt5)
{
    const uint8 saved = Scene::s_isIntelVendor;
    // The vendor flag is static and read during the decode. It is put back before the checks, so a
    // failed expectation cannot leave it set for later tests.
    Scene::s_isIntelVendor = 1;
    const DecodedImage image(TestSupport::MakePng(8, 8, 3, [](int x, int, uint8* t) { FourBands(8, x, t); }), false);
    Scene::s_isIntelVendor = saved;
    // The source has no alpha, yet the code must be 4; the flags stay those of an opaque image.
    EXPECT_EQ(image.texture().m_channels, 4u);
    EXPECT_EQ(image.texture().m_flags, COMPRESSED);
    EXPECT_EQ(image.colour(0, 0), (Rgb{255, 0, 0}));
}

TEST(SceneTextureDecoding, HdrValuesMapIntoAFiniteRange)
{
    struct Case
    {
        const char* name;
        float value;
        float expected;
        float tolerance;
    };
    const Case cases[] = {
        {"3.0 stays 3.0", 3.0f, 3.0f, 0.02f},
        {"5000 becomes about 999.8", 5000.0f, 999.8f, 0.5f},
        {"0 stays 0", 0.0f, 0.0f, 0.0f},
        {"0.5 stays 0.5", 0.5f, 0.5f, 0.005f},
    };
    for (const Case& c : cases)
    {
        // The three channels are equal, and the image is uniform, so scaling 4 x 4 up to 512 x 512
        // cannot change a value.
        const DecodedImage image(TestSupport::MakeHdr(4, 4, [&](int, int, float* rgb) { rgb[0] = rgb[1] = rgb[2] = c.value; }),
                                 false);
        const Texture& texture = image.texture();
        ASSERT_NE(texture.m_imageData, nullptr) << c.name;
        EXPECT_EQ(texture.m_width, 512u) << c.name;
        EXPECT_EQ(texture.m_bitsPerChannel, 16u) << c.name;
        EXPECT_EQ(texture.m_channels, 4u) << c.name;
        // No flags means neither block compression nor mip levels, so the pixels can be read as a
        // plain array.
        EXPECT_EQ(texture.m_flags, 0u) << c.name;
        // Each texel is four floats in memory, although the texture reports 16 bits per channel.
        // The last texel, 262143, has its alpha at index 1048575, so reading it also reaches the
        // end of the array.
        const float* texels = static_cast<const float*>(texture.m_imageData);
        for (size_t i : {size_t(0), size_t(512 * 512 - 1)})
        {
            EXPECT_NEAR(texels[i * 4], c.expected, c.tolerance) << c.name << " texel " << i;
            EXPECT_NEAR(texels[i * 4 + 2], c.expected, c.tolerance) << c.name << " texel " << i;
            EXPECT_EQ(texels[i * 4 + 3], 1.0f) << c.name << " texel " << i;
        }
    }
}

TEST(SceneTextureDecoding, UndecodableBytesLeaveTheTextureWithoutPixels)
{
    const std::string text = "not an image";
    const struct
    {
        const char* name;
        std::vector<uint8> bytes;
    } cases[] = {
        {"text", std::vector<uint8>(text.begin(), text.end())},
        {"truncated PNG", [] {
             std::vector<uint8> png = TestSupport::MakePng(32, 32, 3, [](int, int, uint8* t) { t[0] = t[1] = t[2] = 9; });
             // Half of the file keeps the PNG signature and header, so the format is recognised
             // and the failure has to come from the data that is cut off.
             png.resize(png.size() / 2);
             return png;
         }()},
        {"an HDR header alone", std::vector<uint8>{'#', '?', 'R', 'G', 'B', 'E', '\n'}},
        // An uncompressed TGA header that claims 20000 x 20000 pixels and carries none.
        {"a TGA claiming more pixels than any texture",
         std::vector<uint8>{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x4e, 0x20, 0x4e, 24, 0, 1, 2, 3}},
    };
    for (const auto& c : cases)
    {
        // Must exist before the image, because the decode, and so the message, happens in the
        // constructor of DecodedImage.
        LogCapture log;
        // Flipping is requested on purpose here: a failed decode has no rows to turn over and must
        // still end cleanly with a null image.
        const DecodedImage image(c.bytes, true);
        EXPECT_EQ(image.texture().m_imageData, nullptr) << c.name;
        EXPECT_EQ(image.texture().m_width, 0u) << c.name;
        // Exactly one report for each file, with the code for invalid data whatever the format.
        EXPECT_EQ(log.count("Failed to load image: `"), 1u) << c.name;
        EXPECT_EQ(log.count("(0x4: Invalid data)"), 1u) << c.name;
    }
}
