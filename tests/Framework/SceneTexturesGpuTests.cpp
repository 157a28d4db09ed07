/*
 * Feeds encoded images and generated pixels to Scene::CommitToTextureCache on a real GL context,
 * then reads the texture arrays back from GL to check what landed where. Encoded images enter
 * through the static queue Scene::s_pendingTextures; one test writes pixels straight into Texture
 * objects instead. A commit gives a texture its m_arrayLocation, from which the read-back helpers
 * find the array in Scene::s_textureCache and the slice in it, so a texture has to be committed
 * before they are called. Cache, queue and the records in Program::s_sharedResources are static
 * and outlive a test's own Scene, and a destroyed texture leaves its array at the next commit.
 */
#include "SceneGpuTestSupport.h"

#include "ContainerTestSupport.h"
#include "ImageTestSupport.h"
#include "Rendering/Program.h"
#include "Rendering/Texture.h"
#include "ThreadPool.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

using TestSupport::LogCapture;

namespace
{
    // Texture objects live in m_scene, so clearing it or destroying a handle is how a test gives a
    // slice back. The usual order in a test is addImage for as many images as needed, one commit,
    // then checks on the static cache.
    class SceneTextureArrays : public TestSupport::SceneGpuTest
    {
    protected:
        // The scene lets go of its textures before the base fixture is torn down. The queue is
        // static, so whatever a test left in it has to go as well, or the next test's commit would
        // find handles into a scene that no longer exists.
        void TearDown() override
        {
            m_scene.clear();
            // The queue holds raw pointers. Entries are still here when a test stopped between
            // addImage and the commit, and emptying the vector alone would leak their buffers.
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
            TestSupport::SceneGpuTest::TearDown();
        }

        // Queues the bytes of an encoded file; nothing is decoded until the commit. The order of
        // the calls matters to the tests: images that share a key are expected in consecutive
        // slices in the order they were added.
        ObjectRef<Texture> addImage(const std::vector<uint8>& file)
        {
            const ObjectRef<Texture> handle = m_scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
            // The queue gets its own copy, made with Memory::Allocate because the buffer is
            // released with Memory::Free, as TearDown does. The caller's vector may die right
            // after the call.
            void* data = Memory::Allocate(file.size());
            std::memcpy(data, file.data(), file.size());
            Scene::s_pendingTextures.push_back({handle, data, uint(file.size()), 1});
            return handle;
        }

        Scene m_scene;
    };

    // The bytes of one slice of a compressed array level 0.
    std::vector<uint8> ReadCompressedSlice(const Rendering::Texture2DArray& array, uint slice, uint bytes)
    {
        // `bytes` must be the exact size of level 0, since the callers compare the whole vector.
        // Blocks cover 4 x 4 texels: a DXT1 side of 1024 takes 256 * 256 * 8 = 524288 bytes, or
        // side * side / 2, and a DXT5 side of 512 takes 128 * 128 * 16 = 262144, or side * side.
        std::vector<uint8> data(bytes);
        glGetCompressedTextureSubImage(array.getTexture(), 0, 0, 0, GLint(slice), GLsizei(array.m_width),
                                       GLsizei(array.m_height), 1, GLsizei(bytes), data.data());
        return data;
    }

    // Decoded images bring all their mip levels.
    constexpr uint COMPRESSED_WITH_LEVELS = Texture::TEXTURE_FLAG_COMPRESSED | Texture::TEXTURE_FLAG_MIP_CHAIN;

    // The upper half of the location is the index into Scene::s_textureCache, the lower half the
    // slice: 16 << 16 | 2 is slice 2 of array 16. The result is used as an index without a check,
    // so the texture must have been placed.
    uint Key(const Texture& texture)
    {
        return texture.m_arrayLocation >> 16;
    }

    // One mip level of one slice of a half-float array, as float RGBA.
    std::vector<float> ReadFloatSlice(const Rendering::Texture2DArray& array, uint slice, uint level)
    {
        // The width stands for both sides because the arrays are square. A side of 512 gives 512,
        // 256 and so on down to 1 at level 9; the clamp keeps the extent from reaching zero.
        const uint extent = std::max(array.m_width >> level, 1u);
        std::vector<float> texels(size_t(extent) * extent * 4);
        // GL takes the buffer size in bytes, while the vector counts floats.
        glGetTextureSubImage(array.getTexture(), GLint(level), 0, 0, GLint(slice), GLsizei(extent), GLsizei(extent), 1,
                             GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(float)), texels.data());
        return texels;
    }

    // Every mip level of the texture's slice.
    std::vector<std::vector<float>> ReadFloatLevels(const Texture& texture)
    {
        // The result is indexed by level and is a copy, so it can be kept and compared with what a
        // later commit leaves after the array itself has been replaced.
        const Rendering::Texture2DArray& array = Scene::s_textureCache[Key(texture)];
        std::vector<std::vector<float>> levels;
        for (uint level = 0; level < array.getMipCount(); ++level)
            levels.push_back(ReadFloatSlice(array, uint(texture.getSliceIndex()), level));
        return levels;
    }
} // namespace

