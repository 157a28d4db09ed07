/*
 * Checks with real GL textures that volume buffers are deleted exactly once and that the static
 * texture count and memory total follow. A volume's m_id selects its slot in the static
 * Scene::s_volumeBuffers, so the tests put textures into a slot and then destroy the volume, have
 * its creation refused, or tear the whole array down. The counters and the array are shared
 * between tests, so results are compared with a snapshot taken after the textures are created, and
 * the tear-down test builds the array again at its end.
 */
#include "../SceneGpuTestSupport.h"

#include "Volumes/VolumeSystem.h"

#include <GL/glew.h>

#include <vector>

using namespace Volumes;
using Rendering::TextureBase;
using VolumeBuffersTest = TestSupport::SceneGpuTest;

namespace
{
    // Two real 3D textures of different sizes, so that a wrong subtraction shows in the total.
    void CreateTextures(VolumeBuffers& buffers)
    {
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(buffers.m_textures[0].create(8, 8, 8, Rendering::TEXEL_FORMAT_R8), ERROR_CODE_NONE);
        ASSERT_EQ(buffers.m_textures[1].create(4, 4, 2, Rendering::TEXEL_FORMAT_RGBA16F), ERROR_CODE_NONE);
    }

    uint64 Bytes(const VolumeBuffers& buffers)
    {
        return buffers.m_textures[0].getSizeInBytes() + buffers.m_textures[1].getSizeInBytes();
    }

    // glIsTexture is false for the name 0 and for a deleted name, so callers must save the name
    // before destroy resets the member to 0.
    bool GlHasTexture(uint name)
    {
        return glIsTexture(name) == GL_TRUE;
    }
} // namespace

TEST_F(VolumeBuffersTest, DestroyedTwiceTheTexturesAreCountedOutOnce)
{
    VolumeBuffers buffers;
    CreateTextures(buffers);
    const uint names[] = {buffers.m_textures[0].m_texture, buffers.m_textures[1].m_texture};
    ASSERT_TRUE(GlHasTexture(names[0]) && GlHasTexture(names[1]));
    const uint count = TextureBase::s_liveTextureCount;
    const uint64 memory = TextureBase::s_textureMemoryTotal;
    const uint64 bytes = Bytes(buffers);
    // One byte per R8 texel and eight per RGBA16F texel: 512 + 256 = 768 bytes.
    ASSERT_EQ(bytes, 8u * 8 * 8 + 4u * 4 * 2 * 8);

    EXPECT_EQ(buffers.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(TextureBase::s_liveTextureCount, count - 2);
    EXPECT_EQ(TextureBase::s_textureMemoryTotal, memory - bytes);
    EXPECT_EQ(buffers.m_textures[0].m_texture, 0u);
    EXPECT_EQ(buffers.m_textures[1].m_texture, 0u);
    EXPECT_FALSE(GlHasTexture(names[0]));
    EXPECT_FALSE(GlHasTexture(names[1]));

    // The names are 0 by now, so a second call must neither lower the totals again nor raise a GL
    // error.
    EXPECT_EQ(buffers.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(TextureBase::s_liveTextureCount, count - 2);
    EXPECT_EQ(TextureBase::s_textureMemoryTotal, memory - bytes);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(VolumeBuffersTest, DestroyingAVolumeDeletesTheTexturesOfItsIdOnly)
{
    ASSERT_EQ(Scene::s_volumeBuffers.getCount(), Scene::VOLUME_BUFFER_COUNT);
    Scene scene;
    const ObjectRef<Volume> doomed = scene.createObject<Volume>();
    const ObjectRef<Volume> kept = scene.createObject<Volume>();
    ASSERT_TRUE(doomed.isValid() && kept.isValid());
    // The ids are read while both volumes are alive. The references stay usable afterwards because
    // the slots belong to the static array and not to the volumes.
    VolumeBuffers& doomedBuffers = Scene::s_volumeBuffers[doomed.resolve()->m_id];
    VolumeBuffers& keptBuffers = Scene::s_volumeBuffers[kept.resolve()->m_id];
    CreateTextures(doomedBuffers);
    CreateTextures(keptBuffers);
    const uint count = TextureBase::s_liveTextureCount;
    const uint keptName = keptBuffers.m_textures[0].m_texture;

    scene.destroyObject(doomed);
    EXPECT_EQ(doomedBuffers.m_textures[0].m_texture, 0u);
    EXPECT_EQ(doomedBuffers.m_textures[1].m_texture, 0u);
    EXPECT_EQ(TextureBase::s_liveTextureCount, count - 2);
    EXPECT_EQ(keptBuffers.m_textures[0].m_texture, keptName);
    EXPECT_TRUE(GlHasTexture(keptName));

    // A second destruction of the gone volume touches nothing.
    scene.destroyObject(doomed);
    EXPECT_EQ(TextureBase::s_liveTextureCount, count - 2);
    scene.destroyObject(kept);
    EXPECT_EQ(TextureBase::s_liveTextureCount, count - 4);
}

TEST_F(VolumeBuffersTest, AVolumeRefusedForAFullPoolDeletesTheTexturesOfItsId)
{
    Scene scene;
    std::vector<ObjectRef<Volume>> filler;
    for (;;)
    {
        // The head of the free list is the id the next volume would take, so its slot can be given
        // textures before the volume exists. The bounds check keeps the index inside the array
        // should the ids run out.
        const uint next = Scene::GetFreeIndexList<Volume>().m_head;
        if (next < Scene::s_volumeBuffers.getCount())
            CreateTextures(Scene::s_volumeBuffers[next]);
        const uint count = TextureBase::s_liveTextureCount;
        const ObjectRef<Volume> volume = scene.createObject<Volume>();
        if (!volume.isValid())
        {
            // The refusal has to come from the full pool while an id is still free, otherwise
            // there would be no slot whose clean-up could be checked.
            ASSERT_LT(next, Scene::s_volumeBuffers.getCount()) << "the pool fills before the ids run out";
            EXPECT_EQ(Scene::s_volumeBuffers[next].m_textures[0].m_texture, 0u);
            EXPECT_EQ(TextureBase::s_liveTextureCount, count - 2);
            break;
        }
        filler.push_back(volume);
    }
    EXPECT_FALSE(filler.empty());
}

TEST_F(VolumeBuffersTest, TearDownDeletesEveryVolumesTextures)
{
    std::vector<uint> names;
    // The first and the last slot, so that a loop stopping short at either end shows.
    for (uint index : {0u, Scene::VOLUME_BUFFER_COUNT - 1})
    {
        CreateTextures(Scene::s_volumeBuffers[index]);
        for (const Rendering::Texture3D& texture : Scene::s_volumeBuffers[index].m_textures)
            names.push_back(texture.m_texture);
    }
    ASSERT_EQ(Scene::DestroyDefaultMeshes(), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_volumeBuffers.getCount(), 0u);
    for (uint name : names)
        EXPECT_FALSE(GlHasTexture(name)) << name;
    // Restores the shared array, which later tests expect at its full count.
    ASSERT_EQ(Scene::CreateDefaultMeshes(), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_volumeBuffers.getCount(), Scene::VOLUME_BUFFER_COUNT);
}
