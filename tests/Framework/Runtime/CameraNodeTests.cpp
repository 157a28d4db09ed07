/*
 * These tests drive camera nodes through their updates and read the result from the scene's
 * Camera, which a node's first update makes and its handle then resolves. One group checks what a
 * node writes there: aspect, field of view, flags, parent transform and placement. Another checks
 * where animation comes from: a name plus asset id is condensed to a key, and a change of that key
 * makes the node look its source up again. The exclusive choice runs before the updates it
 * influences, because it works by switching losing nodes off for the duration of those updates.
 */
#include "../ContainerTestSupport.h"
#include "NodeFamilyTestSupport.h"

#include "Runtime/CompositingNodes.h"
#include "Runtime/ExclusiveNodes.h"
#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/SceneNodes.h"

#include <cmath>
#include <vector>

using namespace Runtime;
using CameraNodes = TestSupport::NodeFamilyTest;

// One node serves all the cases. The field of view is held to 10 to 100 degrees before it becomes
// radians: 5 gives 10 degrees, 150 gives 100, and 40 passes through as 40 * pi / 180 = 0.6981317.
TEST_F(CameraNodes, ProjectionTable)
{
    struct Case
    {
        const char* name;
        uint mode;
        float fov;
        float expectedAspect;
        float expectedFov;
    };
    const Case cases[] = {
        {"1:1", 0, 40.0f, 1.0f, 0.6981317f},
        {"3:4", 1, 5.0f, 0.75f, 10.0f * 3.1415927f / 180.0f},
        {"4:3", 2, 150.0f, 1.3333334f, 100.0f * 3.1415927f / 180.0f},
        {"16:9", 3, 40.0f, 1.7777778f, 0.6981317f},
        {"7 keeps the aspect", 7, 40.0f, 0.5f, 0.6981317f},
    };
    CameraNode& node = add<CameraNode>(1);
    // This update makes the camera, so it has to come before the handle is resolved; the pointer
    // then stays in use for the whole table.
    node.update(m_api);
    Camera* camera = node.m_camera.resolve();
    ASSERT_NE(camera, nullptr);
    for (const Case& c : cases)
    {
        // Put back before each case so that the last row means something: mode 7 must leave 0.5
        // alone, and without the reset it would show the 16:9 ratio of the case before it.
        camera->m_aspect = 0.5f;
        node.m_mode = CameraNode::Mode(c.mode);
        node.m_fovY = c.fov;
        node.update(m_api);
        EXPECT_FLOAT_EQ(camera->m_aspect, c.expectedAspect) << c.name;
        EXPECT_FLOAT_EQ(camera->m_fovY, c.expectedFov) << c.name;
    }
}

TEST_F(CameraNodes, FlagsFollowLinksAndTheParentIsTheLinkedTransform)
{
    CameraNode& node = add<CameraNode>(1);
    TransformNode& transform = add<TransformNode>(2);
    // The transform node goes first because its update makes the Transform whose id the camera is
    // later compared with.
    transform.update(m_api);
    node.update(m_api);
    Camera* camera = node.m_camera.resolve();
    EXPECT_EQ(camera->m_flags, 5u) << "unlinked";
    EXPECT_FALSE(camera->m_transform.isValid());

    // No node here has id 3, so having a link is what counts, not what it leads to. The flags drop
    // from 5 to 4, which clears just the lowest bit; disabling the node further down sets it
    // again.
    node.m_nodeRef->addLink(3);
    TestSupport::NodeFamilyTest::link(node, "m_transform", 2);
    node.update(m_api);
    EXPECT_EQ(camera->m_flags, 4u) << "linked";
    EXPECT_EQ(camera->m_transform.m_id, transform.m_object.m_id);
    EXPECT_EQ(camera->m_cameraType, Camera::TYPE_PERSPECTIVE);

    node.m_isEnabled = false;
    node.update(m_api);
    EXPECT_EQ(camera->m_flags, 5u) << "disabled";
}

// The linked node's transform is gone while the node still names it: the camera's parent is the
// empty handle, not a copy that still names the pool.
TEST_F(CameraNodes, AParentTransformThatIsGoneGivesTheEmptyHandle)
{
    CameraNode& node = add<CameraNode>(1);
    TransformNode& transform = add<TransformNode>(2);
    node.m_nodeRef->addLink(3);
    TestSupport::NodeFamilyTest::link(node, "m_transform", 2);
    transform.update(m_api);
    node.update(m_api);
    Camera* camera = node.m_camera.resolve();
    ASSERT_TRUE(camera->m_transform.isValid());

    // The transform node is not updated afterwards, so it still holds its old handle. Both the id
    // and the pool are checked below, since a stale handle would also fail isValid() while keeping
    // its pool.
    m_api.m_scene.destroyObject(transform.m_object);
    node.update(m_api);
    EXPECT_EQ(camera->m_transform.m_id, 0u);
    EXPECT_EQ(camera->m_transform.m_pool, nullptr);
}