TEST_F(SceneTextureArrays, ImagesLandInTheArrayOfTheirSizeClassAndFormat)
{
    const ObjectRef<Texture> opaque = addImage(TestSupport::MakePng(300, 1000, 3, [](int x, int y, uint8* t) {
        t[0] = uint8(x);
        t[1] = uint8(y);
        t[2] = 40;
    }));
    // Alpha runs from 0 to 63 * 4 = 252 and so never reaches 255, which makes this image count as
    // transparent and sends it to DXT5.
    const ObjectRef<Texture> withAlpha = addImage(TestSupport::MakePng(64, 64, 4, [](int x, int, uint8* t) {
        t[0] = t[1] = t[2] = 200;
        t[3] = uint8(x * 4);
    }));
    // The longer side picks the size class: 700 does not fit 512 and goes to 1024, just as 300 x
    // 1000 does. Both opaque images therefore share key 13 and differ in the slice.
    const ObjectRef<Texture> secondOpaque =
        addImage(TestSupport::MakePng(700, 20, 3, [](int, int, uint8* t) { t[0] = t[1] = t[2] = 90; }));
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    // Three images went in with one commit, so this value does not count images.
    EXPECT_EQ(Scene::s_texturesCommitted, 1u);
    EXPECT_TRUE(Scene::s_pendingTextures.empty());

    // The expected place of each image, with the byte size of level 0 in its format. The slices
    // follow the order in which the images were queued, not the order of this table.
    const struct
    {
        const char* name;
        ObjectRef<Texture> texture;
        uint key;
        uint slice;
        uint bytes;
        uint flags;
    } cases[] = {
        {"opaque 300 x 1000 as DXT1 of 1024", opaque, 13, 0, 1024 * 1024 / 2, COMPRESSED_WITH_LEVELS},
        {"opaque 700 x 20 in the next slice", secondOpaque, 13, 1, 1024 * 1024 / 2, COMPRESSED_WITH_LEVELS},
        {"alpha as DXT5 of 512", withAlpha, 4, 0, 512 * 512,
         COMPRESSED_WITH_LEVELS | Texture::TEXTURE_FLAG_TRANSPARENT},
    };
    for (const auto& c : cases)
    {
        const Texture& texture = *c.texture.resolve();
        EXPECT_EQ(Key(texture), c.key) << c.name;
        EXPECT_EQ(texture.getSliceIndex(), int(c.slice)) << c.name;
        EXPECT_EQ(texture.m_flags, c.flags) << c.name;
        const Rendering::Texture2DArray& array = Scene::s_textureCache[c.key];
        ASSERT_NE(array.getTexture(), 0u) << c.name;
        // Key 13 holds the two opaque images, key 4 the one with alpha. A full chain has one level
        // more than the power of two of the side: 1024 is 2^10 and gives 11, 512 is 2^9 and gives
        // 10.
        EXPECT_EQ(array.m_sliceCount, c.key == 13 ? 2u : 1u) << c.name;
        EXPECT_EQ(array.getMipCount(), c.key == 13 ? 11u : 10u) << c.name;
        EXPECT_EQ(array.m_samplerState, &Internal::g_defaultSamplerState) << c.name;
        const std::vector<uint8> slice = ReadCompressedSlice(array, c.slice, c.bytes);
        // m_imageData still holds the compressed blocks after the upload and starts with level 0,
        // so equal bytes show that the slice was filled from this texture and not from its
        // neighbour.
        EXPECT_EQ(std::memcmp(slice.data(), texture.m_imageData, c.bytes), 0) << c.name;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(SceneTextureArrays, HdrImagesAreCopiedIntoAHalfFloatArray)
{
    // The 8 columns are stretched over an array 512 wide, 64 texels for each. Column 0 of the
    // array thus lies well inside the left half of the picture and column 511 well inside the
    // right one.
    const ObjectRef<Texture> hdr = addImage(TestSupport::MakeHdr(8, 8, [](int x, int, float* rgb) {
        rgb[0] = x < 4 ? 3.0f : 5000.0f;
        rgb[1] = 0.5f;
        rgb[2] = 0.0f;
    }));
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    const Texture& texture = *hdr.resolve();
    ASSERT_EQ(Key(texture), 16u);
    const Rendering::Texture2DArray& array = Scene::s_textureCache[16];
    ASSERT_EQ(array.getTexelFormat(), Rendering::TEXEL_FORMAT_RGBA16F);
    // One row is enough, since the picture does not change along y: 512 texels of four floats. The
    // size passed to GL is in bytes, four for each float.
    std::vector<float> texels(512 * 4);
    glGetTextureSubImage(array.getTexture(), 0, 0, 0, 0, 512, 1, 1, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * 4),
                         texels.data());
    EXPECT_NEAR(texels[0], 3.0f, 0.01f);
    EXPECT_NEAR(texels[1], 0.5f, 0.001f);
    EXPECT_EQ(texels[2], 0.0f);
    // The source has three channels; the fourth has to be filled in as opaque.
    EXPECT_EQ(texels[3], 1.0f);
    // The red of 5000 is expected back near 999.8, so bright values are limited on the way in.
    // Half floats are 0.5 apart between 512 and 1024, which is why the tolerance is this wide
    // here.
    EXPECT_NEAR(texels[511 * 4], 999.8f, 0.5f);
}

TEST_F(SceneTextureArrays, AnArrayGoesWithItsLastTexture)
{
    const ObjectRef<Texture> texture =
        addImage(TestSupport::MakePng(16, 16, 3, [](int, int, uint8* t) { t[0] = t[1] = t[2] = 7; }));
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    ASSERT_NE(Scene::s_textureCache[12].getTexture(), 0u);

    // A commit with nothing new keeps the compressed array as it is.
    const uint name = Scene::s_textureCache[12].getTexture();
    // The GL name is compared because a rebuilt array would have the same size and contents and
    // could not be told apart otherwise. Half-float arrays behave differently; the test with the
    // gradients expects them to be rebuilt.
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_textureCache[12].getTexture(), name);

    // Destroying the texture does not touch the cache by itself. The next commit finds that key 12
    // has no texture left and drops the array, which shows as a GL name of 0.
    m_scene.destroyObject(texture);
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_textureCache[12].getTexture(), 0u);
}

