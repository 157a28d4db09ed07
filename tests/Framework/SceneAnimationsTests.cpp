/*
 * Checks how animation tracks are sampled, how the result reaches the meshes and cameras of a node
 * hierarchy, and how an animation is copied onto other targets. makeRig() writes a two-node
 * hierarchy straight into the static tables of Scene, and EvaluateAnimation() then poses the nodes
 * and updates the objects they hold. Those tables are shared by all scenes, so TearDown clears the
 * scene and checks that the node count is back where SetUp found it. A test that builds several
 * rigs has to clear the scene between them.
 */
#include "Scene.h"

#include "ContainerTestSupport.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using TestSupport::LogCapture;

namespace
{
    using Track = Scene::AnimationTrack;

    // An animated root node holding a Mesh and a Camera, with an unposed child five units above
    // it that holds a Mesh of its own; one Animation over them with the given tracks.
    class SceneAnimations : public testing::Test
    {
    protected:
        // Remembered instead of assumed to be zero, because the table is static and may already
        // hold nodes.
        void SetUp() override { m_nodeCount = Scene::s_nodes.m_count; }

        void TearDown() override
        {
            // Destroying the Animation has to release both rig nodes. The check after it fails if
            // either is leaked.
            m_scene.clear();
            EXPECT_EQ(Scene::s_nodes.m_count, m_nodeCount);
        }

        // Fills the tables in the order in which the records refer to each other: ids, objects,
        // nodes, then the animation data. The reference count of 1 per node stands for this one
        // Animation, so destroying it frees them. All tracks are pointed at the root, whatever
        // node they named before.
        void makeRig(const std::vector<Track>& tracks)
        {
            m_root = Scene::s_nodeIds.acquire();
            m_child = Scene::s_nodeIds.acquire();
            m_rootMesh = m_scene.createObject<Mesh>();
            m_childMesh = m_scene.createObject<Mesh>();
            m_camera = m_scene.createObject<Camera>();
            Scene::AnimationNode& root = *Scene::s_nodes.insert(m_root);
            // Evaluation puts the pose back to the rest values, so the rest scale has to be 1 like
            // the pose inserted below.
            root.m_restScale = glm::dvec3(1.0);
            root.m_children = {m_child};
            root.m_meshes = {m_rootMesh};
            root.m_camera = m_camera;
            *Scene::s_nodePoses.insert(m_root) = Scene::NodePose{glm::dvec3(0.0), glm::dquat(1, 0, 0, 0), glm::dvec3(1.0)};
            Scene::AnimationNode& child = *Scene::s_nodes.insert(m_child);
            // The child has no pose entry and no track, so it moves only through its parent: its
            // world matrix is the root's matrix times this one.
            child.m_localMatrix = glm::translate(glm::dmat4(1.0), glm::dvec3(0, 5, 0));
            child.m_meshes = {m_childMesh};
            *Scene::s_nodeRefCounts.insert(m_root) = 1;
            *Scene::s_nodeRefCounts.insert(m_child) = 1;
            m_animation = m_scene.createObject<Animation>();
            // The data is keyed by the Animation's id. An Animation without an entry here is
            // legal, and several tests use one.
            Scene::AnimationData& data = *Scene::s_animationData.insert(id(m_animation));
            data.m_roots = {m_root};
            data.m_tracks = tracks;
            for (Track& track : data.m_tracks)
                track.m_node = m_root;
        }

        // Gives the id under which the static tables file an object. The handle must be live, as
        // the resolved pointer is used unchecked.
        template <typename T>
        static uint id(const ObjectRef<T>& handle)
        {
            return handle.resolve()->m_id;
        }

        // Values are vec4 for every path: translations and scales use x, y and z, while rotations
        // are stored in the order x, y, z, w. The node is left unset because makeRig() assigns it.
        static Track MakeTrack(uint interpolation, uint path, std::vector<float> times, std::vector<glm::vec4> values)
        {
            Track track;
            track.m_interpolation = interpolation;
            track.m_path = path;
            track.m_times = std::move(times);
            track.m_values = std::move(values);
            return track;
        }

        Scene m_scene;
        uint m_nodeCount = 0;
        uint m_root = 0;
        uint m_child = 0;
        ObjectRef<Mesh> m_rootMesh;
        ObjectRef<Mesh> m_childMesh;
        ObjectRef<Camera> m_camera;
        ObjectRef<Animation> m_animation;
    };