TEST_F(CameraNodes, PlacementIsTheNodeTransform)
{
    CameraNode& node = add<CameraNode>(1);
    node.m_translate = {1.0f, 2.0f, 3.0f};
    // The turn leaves the eye at the translation and shows only in the view direction, which is
    // why the eye is compared with the plain 1, 2, 3.
    node.m_rotate = {0.0f, 90.0f, 0.0f};
    node.update(m_api);
    const Camera* camera = node.m_camera.resolve();
    EXPECT_NEAR(camera->m_eye.x, 1.0f, 1e-5f);
    EXPECT_NEAR(camera->m_eye.y, 2.0f, 1e-5f);
    EXPECT_NEAR(camera->m_eye.z, 3.0f, 1e-5f);
    // Turned a quarter about y, the view along -z now runs along -x.
    EXPECT_NEAR(camera->m_center.x - camera->m_eye.x, -1.0f, 1e-5f);
}

TEST(CameraAnimationTime, LoopTable)
{
    struct Case
    {
        double t, start, end, expected;
    };
    // Times outside the range wrap by its length: 5 in 2..4 is 3 past the start, 3 mod 2 = 1, so
    // 3; 1 is one before the start and wraps up to 3 as well. An empty range (2..2) or a reversed
    // one (2..1) has no length to wrap by and gives the start.
    const Case cases[] = {{1.0, 2.0, 4.0, 3.0}, {5.0, 2.0, 4.0, 3.0}, {3.5, 2.0, 4.0, 3.5},
                          {2.0, 2.0, 2.0, 2.0}, {9.0, 2.0, 1.0, 2.0}, {-0.5, 0.0, 2.0, 1.5}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(CompositingEntityNodeBase::LoopAnimationTime(c.t, c.start, c.end), c.expected)
            << c.t << " in " << c.start << ".." << c.end;
}

TEST(CameraAnimationSource, CameraChoiceBySignedCharacters)
{
    struct Case
    {
        const char* candidate;
        const char* current;
        bool replaces;
    };
    // A smaller first character does not settle it: "AZ" loses to "BA" because Z is above A in
    // second place. Equal names replace, and so does "ab" over "a", whose extra character has no
    // counterpart. An empty or null candidate loses, while a null current name gives way to a real
    // one. As a signed character \xc3 is -61, below 'a' at 97.
    const Case cases[] = {
        {"A", "B", true},   {"B", "A", false},    {"AZ", "BA", false}, {"Cam", "Cam", true},
        {"", "A", false},   {nullptr, "A", false}, {"A", nullptr, true}, {nullptr, nullptr, false},
        {"\xc3", "a", true}, {"ab", "a", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompositingEntityNodeBase::ReplacesCameraChoice(c.candidate, c.current), c.replaces)
            << (c.candidate ? c.candidate : "(none)") << " over " << (c.current ? c.current : "(none)");
}

TEST_F(CameraNodes, ChangingOnlyTheAssetIdResolvesTheSourceAgain)
{
    CameraNode& node = add<CameraNode>(1);
    node.m_animationSource.m_animationName = "Take";
    node.m_animationSource.m_animationAssetId = 3;
    node.update(m_api);
    const uint64 first = node.m_animationSource.m_animationSourceKey;
    // No asset 3 or 4 is set up, so neither source yields an animation, yet the key is recorded
    // all the same. It covers the asset id as well as the name, which is why the second update
    // stores a different one.
    EXPECT_EQ(first, CompositingEntityNodeBase::ComputeSourceKey(node.m_animationSource));
    node.m_animationSource.m_animationAssetId = 4;
    node.update(m_api);
    EXPECT_NE(node.m_animationSource.m_animationSourceKey, first);
    EXPECT_FALSE(node.m_animation.isValid());
}

TEST_F(CameraNodes, AnimationSourceRoundTrip)
{
    CameraNode::CameraAnimationSource source;
    source.m_animationName = "Fly-through";
    // Larger than the greatest signed 32-bit value, 2147483647, so a detour through int on the way
    // out or back would show up as a negative number.
    source.m_animationAssetId = 4000000000u;
    Archive archive(nullptr, 0);
    Archive::Value data;
    CameraNode::SerializeAnimationSource(&source, archive, data, nullptr);
    EXPECT_STREQ(Runtime::Internal::GetText(*Runtime::Internal::FindMember(data, "m_animationAssetId")), "4000000000");
    CameraNode::CameraAnimationSource read;
    // The key is not part of the stored data: a marker of 7 put in beforehand has to survive the
    // reading.
    read.m_animationSourceKey = 7;
    CameraNode::DeserializeAnimationSource(&read, data, nullptr);
    EXPECT_EQ(read.m_animationName, "Fly-through");
    EXPECT_EQ(read.m_animationAssetId, 4000000000u);
    EXPECT_EQ(read.m_animationSourceKey, 7u);

    Archive::Value empty;
    CameraNode::DeserializeAnimationSource(&read, empty, nullptr);
    EXPECT_EQ(read.m_animationName, "Fly-through") << "absent keys leave the value";
}

// The choice runs over every active layer before any node updates, so a winner in a later layer
// also stops a camera of an earlier one.
TEST_F(CameraNodes, OneLinkedCameraRunsAcrossLayers)
{
    m_api.addLayer(2);
    CameraNode& early = add<CameraNode>(1, 1);
    CameraNode& late = add<CameraNode>(2, 2);
    CameraNode& unlinked = add<CameraNode>(3, 2);
    // The lower value wins, so the later layer's 1 beats the earlier layer's 2. The unlinked
    // camera has the lowest value of the three and still neither wins nor appears among the
    // losers, because a camera without links is left out of the choice.
    early.m_priority = 2.0f;
    late.m_priority = 1.0f;
    unlinked.m_priority = 0.0f;
    early.m_nodeRef->addLink(9);
    late.m_nodeRef->addLink(9);
    for (uint id : {1u, 2u, 3u})
        m_api.findNode(id)->m_ranges[0] = {0, 0, 100};

    const Layer* layers[] = {&m_api.m_project.m_layers.at(1), &m_api.m_project.m_layers.at(2)};
    ExclusiveChoice choice;
    std::vector<NodeBase*> disabled;
    ChooseExclusiveNodes(m_api, layers, 2, 10.0, choice, disabled);
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0], &early);
    for (CameraNode* node : {&early, &late, &unlinked})
        node->update(m_api);
    // Losers are switched off by the choice and switched on again here, after the updates. Doing
    // it before them would let the early camera write flags 4 instead of 5.
    for (NodeBase* node : disabled)
        node->m_isEnabled = true;
    EXPECT_EQ(early.m_camera.resolve()->m_flags, 5u);
    EXPECT_EQ(late.m_camera.resolve()->m_flags, 4u);
    EXPECT_EQ(unlinked.m_camera.resolve()->m_flags, 5u);

    // Equal priorities: the first met wins; out of range, a node takes no part.
    late.m_priority = 2.0f;
    // The list is emptied by hand between the runs, so that its size speaks for the latest choice
    // alone.
    disabled.clear();
    ChooseExclusiveNodes(m_api, layers, 2, 10.0, choice, disabled);
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0], &late);
    late.m_isEnabled = true;
    disabled.clear();
    ChooseExclusiveNodes(m_api, layers, 2, 200.0, choice, disabled);
    EXPECT_TRUE(disabled.empty());
}

