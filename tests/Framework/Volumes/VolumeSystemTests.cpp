/*
 * Checks how VolumeSystem keeps a list of generator components for each volume, found by the
 * volume's m_id, and when it lets go of them. Components are attached with addComponent;
 * destroying a volume or releasing a component takes effect on the lists at the next update, while
 * clear empties them at once. The last test covers buffers that hold no textures.
 */
#include "../ContainerTestSupport.h"

#include "Volumes/VolumeSystem.h"

#include <gtest/gtest.h>

using namespace Volumes;
using TestSupport::LogCapture;

namespace
{
    // The system is declared after the scene and is therefore destroyed first, while the scene its
    // components point to still exists.
    class VolumeSystemTest : public testing::Test
    {
    protected:
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failure
        // is recorded and the test goes on.
        ObjectRef<Volume> addVolume()
        {
            const ObjectRef<Volume> volume = m_scene.createObject<Volume>();
            EXPECT_TRUE(volume.isValid());
            return volume;
        }

        // Null means either that the volume is gone or that it has no list. To tell the two apart
        // after a destruction, a test has to save the id first and search by it.
        const GeneratorComponentList* generatorsOf(const ObjectRef<Volume>& volume) const
        {
            const Volume* record = volume.resolve();
            return record ? m_system.m_generatorLists.find(record->m_id) : nullptr;
        }

        Scene m_scene;
        VolumeSystem m_system;
    };
} // namespace

TEST_F(VolumeSystemTest, GeneratorsTakeTheirPositionAsOrderKeyAndKnowTheirVolume)
{
    const ObjectRef<Volume> volume = addVolume();
    GenerateVolumeComponent* first = m_system.addComponent<GenerateVolumeComponent>(volume);
    GenerateVolumeComponent* second = m_system.addComponent<GenerateVolumeComponent>(volume);
    ASSERT_TRUE(first && second);
    // The key is the number of generators the volume already had: 0 for the first, 1 for the
    // second.
    EXPECT_EQ(first->m_priority, 0.0f);
    EXPECT_EQ(second->m_priority, 1.0f);
    EXPECT_EQ(first->m_scene, &m_scene);
    EXPECT_EQ(first->m_system, &m_system);
    // A fresh component has nothing in its own m_generators, and generating from it still
    // succeeds.
    EXPECT_EQ(first->m_generators.m_count, 0u);
    EXPECT_EQ(first->generate(m_scene), ERROR_CODE_NONE);
    ASSERT_NE(generatorsOf(volume), nullptr);
    EXPECT_EQ(generatorsOf(volume)->m_count, 2u);
}

TEST_F(VolumeSystemTest, AttachingToADeadVolumeFailsAndLogsOnce)
{
    const ObjectRef<Volume> volume = addVolume();
    m_scene.destroyObject(volume);
    LogCapture log;
    EXPECT_EQ(m_system.addComponent<GenerateVolumeComponent>(volume), nullptr);
    EXPECT_EQ(m_system.addComponent<GenerateVolumeComponent>(volume), nullptr);
    // Two failed attempts, one message. The capture has to exist before the first of them.
    EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 1u);
    EXPECT_EQ(m_system.m_generatorLists.m_count, 0u);
}

// The volume goes between two updates; the next update releases its generator and keeps the
// others.
TEST_F(VolumeSystemTest, AGeneratorIsReleasedAtTheUpdateAfterItsVolumeIsDestroyed)
{
    const ObjectRef<Volume> doomed = addVolume();
    const ObjectRef<Volume> kept = addVolume();
    ASSERT_NE(m_system.addComponent<GenerateVolumeComponent>(doomed), nullptr);
    ASSERT_NE(m_system.addComponent<GenerateVolumeComponent>(kept), nullptr);
    // Saved now, because the reference no longer resolves once the volume is destroyed.
    const uint doomedId = doomed.resolve()->m_id;
    // An update with both volumes alive must leave both lists in place, so the later loss can be
    // put down to the destruction.
    ASSERT_EQ(m_system.update(m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_system.m_generatorLists.m_count, 2u);

    m_scene.destroyObject(doomed);
    EXPECT_NE(m_system.m_generatorLists.find(doomedId), nullptr) << "nothing happens before the update";
    ASSERT_EQ(m_system.update(m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_system.m_generatorLists.find(doomedId), nullptr);
    ASSERT_NE(generatorsOf(kept), nullptr);
    EXPECT_EQ(generatorsOf(kept)->m_count, 1u);
}

TEST_F(VolumeSystemTest, AGivenUpGeneratorIsReleasedAndClearReleasesAll)
{
    const ObjectRef<Volume> volume = addVolume();
    GenerateVolumeComponent* given = m_system.addComponent<GenerateVolumeComponent>(volume);
    ASSERT_NE(m_system.addComponent<GenerateVolumeComponent>(volume), nullptr);
    ASSERT_NE(given, nullptr);
    // The volume stays alive here, so the update has to drop one component from the list, 2 to 1,
    // and keep the list itself. The pointer is not used after that update.
    given->release();
    ASSERT_EQ(m_system.update(m_scene, 0.0f), ERROR_CODE_NONE);
    ASSERT_NE(generatorsOf(volume), nullptr);
    EXPECT_EQ(generatorsOf(volume)->m_count, 1u);

    m_system.clear();
    EXPECT_EQ(m_system.m_generatorLists.m_count, 0u);
    EXPECT_TRUE(volume.isValid()) << "the volume itself stays";
}

// Without GL textures there is nothing to delete: destroy leaves the totals alone.
TEST(VolumeBuffers, DestroyingBuffersWithoutTexturesChangesNothing)
{
    // This uses no GL fixture, so destroy has to cope with textures that were never created, twice
    // in a row.
    VolumeBuffers buffers;
    EXPECT_EQ(buffers.m_typeRecord, &TypeRecordOf<VolumeBuffers>());
    const uint count = Rendering::TextureBase::s_liveTextureCount;
    const uint64 memory = Rendering::TextureBase::s_textureMemoryTotal;
    EXPECT_EQ(buffers.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(buffers.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(Rendering::TextureBase::s_liveTextureCount, count);
    EXPECT_EQ(Rendering::TextureBase::s_textureMemoryTotal, memory);
}