    // The value steps are uneven on purpose. At t = 1.5 the right pair of keys gives 20, while a
    // straight line from the first key to the last would give 22.5.
    const std::vector<float> KEY_TIMES = {0.0f, 1.0f, 2.0f};
    const std::vector<glm::vec4> KEY_VALUES = {{0, 0, 0, 0}, {10, 0, 0, 0}, {30, 0, 0, 0}};

    // The rotation part of a matrix as a quaternion's matrix, compared with a tolerance.
    void ExpectRotation(const glm::mat4& matrix, const glm::dquat& rotation, const char* what)
    {
        // Comparing matrices instead of quaternions makes q and -q count as equal, since both give
        // the same matrix. glm indexes a matrix by column first.
        const glm::mat4 expected(glm::mat4_cast(rotation));
        for (int column = 0; column < 3; ++column)
            for (int row = 0; row < 3; ++row)
                EXPECT_NEAR(matrix[column][row], expected[column][row], 1e-6) << what << " [" << column << "][" << row
                                                                              << "]";
    }
} // namespace

TEST_F(SceneAnimations, LinearAndStepTracksSampleTheirKeys)
{
    // Each row holds a time and the expected x for both interpolations. Times outside the keys
    // take the nearest end value, so -1 gives 0 and 5 gives 30. Just after the middle key, t =
    // 1.0001 gives 10 + 0.0001 * 20 = 10.002 for the linear track, while the step track still
    // holds 10.
    struct Case
    {
        float time;
        float linear;
        float step;
    };
    // A step key holds from its own time on: at t = 1 the key of t = 1 holds.
    const Case cases[] = {{-1.0f, 0, 0},        {0.0f, 0, 0},  {0.5f, 5, 0},  {1.0f, 10, 10}, {1.0001f, 10.002f, 10},
                          {1.5f, 20, 10},       {2.0f, 30, 30}, {3.0f, 30, 30}, {5.0f, 30, 30}};
    for (uint interpolation : {uint(Track::INTERPOLATION_LINEAR), uint(Track::INTERPOLATION_STEP)})
    {
        makeRig({MakeTrack(interpolation, Track::ANIMATION_PATH_TRANSLATION, KEY_TIMES, KEY_VALUES)});
        for (const Case& c : cases)
        {
            Scene::EvaluateAnimation(id(m_animation), c.time);
            const float expected = interpolation == Track::INTERPOLATION_STEP ? c.step : c.linear;
            EXPECT_NEAR(m_rootMesh.resolve()->m_matrix[3].x, expected, 1e-4)
                << (interpolation ? "step" : "linear") << " at " << c.time;
            // The root only translates here, so the child keeps its offset of 5: at t = 1.5 the
            // linear track puts it at (20, 5, 0). Taking x from the root's own result allows an
            // exact comparison.
            EXPECT_EQ(m_childMesh.resolve()->m_matrix[3], glm::vec4(m_rootMesh.resolve()->m_matrix[3].x, 5, 0, 1))
                << "the child under the animated root at " << c.time;
        }
        // The next makeRig() overwrites the handles and node ids, so this rig must be released
        // first.
        m_scene.clear();
    }
}

TEST_F(SceneAnimations, RotationsTakeTheShortWay)
{
    const glm::dquat q = glm::angleAxis(glm::radians(90.0), glm::dvec3(0, 1, 0));
    // glm's constructor takes w first, but a key stores w last, so the components are copied by
    // name.
    const glm::vec4 key(float(q.x), float(q.y), float(q.z), float(q.w));
    // Blending the two keys without flipping one of them would give 0.5 * q - 0.5 * q = 0 at the
    // middle, which is no rotation at all.
    makeRig({MakeTrack(Track::INTERPOLATION_LINEAR, Track::ANIMATION_PATH_ROTATION, {0.0f, 1.0f}, {key, -key})});
    // q and -q are one orientation: halfway between them nothing turns.
    for (float time : {0.0f, 0.25f, 0.5f, 1.0f})
    {
        Scene::EvaluateAnimation(id(m_animation), time);
        ExpectRotation(m_rootMesh.resolve()->m_matrix, q, "q to -q");
    }
    m_scene.clear();

    const glm::dquat quarter = glm::angleAxis(glm::radians(90.0), glm::dvec3(0, 0, 1));
    makeRig({MakeTrack(Track::INTERPOLATION_LINEAR, Track::ANIMATION_PATH_ROTATION, {0.0f, 2.0f},
                       {glm::vec4(0, 0, 0, 1), glm::vec4(float(quarter.x), float(quarter.y), float(quarter.z),
                                                         float(quarter.w))})});
    // Time 1 is the middle of the keys at 0 and 2, so the quarter turn is half done at 45 degrees.
    // A normalised linear blend and a spherical one agree at this point, so the test does not
    // depend on which is used.
    Scene::EvaluateAnimation(id(m_animation), 1.0f);
    ExpectRotation(m_rootMesh.resolve()->m_matrix, glm::angleAxis(glm::radians(45.0), glm::dvec3(0, 0, 1)),
                   "halfway to a quarter turn");
}

