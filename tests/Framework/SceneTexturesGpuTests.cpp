#include "SceneGpuTestSupport.h"

#include "ContainerTestSupport.h"
#include "ImageTestSupport.h"
#include "Rendering/Texture.h"

#include <cstring>
#include <string>

using TestSupport::LogCapture;

namespace
{
    class SceneTextureArrays : public TestSupport::SceneGpuTest
    {
    protected:
        void TearDown() override
        {
            m_scene.clear();
            for (Scene::PendingTexture& pending : Scene::s_pendingTextures)
                Memory::Free(pending.m_data);
            Scene::s_pendingTextures.clear();
            TestSupport::SceneGpuTest::TearDown();
        }

        ObjectRef<Texture> addImage(const std::vector<uint8>& file)
        {
            const ObjectRef<Texture> handle = m_scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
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
        std::vector<uint8> data(bytes);
        glGetCompressedTextureSubImage(array.getTexture(), 0, 0, 0, GLint(slice), GLsizei(array.m_width),
                                       GLsizei(array.m_height), 1, GLsizei(bytes), data.data());
        return data;
    }

    uint Key(const Texture& texture)
    {
        return texture.m_arrayLocation >> 16;
    }
} // namespace

TEST_F(SceneTextureArrays, ImagesLandInTheArrayOfTheirSizeClassAndFormat)
{
    const ObjectRef<Texture> opaque = addImage(TestSupport::MakePng(300, 1000, 3, [](int x, int y, uint8* t) {
        t[0] = uint8(x);
        t[1] = uint8(y);
        t[2] = 40;
    }));
    const ObjectRef<Texture> withAlpha = addImage(TestSupport::MakePng(64, 64, 4, [](int x, int, uint8* t) {
        t[0] = t[1] = t[2] = 200;
        t[3] = uint8(x * 4);
    }));
    const ObjectRef<Texture> secondOpaque =
        addImage(TestSupport::MakePng(700, 20, 3, [](int, int, uint8* t) { t[0] = t[1] = t[2] = 90; }));
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_texturesCommitted, 1u);
    EXPECT_TRUE(Scene::s_pendingTextures.empty());

    const struct
    {
        const char* name;
        ObjectRef<Texture> texture;
        uint key;
        uint slice;
        uint bytes;
        uint flags;
    } cases[] = {
        {"opaque 300 x 1000 as DXT1 of 1024", opaque, 13, 0, 1024 * 1024 / 2, Texture::TEXTURE_FLAG_COMPRESSED},
        {"opaque 700 x 20 in the next slice", secondOpaque, 13, 1, 1024 * 1024 / 2, Texture::TEXTURE_FLAG_COMPRESSED},
        {"alpha as DXT5 of 512", withAlpha, 4, 0, 512 * 512,
         Texture::TEXTURE_FLAG_COMPRESSED | Texture::TEXTURE_FLAG_TRANSPARENT},
    };
    for (const auto& c : cases)
    {
        const Texture& texture = *c.texture.resolve();
        EXPECT_EQ(Key(texture), c.key) << c.name;
        EXPECT_EQ(texture.getSliceIndex(), int(c.slice)) << c.name;
        EXPECT_EQ(texture.m_flags, c.flags) << c.name;
        const Rendering::Texture2DArray& array = Scene::s_textureCache[c.key];
        ASSERT_NE(array.getTexture(), 0u) << c.name;
        EXPECT_EQ(array.m_sliceCount, c.key == 13 ? 2u : 1u) << c.name;
        EXPECT_EQ(array.getMipCount(), c.key == 13 ? 11u : 10u) << c.name;
        EXPECT_EQ(array.m_samplerState, &Internal::g_defaultSamplerState) << c.name;
        const std::vector<uint8> slice = ReadCompressedSlice(array, c.slice, c.bytes);
        EXPECT_EQ(std::memcmp(slice.data(), texture.m_imageData, c.bytes), 0) << c.name;
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(SceneTextureArrays, HdrImagesAreCopiedIntoAHalfFloatArray)
{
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
    std::vector<float> texels(512 * 4);
    glGetTextureSubImage(array.getTexture(), 0, 0, 0, 0, 512, 1, 1, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * 4),
                         texels.data());
    EXPECT_NEAR(texels[0], 3.0f, 0.01f);
    EXPECT_NEAR(texels[1], 0.5f, 0.001f);
    EXPECT_EQ(texels[2], 0.0f);
    EXPECT_EQ(texels[3], 1.0f);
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
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_textureCache[12].getTexture(), name);

    m_scene.destroyObject(texture);
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_textureCache[12].getTexture(), 0u);
}

TEST_F(SceneTextureArrays, UndecodableImagesAreLoggedAndLeftOutOfTheArrays)
{
    const std::string text = "no image here";
    const ObjectRef<Texture> broken = addImage(std::vector<uint8>(text.begin(), text.end()));
    LogCapture log;
    ASSERT_EQ(Scene::CommitToTextureCache(), ERROR_CODE_NONE);
    EXPECT_EQ(log.count("Failed to load image: `"), 1u);
    EXPECT_EQ(broken.resolve()->m_arrayLocation, Texture::NO_ARRAY_LOCATION);
}
