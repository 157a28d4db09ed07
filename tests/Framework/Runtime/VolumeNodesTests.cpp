/*
 * Exercises how a volume node creates, feeds and gives up its Volume and the generator component
 * behind it, using a real scene and volume system. Tests advance through frame(), which runs the
 * node's update and then the system's, so a generator that the node gives up is already deleted
 * when the assertions run. Volume ids come from a free list shared by all scenes, so ids that a
 * test takes must go back in TearDown.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Runtime/GeneratorNodes.h"
#include "Runtime/VolumeNodes.h"
#include "Volumes/VolumeSystem.h"

#include <vector>

using namespace Runtime;
using TestSupport::LogCapture;

namespace
{
    // Tests count this line to show that a failure is reported once per enable and not once per
    // frame.
    constexpr const char* CREATION_FAILURE =
        "Unable to create new volume object for node `Volume' (0x7: Out of memory)";

    class VolumeNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        void TearDown() override
        {
            // The free list outlives the fixture, so ids kept here would be lacking in later tests
            // of the same process.
            for (uint id : m_takenIds)
                Scene::GetFreeIndexList<Volume>().release(id);
            NodeFamilyTest::TearDown();
        }

        ColorGeneratorNode& addGenerator(uint id, float priority)
        {
            ColorGeneratorNode& node = add<ColorGeneratorNode>(id);
            node.m_priority = priority;
            return node;
        }

        // One frame: the node's update, then the volume system's.
        void frame(VolumeNode& node)
        {
            node.update(m_api);
            // A failing ASSERT_EQ leaves only frame(), not the calling test, and it compiles only
            // because frame() returns void.
            ASSERT_EQ(m_api.m_volumeSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
        }

        uint generatorCount() const
        {
            // Sums over all lists of the system, so a generator left behind in any of them shows
            // up.
            uint count = 0;
            for (const GeneratorComponentList& list : m_api.m_volumeSystem.m_generatorLists)
                count += list.m_count;
            return count;
        }

        // Leaves no free Volume id for any scene.
        void takeEveryVolumeId()
        {
            // The loop ends when acquire() answers NO_ID, which is not stored and so is not
            // released later.
            for (uint id; (id = Scene::GetFreeIndexList<Volume>().acquire()) != ObjectBase::NO_ID;)
                m_takenIds.push_back(id);
        }

        std::vector<uint> m_takenIds;
    };
} // namespace

TEST_F(VolumeNodes, TheFirstEnabledUpdateMakesOneVolumeWithOneGenerator)
{
    VolumeNode& node = add<VolumeNode>(1);
    EXPECT_STREQ(node.m_displayName, "Volume");
    frame(node);
    ASSERT_TRUE(node.m_object.isValid());
    ASSERT_NE(node.findGenerator(), nullptr);
    const Volumes::GenerateVolumeComponent& generator = *node.findGenerator();
    EXPECT_EQ(generator.m_entity.m_id, node.m_object.m_id);
    EXPECT_EQ(generator.m_scene, &m_api.m_scene);
    EXPECT_EQ(generator.m_system, &m_api.m_volumeSystem);
    EXPECT_EQ(generator.m_priority, 0.0f);

    // The second frame must keep this volume and its generator instead of making another pair.
    const ObjectRef<Volume> first = node.m_object;
    frame(node);
    EXPECT_EQ(node.m_object.m_id, first.m_id);
    EXPECT_EQ(m_api.m_scene.m_volumes.m_count, 1u);
    EXPECT_EQ(generatorCount(), 1u);
}

TEST_F(VolumeNodes, AReEnabledNodeGetsANewVolumeAndTheOldGeneratorGoes)
{
    VolumeNode& node = add<VolumeNode>(1);
    frame(node);
    // Copied by value, because the node replaces its own handle while the test still needs the old
    // one.
    const ObjectRef<Volume> first = node.m_object;
    ASSERT_TRUE(first.isValid());

    node.m_isEnabled = false;
    frame(node);
    EXPECT_FALSE(first.isValid());
    EXPECT_EQ(node.m_generator, nullptr);
    EXPECT_EQ(m_api.m_scene.m_volumes.m_count, 0u);
    EXPECT_EQ(generatorCount(), 0u) << "given up, then deleted by the system";

    node.m_isEnabled = true;
    frame(node);
    ASSERT_TRUE(node.m_object.isValid());
    // The new volume has another id, so the old handle cannot be taken for it.
    EXPECT_NE(node.m_object.m_id, first.m_id);
    EXPECT_NE(node.findGenerator(), nullptr);
    EXPECT_EQ(generatorCount(), 1u);
}

TEST_F(VolumeNodes, GeneratorsGoOverInPriorityOrderWithoutDisabledOnes)
{
    VolumeNode& node = add<VolumeNode>(1);
    // The link order is 3, 1, 2 by priority and the middle one is disabled, so a list kept in link
    // order would fail: the result must be 11, then 10.
    ColorGeneratorNode& late = addGenerator(10, 3.0f);
    ColorGeneratorNode& early = addGenerator(11, 1.0f);
    ColorGeneratorNode& off = addGenerator(12, 2.0f);
    off.m_isEnabled = false;
    for (uint id : {10u, 11u, 12u})
        node.m_generators.addLink(id);
    // The second pass shows that the list is rebuilt and not appended to, as the count stays 2
    // instead of growing to 4.
    for (int pass = 0; pass < 2; ++pass)
    {
        frame(node);
        const System::GeneratorReferenceList& list = node.findGenerator()->m_generators;
        ASSERT_EQ(list.m_count, 2u) << pass;
        EXPECT_EQ(list.m_entries[0].m_shader, &early.m_code) << pass;
        EXPECT_EQ(list.m_entries[0].m_bindings, &early.m_parameters) << pass;
        EXPECT_EQ(list.m_entries[1].m_shader, &late.m_code) << pass;
        EXPECT_EQ(list.m_entries[1].m_bindings, &late.m_parameters) << pass;
    }

    // Without links the list becomes empty, but the generator itself stays.
    node.m_generators.clear();
    frame(node);
    EXPECT_EQ(node.findGenerator()->m_generators.m_count, 0u);
}

TEST_F(VolumeNodes, ACopiedVolumeLinkChangesNeitherVolume)
{
    VolumeNode& source = add<VolumeNode>(1);
    VolumeNode& copy = add<VolumeNode>(2);
    ColorGeneratorNode& generator = addGenerator(10, 0.0f);
    source.m_generators.addLink(10);
    frame(source);
    frame(copy);
    const ObjectRef<Volume> sourceVolume = source.m_object;
    const ObjectRef<Volume> copyVolume = copy.m_object;

    // Linked only after both nodes have a volume, so a change of either id would be caused by the
    // link.
    link(copy, "m_copiedVolume", 1);
    EXPECT_EQ(copy.m_copiedVolume.getCount(), 1u);
    frame(source);
    frame(copy);
    EXPECT_EQ(source.m_object.m_id, sourceVolume.m_id);
    EXPECT_EQ(copy.m_object.m_id, copyVolume.m_id);
    EXPECT_EQ(source.findGenerator()->m_generators.m_count, 1u);
    EXPECT_EQ(source.findGenerator()->m_generators.m_entries[0].m_shader, &generator.m_code);
    EXPECT_EQ(copy.findGenerator()->m_generators.m_count, 0u);
}

TEST_F(VolumeNodes, ExhaustedVolumeIdsAreLoggedOncePerEnable)
{
    VolumeNode& node = add<VolumeNode>(1);
    takeEveryVolumeId();
    LogCapture log;
    // Three enabled updates give one log line: after a failure the node does not try again while
    // it stays enabled.
    for (int pass = 0; pass < 3; ++pass)
        frame(node);
    EXPECT_FALSE(node.m_object.isValid());
    EXPECT_EQ(node.m_generator, nullptr);
    EXPECT_EQ(generatorCount(), 0u);
    EXPECT_EQ(log.count(CREATION_FAILURE), 1u);
    EXPECT_EQ(log.lines.size(), 1u) << "the scene says nothing of ids that ran out";

    // The frame between the two switches is needed, since the node notices that it is disabled
    // only in its update.
    node.m_isEnabled = false;
    frame(node);
    node.m_isEnabled = true;
    frame(node);
    EXPECT_EQ(log.count(CREATION_FAILURE), 2u) << "tried again after the release";
}

TEST_F(VolumeNodes, AFullVolumePoolIsReportedByTheSceneAndTheNode)
{
    std::vector<ObjectRef<Volume>> filler;
    for (;;)
    {
        const ObjectRef<Volume> volume = m_api.m_scene.createObject<Volume>();
        if (!volume.isValid())
            break;
        filler.push_back(volume);
    }
    VolumeNode& node = add<VolumeNode>(1);
    // Capturing starts after the fill loop, whose last createObject() fails too and must not be
    // counted.
    LogCapture log;
    frame(node);
    frame(node);
    EXPECT_EQ(log.count("Unable to create object of type `Volume'"), 1u);
    EXPECT_EQ(log.count(CREATION_FAILURE), 1u);
    EXPECT_EQ(generatorCount(), 0u);
}

TEST_F(VolumeNodes, AGeneratorThatCannotBeMadeTakesItsVolumeWithIt)
{
    // Added before the allocator starts failing, so that the node's own storage does not hit the
    // failure.
    VolumeNode& node = add<VolumeNode>(1);
    {
        LogCapture log;
        // The volume's generator list cannot get its first entries.
        TestSupport::ScopedAllocator failing(0);
        frame(node);
        frame(node);
        EXPECT_EQ(log.count("Failed to create generator for volume (0x7: Out of memory)"), 1u);
        EXPECT_EQ(log.count(CREATION_FAILURE), 1u);
    }
    EXPECT_FALSE(node.m_object.isValid());
    EXPECT_EQ(m_api.m_scene.m_volumes.m_count, 0u);
    EXPECT_EQ(generatorCount(), 0u);

    // Memory is available again here, yet it takes a disable and an enable before the node makes
    // another attempt.
    node.m_isEnabled = false;
    frame(node);
    node.m_isEnabled = true;
    frame(node);
    EXPECT_TRUE(node.m_object.isValid());
    EXPECT_NE(node.findGenerator(), nullptr);
}

TEST_F(VolumeNodes, ASystemThatWasClearedIsNotWrittenThrough)
{
    VolumeNode& node = add<VolumeNode>(1);
    addGenerator(10, 0.0f);
    node.m_generators.addLink(10);
    frame(node);
    ASSERT_NE(node.findGenerator(), nullptr);
    // Takes the generator away behind the node's back while a linked colour generator is still
    // waiting to be handed over. The next update has to find nothing and write nothing.
    m_api.m_volumeSystem.clear();
    EXPECT_EQ(node.findGenerator(), nullptr);
    frame(node);
    EXPECT_EQ(generatorCount(), 0u) << "the volume keeps no generator until the node is enabled again";
}