TEST_F(SceneAnimations, EvaluationWritesTheCurrentMatricesAndLeavesRestPoses)
{
    // The scale track has a single key, which holds at all times. At 0.5 the translation is 5 and
    // the scale 2, so the child lands at (5, 2 * 5, 0).
    makeRig({MakeTrack(Track::INTERPOLATION_LINEAR, Track::ANIMATION_PATH_TRANSLATION, KEY_TIMES, KEY_VALUES),
             MakeTrack(Track::INTERPOLATION_LINEAR, Track::ANIMATION_PATH_SCALE, {0.0f}, {{2, 2, 2, 0}})});
    Scene::EvaluateAnimation(id(m_animation), 0.5f);
    const glm::mat4 first = m_rootMesh.resolve()->m_matrix;
    const glm::mat4 firstChild = m_childMesh.resolve()->m_matrix;
    EXPECT_EQ(first[0].x, 2.0f);
    EXPECT_EQ(first[3], glm::vec4(5, 0, 0, 1));
    EXPECT_EQ(firstChild[3], glm::vec4(5, 10, 0, 1)) << "the child's local offset is scaled by its parent";
    // The pose is only working storage during an evaluation. It must be back at rest afterwards,
    // or a later animation without a track for some part would inherit the sampled value.
    const Scene::NodePose& pose = *Scene::s_nodePoses.find(m_root);
    EXPECT_EQ(pose.m_translation, glm::dvec3(0.0)) << "back at rest";
    EXPECT_EQ(pose.m_scale, glm::dvec3(1.0)) << "back at rest";

    // The same time must give the same matrices again, so nothing may build up from one evaluation
    // to the next.
    Scene::EvaluateAnimation(id(m_animation), 0.5f);
    EXPECT_EQ(m_rootMesh.resolve()->m_matrix, first);
    EXPECT_EQ(m_childMesh.resolve()->m_matrix, firstChild);
    EXPECT_EQ(m_rootMesh.resolve()->m_previousMatrix, glm::mat4(1.0f)) << "the frame loop copies it";
    EXPECT_EQ(m_camera.resolve()->m_eye, glm::vec3(5, 0, 0));

    // Nothing happens for an animation without data.
    Scene::EvaluateAnimation(ObjectBase::NO_ID, 1.0f);
    // The id after the only Animation has no data entry, so this covers an id that is in range but
    // unknown, besides NO_ID above.
    Scene::EvaluateAnimation(id(m_animation) + 1, 1.0f);
    EXPECT_EQ(m_rootMesh.resolve()->m_matrix, first);
}

TEST_F(SceneAnimations, StartAndEndTimesIncludeZero)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<float>> tracks;
        float start, end;
    };
    // The range starts as 0 to 0 and keys can only widen it. For the keys before zero, the start
    // is min(0, -2, -1.8) = -2 and the end is max(0, -1.5, -1) = 0. Tracks without keys add
    // nothing.
    const Case cases[] = {
        {"keys after zero", {{0.5f, 1.0f}, {1.0f, 3.0f}}, 0.0f, 3.0f},
        {"keys before zero", {{-2.0f, -1.5f}, {-1.8f, -1.0f}}, -2.0f, 0.0f},
        {"a track without keys", {{}, {1.0f, 2.0f}}, 0.0f, 2.0f},
        {"no tracks", {}, 0.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        std::vector<Track> tracks;
        // Only the times matter here, since the rig is never evaluated. There is still one value
        // per key, so that both arrays have the same length.
        for (const std::vector<float>& times : c.tracks)
            tracks.push_back(MakeTrack(0, 0, times, std::vector<glm::vec4>(times.size())));
        makeRig(tracks);
        const Animation& animation = *m_animation.resolve();
        EXPECT_EQ(animation.getStartTime(), c.start) << c.name;
        EXPECT_EQ(animation.getEndTime(), c.end) << c.name;
        m_scene.clear();
    }
    const ObjectRef<Animation> empty = m_scene.createObject<Animation>();
    EXPECT_EQ(empty.resolve()->getEndTime(), 0.0f) << "no data entry";
    // Belongs to no scene at all, so the times must come back as 0 without a table entry to read.
    Animation unassigned;
    EXPECT_EQ(unassigned.getStartTime(), 0.0f);
    EXPECT_EQ(unassigned.getEndTime(), 0.0f);
}