// The model written by the data generator: "Flight" moves "FlightCamera" from (0, 0, 10) at 0 s
// through (0, 0, 5) at 1 s to (0, 2, 0) at 2 s.
TEST_F(CameraNodes, FollowsTheAssetCameraOfTheGeneratedModel)
{
    const std::string path = std::string(SOURCE_ROOT) + "/tests/data/gltf/CameraFlight.gltf";
    ASSERT_EQ(Scene::ImportAssetFile(m_api.m_scene, path.c_str()), ERROR_CODE_NONE);
    // The asset gets the very path that was imported, and id 3 is what the node's source names.
    m_api.m_project.emplaceAsset(3).first->m_filename = path;

    CameraNode& node = add<CameraNode>(1);
    node.m_animationSource.m_animationName = "Flight";
    node.m_animationSource.m_animationAssetId = 3;
    struct Case
    {
        const char* name;
        double frame;
        bool loop;
        float offset;
        glm::vec3 eye;
    };
    // Frames count 24 to the second. Frame 36 is 1.5 s, halfway from (0, 0, 5) to (0, 2, 0), so
    // (0, 1, 2.5); frame 24 with an offset of 0.5 s lands on the same pose. Frame 72 is 3 s, which
    // wraps in the two-second animation to 1 s.
    const Case cases[] = {
        {"start", 0.0, false, 0.0f, {0, 0, 10}},
        {"1 s", 24.0, false, 0.0f, {0, 0, 5}},
        {"1.5 s", 36.0, false, 0.0f, {0, 1, 2.5f}},
        {"offset 0.5 s", 24.0, false, 0.5f, {0, 1, 2.5f}},
        {"3 s looped", 72.0, true, 0.0f, {0, 0, 5}},
    };
    for (const Case& c : cases)
    {
        m_api.m_frame = c.frame;
        node.m_loopAnimationSource = c.loop;
        node.m_animationTimeOffset = c.offset;
        node.update(m_api);
        ASSERT_TRUE(node.m_animation.isValid()) << c.name;
        const Camera* camera = node.m_camera.resolve();
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(camera->m_eye[i], c.eye[i], 1e-4f) << c.name << " [" << i << "]";
    }

    // No name: the animation goes and the camera stays on its own transform.
    node.m_animationSource.m_animationName.clear();
    node.update(m_api);
    EXPECT_FALSE(node.m_animation.isValid());
    EXPECT_EQ(node.m_camera.resolve()->m_eye, glm::vec3(0.0f));
}