TEST_F(SceneTextureArrays, UndecodableImagesAreLoggedAndLeftOutOfTheArrays)
{
    const std::string text = "no image here";
    const ObjectRef<Texture> broken = addImage(std::vector<uint8>(text.begin(), text.end()));
    // The capture has to be in place before the commit, because that is where the image is decoded
    // and the failure logged.
    LogCapture log;
    // One image that cannot be decoded does not fail the commit. Its texture object stays valid
    // but gets no location, so code that reads a location has to expect NO_ARRAY_LOCATION.
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Failed to load image: `"), 1u);
    EXPECT_EQ(broken.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
}

TEST_F(SceneTextureArrays, FloatTexturesKeepTheirTexelsAtEveryLevelThroughLaterCommits)
{
    // Gradients of different slopes, so that a slice copied from the wrong place, or a level
    // left out of the copy, reads back differently.
    const auto gradient = [](float scale) {
        // `scale` is captured by value, as the returned lambda outlives the call that made it.
        return [scale](int x, int y, float* rgb) {
            rgb[0] = scale * float(x);
            rgb[1] = scale * float(y);
            rgb[2] = scale;
        };
    };
    const ObjectRef<Texture> first = addImage(TestSupport::MakeHdr(8, 8, gradient(0.25f)));
    const ObjectRef<Texture> second = addImage(TestSupport::MakeHdr(16, 4, gradient(0.5f)));
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    // A reference to the cache entry, not a copy: after each later commit it shows the rebuilt
    // array. GL names that are to be compared across a commit are therefore copied out first.
    const Rendering::Texture2DArray& array = Scene::s_textureCache[16];
    ASSERT_EQ(array.getMipCount(), 10u);
    ASSERT_EQ(first.resolve()->m_arrayLocation, 16u << 16 | 0);
    ASSERT_EQ(second.resolve()->m_arrayLocation, 16u << 16 | 1);
    const std::vector<std::vector<float>> firstLevels = ReadFloatLevels(*first.resolve());
    const std::vector<std::vector<float>> secondLevels = ReadFloatLevels(*second.resolve());
    // Level 9 of a 512 array is a single texel, hence four floats. Storage that was never written
    // could read as zero, so a positive red and a difference between the two textures prove that
    // the chain was filled down to its end.
    const std::vector<float>& deepest = firstLevels.back();
    ASSERT_EQ(deepest.size(), 4u);
    EXPECT_GT(deepest[0], 0.0f) << "the 1 x 1 level holds the average, not nothing";
    EXPECT_NE(deepest, secondLevels.back());

    // A second commit brings another texture of the same key: the array is rebuilt one slice
    // larger, the placed textures are carried over, the new one is uploaded behind them.
    const ObjectRef<Texture> third = addImage(TestSupport::MakeHdr(4, 4, gradient(2.0f)));
    const uint firstArray = array.getTexture();
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    ASSERT_NE(array.getTexture(), firstArray);
    ASSERT_EQ(array.m_sliceCount, 3u);
    EXPECT_EQ(first.resolve()->m_arrayLocation, 16u << 16 | 0);
    EXPECT_EQ(second.resolve()->m_arrayLocation, 16u << 16 | 1);
    ASSERT_EQ(third.resolve()->m_arrayLocation, 16u << 16 | 2);
    // Read again through the current locations and compared for exact equality: a copy between
    // arrays of the same format must not change a bit, so no tolerance is allowed.
    const std::vector<std::vector<float>> firstAfter = ReadFloatLevels(*first.resolve());
    const std::vector<std::vector<float>> secondAfter = ReadFloatLevels(*second.resolve());
    for (uint level = 0; level < 10; ++level)
    {
        EXPECT_EQ(firstAfter[level], firstLevels[level]) << "first texture, level " << level;
        EXPECT_EQ(secondAfter[level], secondLevels[level]) << "second texture, level " << level;
    }
    const Texture& placed = *third.resolve();
    const std::vector<float> uploaded = ReadFloatSlice(array, 2, 0);
    // For a half-float array the CPU side keeps 32-bit floats in RGBA order, so the same index
    // means the same channel in both buffers.
    const float* pixels = static_cast<const float*>(placed.m_imageData);
    // A step of 4 * 513 floats goes one row up and one texel to the right, so the loop checks red
    // along the diagonal of the 512 x 512 level, 512 texels in all. The tolerance is relative
    // because rounding to half floats grows with the value; the small constant covers zero.
    for (size_t i = 0; i < uploaded.size(); i += 4 * 513)
        EXPECT_NEAR(uploaded[i], pixels[i], pixels[i] * 1e-3f + 1e-6f) << "new texture, float " << i;
    // Texel 511 of row 0 comes from source column 3, and 2.0 * 3 = 6.0: values above 1 must not be
    // clamped.
    EXPECT_NEAR(uploaded[4 * 511], 6.0f, 0.01f) << "the last column of the 4 x 4 source, past 1";
    const std::vector<std::vector<float>> thirdLevels = ReadFloatLevels(placed);

    // A commit with nothing new still rebuilds the key, and generates no mip levels: each level
    // is only what the copy brings over, including for the texture that changes slice.
    m_scene.destroyObject(first);
    // Taken before the commit, as `array` already names the new one afterwards.
    const uint secondArray = array.getTexture();
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_NE(array.getTexture(), secondArray);
    ASSERT_EQ(array.m_sliceCount, 2u);
    // The textures that remain, each with the slice it had in the old array and the levels read
    // from there. The levels are held by reference, so the vectors above must outlive this table.
    const struct
    {
        const char* name;
        ObjectRef<Texture> texture;
        uint oldSlice;
        const std::vector<std::vector<float>>& levels;
    } kept[] = {
        {"second texture", second, 1, secondLevels},
        {"third texture", third, 2, thirdLevels},
    };
    // Two slices are left, numbered 0 and 1, so the third texture cannot stay in slice 2. At least
    // one texture has to move whatever order the commit picks, and the test does not fix that
    // order.
    bool moved = false;
    for (const auto& c : kept)
    {
        const Texture& texture = *c.texture.resolve();
        ASSERT_EQ(Key(texture), 16u) << c.name;
        ASSERT_LT(texture.getSliceIndex(), 2) << c.name;
        moved |= uint(texture.getSliceIndex()) != c.oldSlice;
        const std::vector<std::vector<float>> levels = ReadFloatLevels(texture);
        // Exact comparison over ten levels. A copy that read from the new slice number instead of
        // the old one, or stopped after level 0, would show up here.
        for (uint level = 0; level < 10; ++level)
            EXPECT_EQ(levels[level], c.levels[level]) << c.name << ", level " << level;
    }
    EXPECT_TRUE(moved);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

namespace
{
    // 8-bit pixels as a texture generator leaves them: uncompressed with one or four channels, or
    // DXT1 blocks. The bytes follow `seed`, so that two textures never hold the same ones.
    void SetPixels(Texture& texture, uint side, uint channels, bool compressed, uint seed)
    {
        // The compressed size is that of DXT1, half a byte per texel; `channels` has no part in
        // it. For a side of 512 that is 131072 bytes, against 262144 for one channel and 1048576
        // for four.
        const size_t bytes = compressed ? size_t(side) * side / 2 : size_t(side) * side * channels;
        // The texture owns its pixels, so the old buffer is freed before the new one takes its
        // place. m_arrayLocation is left alone: the next commit has to notice by itself that the
        // format or size no longer fits.
        Memory::Free(texture.m_imageData);
        texture.m_imageData = Memory::Allocate(bytes);
        uint8* pixels = static_cast<uint8*>(texture.m_imageData);
        // i * 13 alone repeats after 256 bytes; adding i >> 9 changes the pattern every 512 bytes,
        // so that shifted rows do not compare equal. The seeds 1, 2 and 3 used here differ in
        // every byte, since 101 and 202 are not multiples of 256.
        for (size_t i = 0; i < bytes; ++i)
            pixels[i] = uint8(i * 13 + seed * 101 + (i >> 9));
        texture.m_width = texture.m_height = side;
        texture.m_bitsPerChannel = 8;
        texture.m_channels = channels;
        texture.m_flags = compressed ? uint(Texture::TEXTURE_FLAG_COMPRESSED) : 0u;
    }

    // Level 0 of the texture's slice, as its array stores it.
    std::vector<uint8> ReadSlice(const Texture& texture)
    {
        const Rendering::Texture2DArray& array = Scene::s_textureCache[Key(texture)];
        const uint side = array.m_width;
        // A compressed slice is read as raw blocks and sized for DXT1, which is the one compressed
        // format that SetPixels writes.
        if (texture.m_flags & Texture::TEXTURE_FLAG_COMPRESSED)
            return ReadCompressedSlice(array, uint(texture.getSliceIndex()), side * side / 2);
        // Asking for the channel count of the source gives the same byte layout as m_imageData, so
        // the two can be compared directly. Rows of one channel need no padding, because the sides
        // are multiples of four.
        const GLenum format = texture.m_channels == 1 ? GL_RED : GL_RGBA;
        std::vector<uint8> texels(size_t(side) * side * texture.m_channels);
        glGetTextureSubImage(array.getTexture(), 0, 0, 0, texture.getSliceIndex(), GLsizei(side), GLsizei(side), 1,
                             format, GL_UNSIGNED_BYTE, GLsizei(texels.size()), texels.data());
        return texels;
    }
} // namespace

TEST_F(SceneTextureArrays, ATextureWhoseKeyChangedIsUploadedIntoItsNewArray)
{
    // The texture changes format (or size) between two commits; the key it moves to already
    // holds another texture in the slice number the moving one had.
    struct Pixels
    {
        uint side;
        uint channels;
        bool compressed;
    };
    // `before` and `after` describe the moving texture; the neighbour has the `after` format from
    // the start. In the first case the texture goes from key 8 to key 0, in the second the side
    // alone changes, from key 12 to 13.
    const struct
    {
        const char* name;
        Pixels before;
        Pixels after;
        uint oldKey;
        uint newKey;
    } cases[] = {
        {"R8 to RGBA8", {512, 1, false}, {512, 4, false}, 8, 0},
        {"DXT1 of 512 to DXT1 of 1024", {512, 1, true}, {1024, 1, true}, 12, 13},
    };
    for (const auto& c : cases)
    {
        const ObjectRef<Texture> neighbour = m_scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
        const ObjectRef<Texture> moving = m_scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
        SetPixels(*neighbour.resolve(), c.after.side, c.after.channels, c.after.compressed, 1);
        SetPixels(*moving.resolve(), c.before.side, c.before.channels, c.before.compressed, 2);
        ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE) << c.name;
        // Both textures sit in slice 0 of different arrays. That is the trap: after the change,
        // slice 0 of the new key belongs to the neighbour, so a commit that looked at the slice
        // number alone would take the moving texture as already uploaded.
        ASSERT_EQ(neighbour.resolve()->m_arrayLocation, c.newKey << 16 | 0) << c.name;
        ASSERT_EQ(moving.resolve()->m_arrayLocation, c.oldKey << 16 | 0) << c.name;

        // A new seed, so that neither the old pixels nor those of the neighbour can pass for the
        // new ones.
        SetPixels(*moving.resolve(), c.after.side, c.after.channels, c.after.compressed, 3);
        ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE) << c.name;
        const Texture& moved = *moving.resolve();
        const Texture& stayed = *neighbour.resolve();
        ASSERT_EQ(Key(moved), c.newKey) << c.name;
        ASSERT_EQ(Key(stayed), c.newKey) << c.name;
        // Which of the two gets slice 0 is left open; they just must not share one.
        ASSERT_NE(moved.getSliceIndex(), stayed.getSliceIndex()) << c.name;
        EXPECT_EQ(Scene::s_textureCache[c.oldKey].getTexture(), 0u) << c.name << ": the old key lost its last texture";
        // Both are checked, because a wrong move can harm the neighbour as well, by writing over
        // its slice.
        for (const Texture* texture : {&moved, &stayed})
        {
            const std::vector<uint8> slice = ReadSlice(*texture);
            EXPECT_EQ(std::memcmp(slice.data(), texture->m_imageData, slice.size()), 0)
                << c.name << ": " << (texture == &moved ? "moved" : "neighbouring") << " texture";
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
        // The empty commit after the clear drops the arrays, so the next case starts at slice 0
        // again, as its first assertions demand.
        m_scene.clear();
        ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE) << c.name;
    }
}

namespace
{
    const std::string DDS_FOLDER = SOURCE_ROOT "/tests/data/dds";

    // A file that cannot be opened yields an empty vector and no error, so a caller should check
    // the size before it reaches into the header.
    std::vector<uint8> ReadDataFile(const std::string& name)
    {
        std::ifstream file(DDS_FOLDER + "/" + name, std::ios::binary);
        return std::vector<uint8>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // One level of a slice of the texture's array, decoded by GL into RGBA8 rows from the bottom.
    std::vector<uint8> ReadDecodedLevel(const Texture& texture, uint level)
    {
        const Rendering::Texture2DArray& array = Scene::s_textureCache[Key(texture)];
        const uint extent = std::max(array.m_width >> level, 1u);
        std::vector<uint8> texels(size_t(extent) * extent * 4);
        // Asking for GL_RGBA bytes makes GL decompress the blocks. That suits comparisons of
        // colours; for the stored bytes themselves there is ReadCompressedSlice.
        glGetTextureSubImage(array.getTexture(), GLint(level), 0, 0, texture.getSliceIndex(), GLsizei(extent),
                             GLsizei(extent), 1, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(texels.size()), texels.data());
        return texels;
    }

    // What GL decodes from the blocks of one level as the file stores them, rows turned upside
    // down: the file's first row is the top of the image, a texture's the bottom.
    std::vector<uint8> DecodeFileLevel(const uint8* blocks, uint extent, GLenum internalFormat, size_t bytes)
    {
        // Both sides of the comparison are decoded by the same GL, so rounding that differs
        // between drivers cancels out. `bytes` has to match the extent and format exactly, or GL
        // rejects the upload.
        GLuint reference = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &reference);
        glTextureStorage2D(reference, 1, internalFormat, GLsizei(extent), GLsizei(extent));
        glCompressedTextureSubImage2D(reference, 0, 0, 0, GLsizei(extent), GLsizei(extent), internalFormat,
                                      GLsizei(bytes), blocks);
        std::vector<uint8> texels(size_t(extent) * extent * 4);
        glGetTextureImage(reference, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(texels.size()), texels.data());
        glDeleteTextures(1, &reference);
        std::vector<uint8> flipped(texels.size());
        const size_t row = size_t(extent) * 4;
        // Row y is taken from extent - 1 - y: for 512 rows, row 0 comes from 511 and row 510 from
        // 1.
        for (uint y = 0; y < extent; ++y)
            std::memcpy(flipped.data() + y * row, texels.data() + (extent - 1 - y) * row, row);
        return flipped;
    }
} // namespace

TEST_F(SceneTextureArrays, BlockCompressedDdsFilesGoIntoTheirArrayWithTheirOwnLevels)
{
    // nvcompress made both files from one 512 x 512 image of four quadrants with a black second
    // row; they carry all ten levels.
    const struct
    {
        const char* name;
        const char* file;
        // 0: the file's own mip count.
        uint mipCount;
        uint key;
        uint flags;
        GLenum internalFormat;
        uint blockBytes;
    } cases[] = {
        {"DXT1 with its levels", "bc1-512-mips.dds", 0, 12,
         Texture::TEXTURE_FLAG_COMPRESSED | Texture::TEXTURE_FLAG_MIP_CHAIN, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 8},
        {"DXT5 with its levels", "bc3-512-mips.dds", 0, 4,
         Texture::TEXTURE_FLAG_COMPRESSED | Texture::TEXTURE_FLAG_MIP_CHAIN | Texture::TEXTURE_FLAG_TRANSPARENT,
         GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 16},
        {"DXT5 whose header states one level", "bc3-512-mips.dds", 1, 4,
         Texture::TEXTURE_FLAG_COMPRESSED | Texture::TEXTURE_FLAG_TRANSPARENT, GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 16},
    };
    for (const auto& c : cases)
    {
        std::vector<uint8> file = ReadDataFile(c.file);
        // 128 bytes is the length of the header with its magic number. The check also catches a
        // missing data file before file[28] is written.
        ASSERT_GT(file.size(), 128u) << c.name;
        // Offset 28 is the mip count of a DDS header, stored with the low byte first. Overwriting
        // it with 1 makes the file state a single level although the data of the others still
        // follows.
        if (c.mipCount != 0)
            file[28] = uint8(c.mipCount);
        const ObjectRef<Texture> handle = addImage(file);
        ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE) << c.name;
        const Texture& texture = *handle.resolve();
        // Slice 0 is expected in each case, although the second and the third share key 4: the
        // texture of the case before must be gone from the array by then.
        ASSERT_EQ(texture.m_arrayLocation, c.key << 16 | 0) << c.name;
        EXPECT_EQ(texture.m_flags, c.flags) << c.name;
        EXPECT_EQ(texture.m_width, 512u) << c.name;
        // The array has its ten levels even when the header states one; the missing MIP_CHAIN flag
        // tells that the texture itself did not bring them.
        ASSERT_EQ(Scene::s_textureCache[c.key].getMipCount(), 10u) << c.name;

        // Level 0 always, and every level the file holds, read back as GL decodes the file's own
        // blocks: nothing was encoded again.
        const uint fileLevels = c.mipCount != 0 ? c.mipCount : 10;
        // The levels follow the header without gaps, from the largest down, so the offset grows by
        // the size of each. For DXT1, level 0 starts at 128 and level 1 at 128 + 128 * 128 * 8 =
        // 131200.
        size_t offset = 128;
        for (uint level = 0; level < fileLevels; ++level)
        {
            const uint extent = 512u >> level;
            // Rounded up to whole blocks: levels with a side of 4, 2 and 1 still take one block
            // each.
            const size_t bytes = size_t(std::max((extent + 3) / 4, 1u)) * std::max((extent + 3) / 4, 1u) * c.blockBytes;
            EXPECT_EQ(ReadDecodedLevel(texture, level), DecodeFileLevel(file.data() + offset, extent, c.internalFormat,
                                                                         bytes))
                << c.name << ", level " << level;
            offset += bytes;
        }

        // The picture stands upright: the bottom rows are the lower quadrants (blue, white) and
        // the black row lies second from the top.
        const std::vector<uint8> level0 = ReadDecodedLevel(texture, 0);
        // Returns a pointer to the four bytes of a texel, with y counted from the bottom as GL
        // returns the rows.
        const auto texel = [&](uint x, uint y) { return level0.data() + (size_t(y) * 512 + x) * 4; };
        const bool alpha = c.blockBytes == 16;
        // Rows 509 to 511 test the flip inside a block. The black line is row 1 of the file and
        // must end up at 511 - 1 = 510. Swapping whole blocks without turning the rows within them
        // would leave it at 508 + 1 = 509. In the DXT1 file there is no alpha, so 255 is expected
        // throughout.
        const struct
        {
            uint x, y;
            uint8 rgba[4];
        } expected[] = {
            {10, 10, {0, 0, 255, uint8(alpha ? 0 : 255)}},
            {500, 10, {255, 255, 255, 255}},
            {10, 400, {255, 0, 0, 255}},
            {500, 400, {0, 255, 0, uint8(alpha ? 128 : 255)}},
            {200, 510, {0, 0, 0, 255}},
            {200, 509, {255, 0, 0, 255}},
            {200, 511, {255, 0, 0, 255}},
        };
        for (const auto& e : expected)
            for (int channel = 0; channel < 4; ++channel)
                EXPECT_NEAR(texel(e.x, e.y)[channel], e.rgba[channel], 2)
                    << c.name << ", texel " << e.x << "," << e.y << " channel " << channel;
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR)) << c.name;
        // No commit follows, so the commit of the next case has to remove this texture and place
        // the new one in the same run.
        m_scene.clear();
    }
}

TEST_F(SceneTextureArrays, UncompressedDdsFilesTakeTheWayOfEveryOtherImage)
{
    // The same texels as the TGA that nvdecompress wrote of the file.
    const ObjectRef<Texture> dds = addImage(ReadDataFile("rgba8.dds"));
    const ObjectRef<Texture> tga = addImage(ReadDataFile("rgba8.nvdecompress.tga"));

    // Two channels are red and green; half floats go the HDR way.
    const auto makeDds = [](uint width, uint height, uint pixelFormatFlags, uint fourCC, uint redMask,
                            const std::vector<uint8>& texels) {
        // The header starts as zeros, so fields that are not set below, such as the mip count,
        // read as 0.
        std::vector<uint8> file(128 + texels.size(), 0);
        std::memcpy(file.data() + 128, texels.data(), texels.size());
        // DDS fields are 32-bit numbers with the low byte first, written byte by byte so that the
        // host's byte order does not matter.
        const auto put = [&](size_t offset, uint value) {
            for (int i = 0; i < 4; ++i)
                file[offset + i] = uint8(value >> (8 * i));
        };
        std::memcpy(file.data(), "DDS ", 4);
        put(4, 124);
        put(12, height);
        put(16, width);
        // The pixel format fields: its flags at 80, the format code at 84 and the mask of the red
        // bits at 92.
        put(80, pixelFormatFlags);
        put(84, fourCC);
        put(92, redMask);
        return file;
    };
    std::vector<uint8> redGreen;
    for (int i = 0; i < 16; ++i)
        redGreen.insert(redGreen.end(), {200, 100});
    // No format code here, just a red mask of 0xFF: red in the low byte and, from the two bytes
    // per texel, green in the other. The 16 pairs fill the 4 x 4 image.
    const ObjectRef<Texture> rg8 = addImage(makeDds(4, 4, 0, 0, 0xFF, redGreen));
    // 2 x 2 half-float texels, rows from the top: 0.5, 2.0 / 0.25, 1.0 in red.
    const uint16 halves[4][4] = {{0x3800, 0, 0, 0x3C00}, {0x4000, 0, 0, 0x3C00},
                                 {0x3400, 0, 0, 0x3C00}, {0x3C00, 0, 0, 0x3C00}};
    std::vector<uint8> halfBytes(sizeof(halves));
    std::memcpy(halfBytes.data(), halves, sizeof(halves));
    // Flag 4 says that the format code is valid, and code 113 means four half floats per texel, so
    // 2 x 2 texels take the 32 bytes of `halves`.
    const ObjectRef<Texture> rgba16f = addImage(makeDds(2, 2, 4, 113, 0, halfBytes));
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);

    const Texture& fromDds = *dds.resolve();
    const Texture& fromTga = *tga.resolve();
    EXPECT_EQ(Key(fromDds), 4u) << "DXT5: the gradient's alpha is below opaque";
    EXPECT_EQ(Key(fromDds), Key(fromTga));
    EXPECT_EQ(fromDds.m_flags, fromTga.m_flags);
    // Compares level 0 of the DXT5 chain, 512 * 512 bytes. Equal blocks mean that both loaders
    // handed the same texels, the same way up, to the encoder.
    EXPECT_EQ(std::memcmp(fromDds.m_imageData, fromTga.m_imageData, 512 * 512), 0);
    EXPECT_EQ(ReadDecodedLevel(fromDds, 0), ReadDecodedLevel(fromTga, 0));

    const Texture& redGreenTexture = *rg8.resolve();
    EXPECT_EQ(Key(redGreenTexture), 12u) << "opaque colour: DXT1";
    const std::vector<uint8> rg = ReadDecodedLevel(redGreenTexture, 0);
    // DXT1 keeps red in 5 bits, in steps of about 8, and green in 6, so the colours come back near
    // their values and not exact. Blue was absent and stays exactly 0.
    EXPECT_NEAR(rg[0], 200, 8);
    EXPECT_NEAR(rg[1], 100, 8);
    EXPECT_EQ(rg[2], 0);

    const Texture& floats = *rgba16f.resolve();
    ASSERT_EQ(Key(floats), 16u);
    const std::vector<float> level0 = ReadFloatSlice(Scene::s_textureCache[16], uint(floats.getSliceIndex()), 0);
    // The corners of the stretched picture hold the source texels. The file's lower row, 0.25 and
    // 1.0, must appear at y = 0 and its upper row, 0.5 and 2.0, at y = 511; 2.0 also shows that
    // nothing is clamped to 1.
    const struct
    {
        uint x, y;
        float red;
    } expected[] = {{0, 0, 0.25f}, {511, 0, 1.0f}, {0, 511, 0.5f}, {511, 511, 2.0f}};
    for (const auto& e : expected)
        EXPECT_NEAR(level0[(size_t(e.y) * 512 + e.x) * 4], e.red, 1e-3f) << e.x << "," << e.y;
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

namespace
{
    // Every level of the texture's slice, as the array stores it.
    std::vector<std::vector<uint8>> ReadCompressedLevels(const Texture& texture)
    {
        const Rendering::Texture2DArray& array = Scene::s_textureCache[Key(texture)];
        // Meant for DXT1 and DXT5 arrays; any other format would be sized as if its blocks had 16
        // bytes.
        const size_t blockBytes = array.getTexelFormat() == Rendering::TEXEL_FORMAT_DXT1 ? 8 : 16;
        std::vector<std::vector<uint8>> levels;
        for (uint level = 0; level < array.getMipCount(); ++level)
        {
            const uint extent = std::max(array.m_width >> level, 1u);
            // Sides are powers of two, so the division leaves no remainder down to 4; sides of 2
            // and 1 still fill one block.
            const size_t blocksPerRow = std::max(extent / 4, 1u);
            std::vector<uint8> bytes(blocksPerRow * blocksPerRow * blockBytes);
            glGetCompressedTextureSubImage(array.getTexture(), GLint(level), 0, 0, texture.getSliceIndex(),
                                           GLsizei(extent), GLsizei(extent), 1, GLsizei(bytes.size()), bytes.data());
            levels.push_back(std::move(bytes));
        }
        return levels;
    }

    // What a commit left of one texture.
    struct CommittedTexture
    {
        // Copies, not references, since both texture and array are gone by the time the two runs
        // are compared.
        uint location;
        uint flags;
        std::vector<std::vector<uint8>> levels;
    };
} // namespace

TEST_F(SceneTextureArrays, APooledCommitUploadsWhatTheCallerAloneDoesByteForByte)
{
    // More images than threads, of every kind the decoder makes, so that workers and the
    // caller decode side by side.
    std::vector<std::vector<uint8>> files;
    // Three images per round and one more below make 13, against a pool of 8. The sizes and bytes
    // depend on i, so two images mixed up by the workers would not compare equal.
    for (uint i = 0; i < 4; ++i)
    {
        files.push_back(TestSupport::MakePng(300 + 40 * i, 1000, 3, [i](int x, int y, uint8* t) {
            t[0] = uint8(x + i);
            t[1] = uint8(y * 3);
            t[2] = uint8((x ^ y) + 17 * i);
        }));
        files.push_back(TestSupport::MakePng(64, 64 + i, 4, [i](int x, int y, uint8* t) {
            t[0] = uint8(x * 4);
            t[1] = uint8(y * 4 + i);
            t[2] = 90;
            t[3] = uint8(x * y);
        }));
        files.push_back(TestSupport::MakePng(100, 80, 1, [i](int x, int y, uint8* t) { t[0] = uint8(x * y + i); }));
    }
    // Two channels are grey and alpha; the alpha is 255 throughout, so this one is opaque in spite
    // of having the channel.
    files.push_back(TestSupport::MakePng(40, 40, 2, [](int x, int, uint8* t) {
        t[0] = uint8(x * 6);
        t[1] = 255;
    }));

    // Does one full run and leaves the cache empty. It checks with EXPECT, because the ASSERT
    // macros return without a value and cannot be used in a function that returns one.
    const auto commit = [&](uint threads) {
        // With 0 no pool is created, and the calling thread decodes everything; that run is the
        // reference.
        if (threads != 0)
        {
            EXPECT_EQ(ThreadPool::Create(threads), ERROR_CODE_NONE);
        }
        std::vector<ObjectRef<Texture>> handles;
        for (const std::vector<uint8>& file : files)
            handles.push_back(addImage(file));
        EXPECT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
        std::vector<CommittedTexture> committed;
        for (const ObjectRef<Texture>& handle : handles)
        {
            const Texture& texture = *handle.resolve();
            committed.push_back({texture.m_arrayLocation, texture.m_flags, ReadCompressedLevels(texture)});
            // The slice holds the decoder's own levels, one after the other: nothing was made
            // again on the GPU.
            const uint8* chain = static_cast<const uint8*>(texture.m_imageData);
            // m_imageData holds the levels back to back. For a DXT1 side of 1024, level 1 begins
            // 524288 bytes in, level 2 another 131072 bytes on, so the pointer moves by the size
            // of each level just compared.
            for (const std::vector<uint8>& level : committed.back().levels)
            {
                EXPECT_EQ(std::memcmp(level.data(), chain, level.size()), 0)
                    << threads << " threads, texture " << committed.size() - 1;
                chain += level.size();
            }
        }
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        // The second commit, with the scene empty, drops the arrays. Without it the next run would
        // not start from the same state, and the locations of the two runs could not be compared.
        m_scene.clear();
        EXPECT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
        ThreadPool::Destroy();
        return committed;
    };
    // The order of the runs does not matter to the result, but each must finish, pool included,
    // before the other begins.
    const std::vector<CommittedTexture> alone = commit(0);
    const std::vector<CommittedTexture> pooled = commit(8);
    ASSERT_EQ(pooled.size(), alone.size());
    for (size_t i = 0; i < alone.size(); ++i)
    {
        EXPECT_TRUE(alone[i].flags & Texture::TEXTURE_FLAG_MIP_CHAIN) << "texture " << i;
        // Workers may finish in any order, yet the slices have to follow the order in which the
        // images were queued.
        EXPECT_EQ(pooled[i].location, alone[i].location) << "texture " << i;
        EXPECT_EQ(pooled[i].flags, alone[i].flags) << "texture " << i;
        ASSERT_EQ(pooled[i].levels.size(), alone[i].levels.size()) << "texture " << i;
        for (size_t level = 0; level < alone[i].levels.size(); ++level)
            EXPECT_EQ(pooled[i].levels[level], alone[i].levels[level]) << "texture " << i << ", level " << level;
    }
}

// The programs' samplers see an array in every place, the cache's own where it has one and a zeroed
// stand-in of the same format, levels and sampler where it has none, so that whichever arrays the
// show has made, a program meets the same sampler state.
TEST_F(SceneTextureArrays, EveryArrayTheCacheLacksIsPublishedAsAZeroedStandInOfItsFormat)
{
    using Rendering::Program;
    const auto describe = [](uint texture) {
        GLint format = 0;
        GLint maxLevel = 0;
        glGetTextureLevelParameteriv(texture, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        glGetTextureParameteriv(texture, GL_TEXTURE_MAX_LEVEL, &maxLevel);
        return std::pair<GLint, GLint>(format, maxLevel);
    };
    std::vector<uint> standIns(Scene::TEXTURE_ARRAY_COUNT);
    for (uint key = 0; key < Scene::TEXTURE_ARRAY_COUNT; ++key)
    {
        const Program::SharedResources::TextureArrayRecord& record = Program::s_sharedResources.m_textureCache[key];
        standIns[key] = record.m_texture;
        ASSERT_NE(record.m_texture, 0u) << key;
        EXPECT_EQ(record.m_samplerState, Scene::s_textureCache[key].m_samplerState) << key;
        // The highest level counts from 0, so at least 1 means two levels or more.
        EXPECT_GE(describe(record.m_texture).second, 1) << key << ": one level would build another program";
    }
    // Uncompressed stand-ins read black and transparent.
    std::vector<uint8> texels(4 * 4 * 4, 0xFF);
    // The buffer starts out as 0xFF, so a read that fails and writes nothing cannot pass for
    // black. Key 0 is an uncompressed format with four channels, and one 4 x 4 corner is read.
    glGetTextureSubImage(standIns[0], 0, 0, 0, 0, 4, 4, 1, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(texels.size()),
                         texels.data());
    EXPECT_EQ(texels, std::vector<uint8>(texels.size(), 0));

    // A 16x16 RGB image lands in key 12 (DXT1, the smallest side); its array replaces the stand-in,
    // with the format the stand-in had, and the stand-in comes back when the array goes.
    const ObjectRef<Texture> texture =
        addImage(TestSupport::MakePng(16, 16, 3, [](int, int, uint8* t) { t[0] = t[1] = t[2] = 7; }));
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    const uint array = Scene::s_textureCache[12].getTexture();
    ASSERT_NE(array, 0u);
    EXPECT_EQ(Program::s_sharedResources.m_textureCache[12].m_texture, array);
    // The format alone is compared here, not the highest level.
    EXPECT_EQ(describe(array).first, describe(standIns[12]).first);
    // A commit that fills one key must leave the records of the others as they were, down to the
    // GL name.
    for (uint key = 0; key < Scene::TEXTURE_ARRAY_COUNT; ++key)
    {
        if (key == 12)
            continue;
        EXPECT_EQ(Program::s_sharedResources.m_textureCache[key].m_texture, standIns[key]) << key;
    }
    m_scene.destroyObject(texture);
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(Program::s_sharedResources.m_textureCache[12].m_texture, standIns[12]);
}