TEST_F(SceneAnimations, ACameraCopyDrivesOnlyTheTargetCamera)
{
    makeRig({MakeTrack(Track::INTERPOLATION_LINEAR, Track::ANIMATION_PATH_TRANSLATION, KEY_TIMES, KEY_VALUES)});
    const ObjectRef<Camera> target = m_scene.createObject<Camera>();
    const ObjectRef<Camera> elsewhere = m_scene.createObject<Camera>();
    // Taken before any copy is made, so it serves both as the base for the two added nodes and as
    // the count to return to at the end.
    const uint records = Scene::s_nodes.m_count;

    // The copy clones the node hierarchy instead of sharing it: both nodes are new, the track is
    // redirected to the new root, and the copy holds the single reference to that root.
    const ObjectRef<Animation> copy = Scene::CreateRetargetedCameraAnimation(m_scene, m_animation, m_camera, target);
    ASSERT_TRUE(copy.isValid());
    EXPECT_EQ(Scene::s_nodes.m_count, records + 2);
    const Scene::AnimationData& data = *Scene::s_animationData.find(id(copy));
    ASSERT_EQ(data.m_roots.size(), 1u);
    EXPECT_NE(data.m_roots[0], m_root);
    EXPECT_EQ(data.m_tracks.size(), 1u);
    EXPECT_EQ(data.m_tracks[0].m_node, data.m_roots[0]);
    EXPECT_EQ(*Scene::s_nodeRefCounts.find(data.m_roots[0]), 1);
    EXPECT_TRUE(Scene::AnimationDrivesCamera(id(copy), id(target)));
    EXPECT_FALSE(Scene::AnimationDrivesCamera(id(copy), id(m_camera)));

    Scene::EvaluateAnimation(id(copy), 1.0f);
    EXPECT_EQ(target.resolve()->m_eye, glm::vec3(10, 0, 0));
    EXPECT_EQ(m_camera.resolve()->m_eye, glm::vec3(0.0f)) << "the source's camera stays";
    EXPECT_EQ(m_rootMesh.resolve()->m_matrix, glm::mat4(1.0f)) << "the copy holds no meshes";

    // A source camera that no node holds: the copy drives nothing.
    const ObjectRef<Animation> idle = Scene::CreateRetargetedCameraAnimation(m_scene, m_animation, elsewhere, target);
    ASSERT_TRUE(idle.isValid());
    EXPECT_FALSE(Scene::AnimationHasCamera(id(idle)));
    // A marker that no key produces. If the copy drove the camera, time 2 would set its x to 30.
    target.resolve()->m_eye = glm::vec3(-1.0f);
    Scene::EvaluateAnimation(id(idle), 2.0f);
    EXPECT_EQ(target.resolve()->m_eye, glm::vec3(-1.0f));
    EXPECT_EQ(m_rootMesh.resolve()->m_matrix, glm::mat4(1.0f));

    // Copies are independent: destroying one leaves the source and its objects.
    m_scene.destroyObject(copy);
    m_scene.destroyObject(idle);
    // Both copies have given back their nodes, while the source keeps its own two and can still be
    // evaluated.
    EXPECT_EQ(Scene::s_nodes.m_count, records);
    EXPECT_NE(Scene::s_nodes.find(m_root), nullptr);
    // The last key puts x at 30, which shows that the source's tracks and its camera link have
    // survived the copies.
    Scene::EvaluateAnimation(id(m_animation), 2.0f);
    EXPECT_EQ(m_camera.resolve()->m_eye, glm::vec3(30, 0, 0));
}

