#include "../Texturing/TexturingTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "NodeTestSupport.h"

#include "Runtime/NodeFactory.h"
#include "Runtime/TexturingNodes.h"
#include "Scene.h"

#include <glm/vec4.hpp>

#include <memory>

using namespace Runtime;

namespace
{
    // The smallest side of the texture arrays.
    constexpr uint SIDE = 512;

    // Texture and filter nodes from the factory in a project of the test's own, whose scene's
    // textures take slices of the texture arrays on the GL context.
    class TexturingNodesGpuTest : public TestSupport::TexturingGpuTest
    {
    protected:
        void SetUp() override
        {
            TexturingGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            FillNodeFactory();
            // Made on the context: the scene keeps GL objects of its own.
            m_runtime = std::make_unique<TestSupport::TestApi>();
            m_runtime->addLayer(1);
            m_savedDirty = g_textureCacheDirty;
        }

        void TearDown() override
        {
            if (m_runtime)
                m_runtime->unload();
            m_runtime.reset();
            g_textureCacheDirty = m_savedDirty;
            TexturingGpuTest::TearDown();
        }

        // A node exposing a 512 x 512 RGBA8 image of the api's scene: red down, green across.
        TestSupport::TestTextureNode& addImage(uint id)
        {
            TestSupport::TestApi& api = *m_runtime;
            Node& record = api.addNode(1, id);
            auto* node = FreeList<TestSupport::TestTextureNode>::Allocate();
            record.m_object = node;
            record.m_factoryEntry = {nullptr, &DestroyNode<TestSupport::TestTextureNode>};
            node->m_record = &record;
            const ObjectRef<Texture> handle = api.m_scene.createObject<Texture>(nullptr, Scene::ReleaseTextureImage);
            Texture& texture = *handle.resolve();
            texture.m_width = texture.m_height = SIDE;
            texture.m_channels = 4;
            texture.m_bitsPerChannel = 8;
            auto* pixels = static_cast<uint8*>(Memory::Allocate(size_t(SIDE) * SIDE * 4));
            for (uint y = 0; y < SIDE; ++y)
                for (uint x = 0; x < SIDE; ++x)
                {
                    uint8* texel = pixels + (size_t(y) * SIDE + x) * 4;
                    texel[0] = uint8(y / 2);
                    texel[1] = uint8(x / 2);
                    texel[2] = 0;
                    texel[3] = 255;
                }
            texture.m_imageData = pixels;
            node->m_sourceTexture = handle;
            return *node;
        }

        static glm::vec4 ImageTexel(uint x, uint y)
        {
            return glm::vec4(float(y / 2) / 255.0f, float(x / 2) / 255.0f, 0.0f, 1.0f);
        }

        std::unique_ptr<TestSupport::TestApi> m_runtime;
        bool m_savedDirty = false;
    };
}

// A flipping texture node over an image owns a texture of the image's size, shows the side of
// its cache array once committed, and the frame's texturing update fills it with the image
// upside down, then runs the linked colour node's filter over it.
TEST_F(TexturingNodesGpuTest, AFlippedCopyIsGeneratedAndFilteredThroughTheNodes)
{
    TestSupport::TestApi& api = *m_runtime;
    addImage(1);
    TextureNode& node = api.addNodeObject<TextureNode>(1, 2);
    node.m_copiedTexture.addLink(1);
    node.m_flipTexture = true;
    node.update(api);
    ASSERT_TRUE(node.m_ownTexture.isValid());
    EXPECT_EQ(node.m_textureDimensions, 0u) << "no slice before the commit";
    EXPECT_TRUE(g_textureCacheDirty);
    Commit();
    api.m_texturingSystem.m_textureQueue.clear();

    node.update(api);
    const Texture& own = *node.m_ownTexture.resolve();
    ASSERT_NE(own.m_arrayLocation, Texture::NO_ARRAY_LOCATION);
    EXPECT_EQ(node.m_textureDimensions, Texturing::TexturingSystem::FindTextureArray(own)->m_width);
    EXPECT_EQ(node.m_textureDimensions, SIDE);
    ASSERT_EQ(api.m_texturingSystem.update(api.m_scene, 0.0f), ERROR_CODE_NONE);
    ExpectTexels(own, [](uint x, uint y) { return ImageTexel(x, SIDE - 1 - y); }, 1.0f / 255.0f, "flipped");

    ColorTextureNode& color = api.addNodeObject<ColorTextureNode>(1, 3);
    color.m_nodeRef->addLink(2);
    color.m_color = glm::vec4(1.0f, 0.5f, 1.0f, 1.0f);
    color.m_blendAmount = 0.5f;
    node.update(api);
    color.update(api);
    ASSERT_EQ(api.m_texturingSystem.update(api.m_scene, 0.0f), ERROR_CODE_NONE);
    // Multiplied by half the way to (1, 0.5, 1, 1): green at three quarters.
    ExpectTexels(
        own,
        [](uint x, uint y) {
            glm::vec4 texel = ImageTexel(x, SIDE - 1 - y);
            texel.g = Quantize(texel).g * 0.75f;
            return texel;
        },
        1.5f / 255.0f, "tinted");
}