TEST_F(SceneAnimations, AMeshCopyDrivesTheMappedTargets)
{
    makeRig({MakeTrack(Track::INTERPOLATION_LINEAR, Track::ANIMATION_PATH_TRANSLATION, KEY_TIMES, KEY_VALUES)});
    const ObjectRef<Mesh> first = m_scene.createObject<Mesh>();
    const ObjectRef<Mesh> second = m_scene.createObject<Mesh>();
    const ObjectRef<Mesh> gone = m_scene.createObject<Mesh>();
    // The handle stays in use below as a target that no longer resolves.
    m_scene.destroyObject(gone);
    // The first pair of a slot wins; a pair with a dead Mesh is no pair.
    const ObjectRef<Mesh> sources[] = {m_rootMesh, m_rootMesh, m_childMesh};
    const ObjectRef<Mesh> targets[] = {first, second, gone};
    // Of the three pairs only the root's Mesh to `first` counts: the second repeats its source and
    // the third has a dead target.
    const ObjectRef<Animation> copy = Scene::CreateRetargetedAnimation(m_scene, m_animation, sources, targets, 3);
    ASSERT_TRUE(copy.isValid());
    const Scene::AnimationData& data = *Scene::s_animationData.find(id(copy));
    const Scene::AnimationNode& root = *Scene::s_nodes.find(data.m_roots.at(0));
    ASSERT_EQ(root.m_meshes.size(), 1u);
    EXPECT_EQ(root.m_meshes[0].m_id, first.m_id);
    // This kind of copy leaves the camera out, which is why the source camera's eye is still at
    // the origin after the evaluation below.
    EXPECT_FALSE(root.m_camera.isValid());
    // The child is copied although it has no Mesh left, so the hierarchy keeps its shape.
    EXPECT_TRUE(Scene::s_nodes.find(root.m_children.at(0))->m_meshes.empty());

    Scene::EvaluateAnimation(id(copy), 1.0f);
    EXPECT_EQ(first.resolve()->m_matrix[3], glm::vec4(10, 0, 0, 1));
    EXPECT_EQ(second.resolve()->m_matrix, glm::mat4(1.0f));
    EXPECT_EQ(m_rootMesh.resolve()->m_matrix, glm::mat4(1.0f));
    EXPECT_EQ(m_camera.resolve()->m_eye, glm::vec3(0.0f));

    // No pairs, a missing source array, an empty animation handle and an empty target camera each
    // give the empty handle.
    EXPECT_FALSE(Scene::CreateRetargetedAnimation(m_scene, m_animation, sources, targets, 0).isValid());
    EXPECT_FALSE(Scene::CreateRetargetedAnimation(m_scene, m_animation, nullptr, targets, 1).isValid());
    EXPECT_FALSE(Scene::CreateRetargetedAnimation(m_scene, ObjectRef<Animation>(), sources, targets, 1).isValid());
    EXPECT_FALSE(Scene::CreateRetargetedCameraAnimation(m_scene, m_animation, m_camera, ObjectRef<Camera>()).isValid());
}

TEST_F(SceneAnimations, ACopyThatCannotBeMadeIsTheEmptyHandle)
{
    // Even without tracks the rig's Animation gets a data entry, unlike the bare one below.
    makeRig({});
    const uint animations = m_scene.getPool<Animation>().m_count;
    // A source without data: the new Animation is destroyed again.
    const ObjectRef<Animation> bare = m_scene.createObject<Animation>();
    EXPECT_FALSE(Scene::CreateRetargetedCameraAnimation(m_scene, bare, m_camera, m_camera).isValid());
    // The one extra Animation is `bare` itself, so the failed copy has left none behind.
    EXPECT_EQ(m_scene.getPool<Animation>().m_count, animations + 1);

    std::vector<ObjectRef<Animation>> filler;
    while (m_scene.getPool<Animation>().m_count < m_scene.getPool<Animation>().m_capacity)
        filler.push_back(m_scene.createObject<Animation>());
    LogCapture log;
    // The source has data this time, so the full pool is the only reason left for the failure.
    EXPECT_FALSE(Scene::CreateRetargetedCameraAnimation(m_scene, m_animation, m_camera, m_camera).isValid());
    EXPECT_EQ(log.count("Failed to create animation source for re-targeting (0x7: Out of memory)"), 1u);
}
