/*
 * These tests follow values from affector nodes into the components that the cloning system keeps
 * on linked Transforms. A node's update finds its linked scene entities, attaches one component
 * per entity and writes its settings into it, so a Transform has to be made by its own node's
 * update first. The first part covers the animation source, whose node also owns a camera that
 * plays a named animation from an imported model; glTF files are generated on the spot for it. The
 * middle part drives the source editor through a simulated GUI, and the rest covers the other
 * affector kinds and their combo editors.
 */
#include "../ContainerTestSupport.h"
#include "../GltfTestSupport.h"
#include "../GuiTestSupport.h"
#include "NodeFamilyTestSupport.h"
#include "ProjectTestSupport.h"

#include "MatrixComposition.h"
#include "Runtime/CloningAffectorNodes.h"
#include "Runtime/GeometryNodes.h"
#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"
#include "Runtime/SplineNodes.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::GltfDocument;
using TestSupport::LogCapture;
using Component = Cloning::AnimationSourceAffector;

namespace
{
    // The usual id for the first model of a test; further models take the ids that follow it.
    constexpr uint MODEL_ASSET = 3;
    constexpr uint NO_ASSET = 0xffffffffu;

    // Cameras "B", "A" and one without a name, in that order, each on a node of its own, with
    // the animation "Pan" (or another name) that moves them along x from 0 at 0 s to 2, 4 and 8 at 2 s, so the x
    // of a follower tells which camera it follows. Without cameras: the node "Buoy" and the
    // animation "Still" that lifts it.
    std::string BuildModel(bool cameras, const char* panName = "Pan")
    {
        GltfDocument document;
        // "B" stands before "A" on purpose: a follower that took the first camera instead of
        // choosing by name would show B's motion.
        const char* const names[] = {"B", "A", nullptr};
        for (int i = 0; i < 3 && cameras; ++i)
        {
            nlohmann::json camera = {
                {"type", "perspective"},
                {"perspective", {{"aspectRatio", 1.5}, {"yfov", 0.8}, {"znear", 0.1}, {"zfar", 100.0}}}};
            // Camera and node share the index i, because both are appended once per turn of the
            // loop; the animation channels below rely on this when they address nodes 0 to 2.
            nlohmann::json node = {{"camera", i}};
            if (names[i])
            {
                camera["name"] = names[i];
                node["name"] = names[i];
            }
            document.append("cameras", camera);
            document.append("nodes", node);
        }
        if (!cameras)
            document.append("nodes", {{"name", "Buoy"}});
        document.m_json["scenes"] = {{{"nodes", cameras ? nlohmann::json{0, 1, 2} : nlohmann::json{0}}}};
        document.m_json["scene"] = 0;
        // One time track with keys at 0 s and 2 s, which every sampler of the document refers to
        // by this index.
        const int input = document.addFloats({0.0f, 2.0f}, "SCALAR", 1);
        const auto animation = [&](const char* name, std::vector<std::pair<int, glm::vec3>> moves) {
            nlohmann::json samplers = nlohmann::json::array();
            nlohmann::json channels = nlohmann::json::array();
            for (const auto& [node, end] : moves)
            {
                // Six floats are two keys of three: the origin at 0 s and the end position at 2 s.
                // Interpolation is linear, so halfway, at 1 s, a node stands at half its end
                // position.
                const int output = document.addFloats({0.0f, 0.0f, 0.0f, end.x, end.y, end.z}, "VEC3", 3);
                const nlohmann::json target = {{"node", node}, {"path", "translation"}};
                // The size is read before the matching sampler is pushed, so it is the index that
                // sampler is about to get. Swapping these two lines would make each channel point
                // one past its own sampler.
                channels.push_back({{"sampler", samplers.size()}, {"target", target}});
                samplers.push_back({{"input", input}, {"output", output}, {"interpolation", "LINEAR"}});
            }
            document.append("animations", {{"name", name}, {"samplers", samplers}, {"channels", channels}});
        };
        // The speeds are 1, 2 and 4 units a second. At frame 24, one second in, x is therefore 1
        // for "B", 2 for "A" and 4 for the unnamed camera, which is how the tests recognise the
        // camera that was followed.
        if (cameras)
            animation(panName, {{0, {2, 0, 0}}, {1, {4, 0, 0}}, {2, {8, 0, 0}}});
        else
            animation("Still", {{0, {0, 1, 0}}});
        return document.text();
    }

    // A project folder for the generated files plus a runtime object with one layer. The nodes are
    // put into layer 1, so that layer has to exist before the first of them is added.
    class AnimationSourceAffectors : public TestSupport::ProjectFolder
    {
    protected:
        void SetUp() override
        {
            ProjectFolder::SetUp();
            m_api.addLayer(1);
        }

        void TearDown() override
        {
            m_api.unload();
            ProjectFolder::TearDown();
        }

        template <typename T>
        T& add(uint id)
        {
            return m_api.addNodeObject<T>(1, id);
        }

        // The model written under the name, imported into the object's scene and filed as its
        // asset of that id (none for NO_ASSET).
        std::string importModel(TestSupport::TestApi& api, const char* name, uint assetId, bool cameras = true,
                                const char* panName = "Pan")
        {
            // The same full path goes into the import and into the asset entry. With NO_ASSET the
            // objects are in the scene but no project asset stands for them.
            const std::string path = (m_folder / name).string();
            write(name, BuildModel(cameras, panName));
            EXPECT_EQ(Scene::ImportAssetFile(api.m_scene, path.c_str()), ERROR_CODE_NONE) << name;
            if (assetId != NO_ASSET)
            {
                Asset& asset = *api.m_project.emplaceAsset(assetId).first;
                asset.m_id = int(assetId);
                asset.m_filename = path;
            }
            return path;
        }

        // A transform node with its Transform made.
        TransformNode& addTransform(uint id)
        {
            TransformNode& node = add<TransformNode>(id);
            // The update is what makes the Transform. An affector that is updated before this has
            // happened finds nothing on the node to attach to.
            node.update(m_api);
            EXPECT_TRUE(node.m_object.isValid());
            return node;
        }

        AnimationSourceAffector& addAffector(uint id, const char* animation, uint assetId)
        {
            // Handed back without an update, so that a test can set links and values first and
            // then watch what the very first update does with them.
            AnimationSourceAffector& node = add<AnimationSourceAffector>(id);
            node.m_animationSource.m_animationName = animation;
            node.m_animationSource.m_animationAssetId = assetId;
            return node;
        }

        // The affectors on the node's Transform that the cloning system still holds live.
        std::vector<Cloning::ClonerComponentBase*> componentsOn(const SceneEntityNodeBase& node) const
        {
            // The result is empty when the node has no Transform, or when the system has no list
            // for it. A component that its node gave up stays in the list with an invalid entity
            // until the cloning system next updates, so the entity is checked and such leftovers
            // are passed over.
            std::vector<Cloning::ClonerComponentBase*> found;
            const Transform* object = node.m_object.resolve();
            const ComponentList* list = object ? m_api.m_cloningSystem.m_componentLists.find(object->m_id) : nullptr;
            for (uint i = 0; list && i < list->m_count; ++i)
            {
                // The cast takes for granted that the entries in the cloning system's lists derive
                // from this base; tests that need the concrete class compare the type record
                // before casting further.
                auto* component = static_cast<Cloning::ClonerComponentBase*>(list->m_entries[i].m_component);
                if (component->m_entity.isValid())
                    found.push_back(component);
            }
            return found;
        }

        TestSupport::TestApi m_api;
    };
}

// The time is the offset plus, when playing, frame / 24 seconds. Looping then wraps the sum into
// the range from start to end; without it the sum is passed on as it is, even when it lies outside
// the keys.
TEST(AnimationSourceTime, TimeTable)
{
    struct Case
    {
        const char* name;
        float offset;
        double frame;
        bool play;
        bool loop;
        float start;
        float end;
        float expected;
    };
    // Frame 108 is 4.5 s: 3.5 past the start at 1, 3.5 mod 2 = 1.5, so 2.5. A sum of 0.5 lies half
    // a second before the start and wraps up to 2.5 too. The end itself counts as the start, so 3
    // becomes 1. Unlooped, 0.25 + 4.5 stays 4.75 and -1 + 0.5 stays -0.5. An offset of 5.5 that is
    // not played still wraps, to 1.5.
    const Case cases[] = {
        {"looped past the end", 0.0f, 108.0, true, true, 1.0f, 3.0f, 2.5f},
        {"looped before the start", 0.5f, 0.0, true, true, 1.0f, 3.0f, 2.5f},
        {"inside the range", 0.0f, 36.0, true, true, 1.0f, 3.0f, 1.5f},
        {"at the end wraps to the start", 3.0f, 0.0, true, true, 1.0f, 3.0f, 1.0f},
        {"equal start and end", 0.0f, 60.0, true, true, 2.0f, 2.0f, 2.0f},
        {"not looped", 0.25f, 108.0, true, false, 1.0f, 3.0f, 4.75f},
        {"not played: the offset", 0.5f, 108.0, false, false, 1.0f, 3.0f, 0.5f},
        {"not played, looped: the offset wrapped", 5.5f, 108.0, false, true, 1.0f, 3.0f, 1.5f},
        {"negative offset", -1.0f, 12.0, true, false, 0.0f, 2.0f, -0.5f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(AnimationSourceAffector::ComputeAnimationTime(c.offset, c.frame, c.play, c.loop, c.start, c.end),
                    c.expected, 1e-6f)
            << c.name;
}

TEST_F(AnimationSourceAffectors, PropertiesAreTheStoredKeysInOrder)
{
    AnimationSourceAffector& node = add<AnimationSourceAffector>(1);
    const struct
    {
        const char* key;
        const char* group;
        const char* help;
    } expected[] = {
        {"m_translate", "Transform properties", "The amount of translation for this affector."},
        {"m_rotate", "Transform properties", "The amount of rotation (in degrees) to be applied."},
        {"m_scale", "Transform properties", "The amount of scaling for this affector."},
        {"m_affectOrientation", nullptr, "Whether to affect only the orientation."},
        {"m_playAnimationSource", nullptr, "Whether to play back the animation source."},
        {"m_loopAnimationSource", nullptr, "Whether to loop the animation source."},
        {"m_animationSource", nullptr, "The animation source to be used."},
        {"m_animationTimeOffset", nullptr, "The offset to apply to the animation timeline."},
    };
    // The equal count closes the check: with every expected key found at its own position, there
    // is no room for an extra property.
    ASSERT_EQ(node.m_nodeProperties.size(), std::size(expected));
    for (uint i = 0; i < std::size(expected); ++i)
    {
        const NodeProperty* property = node.findProperty(expected[i].key);
        ASSERT_NE(property, nullptr) << expected[i].key;
        EXPECT_EQ(property->m_order, i) << expected[i].key;
        EXPECT_STREQ(property->m_group, expected[i].group) << expected[i].key;
        EXPECT_STREQ(property->m_help, expected[i].help) << expected[i].key;
    }
    // Types are told apart by the address of their record, so the property has to refer to the
    // very record that TypeRecordOf returns.
    EXPECT_EQ(node.findProperty("m_animationSource")->m_type,
              &TypeRecordOf<AnimationSourceAffector::AffectorAnimationSource>());
    EXPECT_STREQ(TypeRecordOf<AnimationSourceAffector::AffectorAnimationSource>().m_name,
                 "Runtime::AnimationSourceAffector::AffectorAnimationSource");
    EXPECT_EQ(node.m_animationSource.m_animationAssetId, NO_ASSET);
    EXPECT_TRUE(node.m_playAnimationSource && node.m_loopAnimationSource && node.m_affectOrientation);
}

// One affector per linked scene entity node, with the node's order key, transform and values; a
// link to another family, or to no node, gives none. An empty source makes no camera.
TEST_F(AnimationSourceAffectors, EveryLinkedTransformGetsAnAffector)
{
    TransformNode& transform = addTransform(1);
    BoundingBoxNode& box = add<BoundingBoxNode>(2);
    box.update(m_api);
    MaterialNode& material = add<MaterialNode>(3);
    material.update(m_api);
    AnimationSourceAffector& node = addAffector(4, "", NO_ASSET);
    // Ids 1 and 2 are scene entities, 3 is a material and 9 belongs to no node. All four are
    // linked alike; sorting them out is the update's task.
    for (uint id : {1u, 2u, 3u, 9u})
        node.m_nodeRef->addLink(id);
    node.m_priority = 2.5f;
    node.m_translate = {1.0f, 2.0f, 3.0f};
    node.m_rotate = {0.0f, 90.0f, 0.0f};
    node.m_scale = {2.0f, 2.0f, 2.0f};
    node.m_affectOrientation = false;
    // Counted before the update, so that the comparison afterwards reveals a camera made without
    // need.
    const uint cameras = m_api.m_scene.m_cameras.m_count;
    node.update(m_api);

    EXPECT_FALSE(node.m_camera.isValid());
    EXPECT_FALSE(node.m_animation.isValid());
    EXPECT_EQ(m_api.m_scene.m_cameras.m_count, cameras) << "an empty source makes no camera";
    // Built from the same inputs by the function the node is expected to use, which is why the
    // matrices can be compared exactly instead of within a tolerance.
    const glm::mat4 matrix = RecomposeMatrixFromComponents(node.m_translate, node.m_rotate, node.m_scale);
    for (const SceneEntityNodeBase* entity : {static_cast<SceneEntityNodeBase*>(&transform),
                                              static_cast<SceneEntityNodeBase*>(&box)})
    {
        const auto components = componentsOn(*entity);
        ASSERT_EQ(components.size(), 1u) << entity->m_displayName;
        ASSERT_EQ(components[0]->m_typeRecord, &TypeRecordOf<Component>());
        const auto& component = *static_cast<Component*>(components[0]);
        EXPECT_EQ(component.m_priority, 2.5f);
        EXPECT_EQ(component.m_matrix, matrix);
        EXPECT_FALSE(component.m_affectOrientation);
        EXPECT_EQ(component.m_camera.m_id, 0u);
        EXPECT_EQ(component.m_system, &m_api.m_cloningSystem);
        EXPECT_EQ(component.m_scene, &m_api.m_scene);
    }
    // The node's own bookkeeping has just the two entities; the material and the missing node have
    // not left so much as an empty entry.
    EXPECT_EQ(node.m_components.m_components.size(), 2u);
}

// Disabled, the node gives its affectors up and the cloning system deletes them; the camera and
// the animation stay and keep playing. Enabled again, new affectors get the node's values.
TEST_F(AnimationSourceAffectors, DisablingReleasesTheAffectorsButNotTheCamera)
{
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    TransformNode& transform = addTransform(1);
    AnimationSourceAffector& node = addAffector(2, "Pan", MODEL_ASSET);
    node.m_nodeRef->addLink(1);
    node.update(m_api);
    const auto before = componentsOn(transform);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(node.m_animation.isValid());

    node.m_isEnabled = false;
    // Time moves on while the node is off. At frame 24 camera "A" is at x = 2, so a camera that
    // had stopped with the affectors would still be at 0.
    m_api.m_frame = 24.0;
    node.update(m_api);
    EXPECT_TRUE(componentsOn(transform).empty());
    EXPECT_TRUE(node.m_components.m_components.empty());
    ASSERT_TRUE(node.m_animation.isValid());
    EXPECT_NEAR(node.m_camera.resolve()->m_eye.x, 2.0f, 1e-4f) << "the camera still moves";
    // Giving up an affector takes two steps: the node's update lets go of it, and this update
    // deletes it and drops the list that has become empty. Between the two the list still exists,
    // which is why componentsOn() looks at the entity.
    ASSERT_EQ(m_api.m_cloningSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_cloningSystem.m_componentLists.find(transform.m_object.resolve()->m_id), nullptr)
        << "the system deleted the released affector and the empty list";

    node.m_isEnabled = true;
    // Changed together with the flag, so the check below shows that the new affector was filled in
    // the same update that made it.
    node.m_affectOrientation = false;
    node.update(m_api);
    const auto after = componentsOn(transform);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(static_cast<Component*>(after[0])->m_affectOrientation);
    EXPECT_EQ(static_cast<Component*>(after[0])->m_camera.m_id, node.m_camera.m_id);
}

// "Pan" drives "B", "A" and an unnamed camera: "A" is chosen, and the node's own camera, which
// can never become the active camera, follows it. The affectors get that camera.
TEST_F(AnimationSourceAffectors, TheNodeCameraFollowsTheChosenAssetCamera)
{
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    TransformNode& transform = addTransform(1);
    AnimationSourceAffector& node = addAffector(2, "Pan", MODEL_ASSET);
    node.m_nodeRef->addLink(1);
    // Taken after the import, so the model's own three cameras are already in it.
    const uint cameras = m_api.m_scene.m_cameras.m_count;
    const struct
    {
        double frame;
        // "A" runs 2 units a second: frame 24 is 1 s and gives 2, frame 36 is 1.5 s and gives 3.
        // Frame 72 is 3 s, which the default looping wraps to 1 s, back at 2.
        float expectedX;
    } cases[] = {{0.0, 0.0f}, {24.0, 2.0f}, {36.0, 3.0f}, {72.0, 2.0f}};
    for (const auto& c : cases)
    {
        m_api.m_frame = c.frame;
        node.update(m_api);
        ASSERT_TRUE(node.m_animation.isValid()) << c.frame;
        const Camera* camera = node.m_camera.resolve();
        ASSERT_NE(camera, nullptr);
        EXPECT_NEAR(camera->m_eye.x, c.expectedX, 1e-4f) << "frame " << c.frame;
        EXPECT_NEAR(camera->m_eye.y, 0.0f, 1e-4f) << "frame " << c.frame;
    }
    // Four updates have run by now and just one camera was added: the node makes it once and moves
    // it from then on.
    EXPECT_EQ(m_api.m_scene.m_cameras.m_count, cameras + 1);
    EXPECT_EQ(node.m_camera.resolve()->m_flags & Camera::CAMERA_FLAG_UNCLAIMED, uint(Camera::CAMERA_FLAG_UNCLAIMED));
    EXPECT_EQ(node.m_objectFlags, uint(AnimationSourceAffector::CAMERA_ATTEMPTED));
    const auto components = componentsOn(transform);
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(static_cast<Component*>(components[0])->m_camera.m_id, node.m_camera.m_id);
    EXPECT_TRUE(static_cast<Component*>(components[0])->m_affectOrientation);

    // A destroyed camera reaches the affectors as id 0.
    m_api.m_scene.destroyObject(node.m_camera);
    // The node does not make a replacement here either; a new camera would reach the affector with
    // an id other than 0.
    node.update(m_api);
    EXPECT_EQ(static_cast<Component*>(componentsOn(transform)[0])->m_camera.m_id, 0u);
}

// A source change rebuilds: the old animation goes first, whether or not a new one is made. A
// source that resolves to nothing is not tried again until it changes.
TEST_F(AnimationSourceAffectors, ASourceChangeRebuildsTheAnimation)
{
    importModel(m_api, "one.gltf", MODEL_ASSET);
    importModel(m_api, "two.gltf", MODEL_ASSET + 1);
    importModel(m_api, "buoy.gltf", MODEL_ASSET + 2, false);
    AnimationSourceAffector& node = addAffector(1, "Pan", MODEL_ASSET);
    node.update(m_api);
    // The handle is kept as a copy, so it can be asked later whether its own object still exists,
    // whatever the node holds by then.
    const ObjectRef<Animation> first = node.m_animation;
    ASSERT_TRUE(first.isValid());
    // The imported animations plus the one the node plays. Replacing that one leaves the sum as it
    // is, so a higher count later would mean that an old animation was not removed.
    const uint animations = m_api.m_scene.m_animations.m_count;
    node.update(m_api);
    EXPECT_EQ(node.m_animation.m_id, first.m_id) << "an unchanged source keeps its animation";

    // Both files contain an animation named "Pan", so the asset id is the only part of the source
    // that differs.
    node.m_animationSource.m_animationAssetId = MODEL_ASSET + 1;
    node.update(m_api);
    EXPECT_FALSE(first.isValid()) << "the asset id alone changed";
    ASSERT_TRUE(node.m_animation.isValid());
    EXPECT_EQ(m_api.m_scene.m_animations.m_count, animations);
    EXPECT_EQ(node.m_sourceHash, CompositingEntityNodeBase::ComputeSourceKey(node.m_animationSource));

    // Three ways to come to nothing: the asset does not exist, its file has no such animation, or
    // the animation moves a plain node ("Buoy") and no camera.
    const struct
    {
        const char* name;
        const char* animation;
        uint assetId;
    } unresolved[] = {
        {"no asset of that id", "Pan", 7},
        {"no animation of that name", "Gone", MODEL_ASSET},
        {"an animation without camera", "Still", MODEL_ASSET + 2},
    };
    for (const auto& c : unresolved)
    {
        const ObjectRef<Animation> previous = node.m_animation;
        node.m_animationSource.m_animationName = c.animation;
        node.m_animationSource.m_animationAssetId = c.assetId;
        node.update(m_api);
        EXPECT_FALSE(node.m_animation.isValid()) << c.name;
        EXPECT_FALSE(previous.isValid()) << c.name;
        // The key is stored even though nothing was found. That marks the source as dealt with and
        // keeps later updates from searching again until name or id changes.
        EXPECT_EQ(node.m_sourceHash, CompositingEntityNodeBase::ComputeSourceKey(node.m_animationSource)) << c.name;
        EXPECT_TRUE(node.m_camera.isValid()) << c.name;
        // Back to a source that works, both to show that the node recovers and to give the next
        // case a live animation to lose.
        node.m_animationSource.m_animationName = "Pan";
        node.m_animationSource.m_animationAssetId = MODEL_ASSET;
        node.update(m_api);
        EXPECT_TRUE(node.m_animation.isValid()) << c.name;
    }
    EXPECT_EQ(m_api.m_scene.m_animations.m_count, animations) << "no animation was left behind";
}

// While the asset's file is missing the source is tried in every frame, and applies as soon as
// the asset is there.
TEST_F(AnimationSourceAffectors, AMissingFileIsTriedAgainEveryFrame)
{
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    Asset& asset = m_api.m_project.m_assets.at(MODEL_ASSET);
    // The model is imported and complete; the flag alone holds the source back.
    asset.m_loadFlags = Asset::ASSET_FLAG_MISSING;
    AnimationSourceAffector& node = addAffector(1, "Pan", MODEL_ASSET);
    for (int frame = 0; frame < 3; ++frame)
    {
        node.update(m_api);
        EXPECT_FALSE(node.m_animation.isValid());
        // The key stays 0, unlike for a source that was searched and not found. With 0 stored the
        // next update sees a source still to be resolved, and that is what repeats the attempt.
        EXPECT_EQ(node.m_sourceHash, 0u);
        EXPECT_TRUE(node.m_camera.isValid());
    }
    // Neither name nor id is touched. Clearing the flag is enough for the next update to resolve
    // the source and to move the camera to its pose at 1 s, x = 2.
    asset.m_loadFlags = 0;
    m_api.m_frame = 24.0;
    node.update(m_api);
    ASSERT_TRUE(node.m_animation.isValid());
    EXPECT_NEAR(node.m_camera.resolve()->m_eye.x, 2.0f, 1e-4f);
    EXPECT_EQ(node.m_animationSource.m_animationName, "Pan");
}

// Updated against another runtime object, the node drops its objects in the first scene and
// makes them again in the second, and again in the first when it comes back.
TEST_F(AnimationSourceAffectors, MovedToAnotherSceneAndBackItAnimatesAgain)
{
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    TestSupport::TestApi other;
    other.addLayer(1);
    importModel(other, "harbour.gltf", MODEL_ASSET);
    AnimationSourceAffector& node = addAffector(1, "Pan", MODEL_ASSET);
    // A camera node goes along as a second subject, held by the base class that carries the
    // source, to show that both kinds of node survive the move.
    CompositingEntityNodeBase& camera = add<CameraNode>(2);
    camera.m_animationSource.m_animationName = "Pan";
    camera.m_animationSource.m_animationAssetId = MODEL_ASSET;

    TestSupport::TestApi* const apis[] = {&m_api, &other, &m_api};
    for (uint step = 0; step < 3; ++step)
    {
        TestSupport::TestApi& api = *apis[step];
        // Frames 24, 30 and 36 give x = 2, 2.5 and 3. The time differs at every stop, so a pose
        // left over from an earlier one cannot pass for a new one.
        api.m_frame = 24.0 + 6.0 * step;
        // "A" moves 2 units a second.
        const float x = 2.0f * float(api.m_frame / 24.0);
        node.update(api);
        camera.update(api);
        // Being valid would not be enough: a handle into the scene just left could still resolve.
        // The objects have to belong to the scene of this step.
        ASSERT_TRUE(api.m_scene.owns(node.m_animation)) << "step " << step;
        ASSERT_TRUE(api.m_scene.owns(node.m_camera)) << "step " << step;
        EXPECT_NEAR(node.m_camera.resolve()->m_eye.x, x, 1e-4f) << "step " << step;
        ASSERT_TRUE(api.m_scene.owns(camera.m_animation)) << "camera node, step " << step;
        EXPECT_NEAR(camera.m_camera.resolve()->m_eye.x, x, 1e-4f) << "camera node, step " << step;
    }
    // Two nodes each had a camera in this scene during the second step. The count is back at the
    // three imported ones, so both were removed when the nodes went on to the first scene again.
    EXPECT_EQ(other.m_scene.m_cameras.m_count, 3u) << "the model's three cameras are all that is left there";
    other.unload();
}

// A full camera pool is logged once; no animation is made, and no further camera is tried for
// another source, even once there is room, until the node is released.
TEST_F(AnimationSourceAffectors, ACameraThatCannotBeMadeIsLoggedOnce)
{
    // The model comes before the filling, since its import needs three places in the camera pool.
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    TransformNode& transform = addTransform(1);
    std::vector<ObjectRef<Camera>> filler;
    // Makes cameras until the pool refuses and returns an invalid handle, which ends the loop. The
    // handles are kept so that one camera can be given back later.
    for (ObjectRef<Camera> handle; (handle = m_api.m_scene.createObject<Camera>()).isValid();)
        filler.push_back(handle);
    // Capturing starts once the pool is full, so the messages counted below come from the node's
    // updates and not from the filling.
    const LogCapture log;
    AnimationSourceAffector& node = addAffector(2, "Pan", MODEL_ASSET);
    node.m_nodeRef->addLink(1);
    node.update(m_api);
    node.update(m_api);
    // From here on there is room for one camera. The two source changes that follow each give the
    // node a reason to resolve afresh, yet its earlier failed attempt still stands and it makes
    // none.
    m_api.m_scene.destroyObject(filler.back());
    // The trailing space makes this a different name and with it a different key; the next change
    // brings back the name that does exist.
    node.m_animationSource.m_animationName = "Pan ";
    node.update(m_api);
    node.m_animationSource.m_animationName = "Pan";
    node.update(m_api);
    EXPECT_FALSE(node.m_camera.isValid());
    EXPECT_FALSE(node.m_animation.isValid());
    EXPECT_EQ(log.count("Unable to create new object for node `Animation source' (0x7: Out of memory)"), 1u);
    const auto components = componentsOn(transform);
    // The affector does not depend on the camera. It is attached all the same and carries camera
    // id 0.
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(static_cast<Component*>(components[0])->m_camera.m_id, 0u);
}

TEST_F(AnimationSourceAffectors, AnUnresolvedTransformIsRefusedOnce)
{
    LogCapture log;
    // Each of the three calls is refused with a null result, but just the first one writes to the
    // log, so a caller that repeats this every frame does not flood it.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(m_api.m_cloningSystem.addComponent<Component>(ObjectRef<Transform>()), nullptr);
    EXPECT_EQ(log.count("Cannot attach a component to a NULL entity"), 1u);
}

// The source is stored as the camera node stores its own: the name, and the asset id as
// unsigned text.
TEST_F(AnimationSourceAffectors, TheSourceSurvivesStoringAndReading)
{
    AnimationSourceAffector& chosen = addAffector(1, "Pan", MODEL_ASSET);
    chosen.m_animationTimeOffset = 1.25f;
    chosen.m_loopAnimationSource = false;
    // A second node left at its defaults, to cover how an empty name and NO_ASSET are stored.
    add<AnimationSourceAffector>(2);

    const std::string text = store(m_api);
    write("stored.sarnu", text);
    char storage[4096];
    Archive archive(storage, sizeof(storage));
    ASSERT_EQ(archive.createFromJSONFile("stored.sarnu"), ERROR_CODE_NONE);
    // The ids are compared as text. Node 2 shows why they are written unsigned: as a signed number
    // NO_ASSET would come out as -1 and not as 4294967295.
    const struct
    {
        const char* node;
        const char* name;
        const char* assetId;
    } stored[] = {{"1", "Pan", "3"}, {"2", "", "4294967295"}};
    for (const auto& c : stored)
    {
        const Archive::Value* data =
            TestSupport::FindPath(archive.m_root, {"Nodes", c.node, "m_nodeProperties", "m_animationSource", "m_data"});
        ASSERT_NE(data, nullptr) << c.node << "\n" << text;
        const Archive::Value* name = Runtime::Internal::FindMember(*data, "m_animationName");
        const Archive::Value* assetId = Runtime::Internal::FindMember(*data, "m_animationAssetId");
        ASSERT_TRUE(name && assetId) << c.node;
        EXPECT_STREQ(Runtime::Internal::GetText(*name), c.name) << c.node;
        EXPECT_STREQ(Runtime::Internal::GetText(*assetId), c.assetId) << c.node;
    }

    // The text is read into a separate runtime object, so nothing can be left over from the nodes
    // that wrote it.
    TestSupport::TestApi copy;
    ASSERT_EQ(load(copy, text), ERROR_CODE_NONE);
    const auto& read = *static_cast<AnimationSourceAffector*>(copy.findNode(1)->m_object);
    EXPECT_EQ(read.m_animationSource.m_animationName, "Pan");
    EXPECT_EQ(read.m_animationSource.m_animationAssetId, MODEL_ASSET);
    // 1.25 has an exact binary form and a short decimal one, so the value can be compared without
    // a tolerance.
    EXPECT_EQ(read.m_animationTimeOffset, 1.25f);
    EXPECT_FALSE(read.m_loopAnimationSource);
    EXPECT_EQ(static_cast<AnimationSourceAffector*>(copy.findNode(2)->m_object)->m_animationSource.m_animationAssetId,
              NO_ASSET);
    copy.unload();
}

namespace
{
    // The editor of one source value over the project's camera animations, drawn under a line of
    // text with the combo's rows found by moving the mouse down the open list.
    class AnimationSourceEditor : public AnimationSourceAffectors
    {
    protected:
        // The returned function draws one frame's worth of widgets and captures the fixture
        // itself, so it has to be used while the fixture exists. A test can change m_value between
        // frames and the editor picks it up the next time it is drawn.
        std::function<void()> editor()
        {
            return [this] {
                ImGui::TextUnformatted("row");
                ImGui::PushID("Source");
                // Assigned and not accumulated: m_changed speaks for the last frame drawn. A
                // change reported in an earlier frame is overwritten by the next one.
                m_changed = AnimationSourceAffector::EditAnimationSource(m_api, &m_value, nullptr);
                ImGui::PopID();
            };
        }

        static ImGuiWindow* popup() { return TestSupport::GuiContext::ComboPopup(); }

        void open() { m_gui.openCombo(editor()); }

        // The middle of each hoverable row of the open list from the top: the filter input, then
        // "<none>" and the entries.
        std::vector<ImVec2> rows() { return m_gui.comboRows(editor()); }

        TestSupport::GuiContext m_gui;
        // The source being edited. The editor gets its address, so picking an entry, or clearing a
        // value that is no longer listed, writes straight into it.
        AnimationSourceAffector::AffectorAnimationSource m_value;
        bool m_changed = false;
    };
}

// Only animations that drive a camera and come from a file of a project asset are listed, the
// last asset of that file giving the id. Picking an entry sets the value; picking it again, or
// "<none>" twice, changes nothing.
TEST_F(AnimationSourceEditor, ListsTheCameraAnimationsOfProjectAssets)
{
    // Four situations: "harbour" is filed as asset 3, "unfiled" has a camera animation but no
    // asset, "buoy" is asset 4 without a camera, and asset 5 names the harbour file once more.
    // Only that file qualifies, and its two assets share a single entry.
    const std::string path = importModel(m_api, "harbour.gltf", MODEL_ASSET);
    importModel(m_api, "unfiled.gltf", NO_ASSET);
    importModel(m_api, "buoy.gltf", MODEL_ASSET + 1, false);
    Asset& again = *m_api.m_project.emplaceAsset(MODEL_ASSET + 2).first;
    again.m_id = int(MODEL_ASSET + 2);
    again.m_filename = path;

    open();
    const std::vector<ImVec2> listed = rows();
    ASSERT_EQ(listed.size(), 3u) << "the filter, \"<none>\" and \"Pan\" of the filed model";
    m_gui.click(listed[2], editor());
    EXPECT_TRUE(m_changed);
    EXPECT_EQ(m_value.m_animationName, "Pan");
    // The picked id is 5 and not 3, since assets 3 and 5 name the same file and the last one
    // counts.
    EXPECT_EQ(m_value.m_animationAssetId, MODEL_ASSET + 2);

    open();
    // The positions measured at the first opening are used again; the list has not changed, so its
    // rows are where they were. The value already equals this entry, which is why the pick reports
    // nothing.
    m_gui.click(listed[2], editor());
    EXPECT_FALSE(m_changed) << "the current entry again";

    open();
    m_gui.click(listed[1], editor());
    EXPECT_TRUE(m_changed);
    EXPECT_EQ(m_value.m_animationName, "");
    EXPECT_EQ(m_value.m_animationAssetId, NO_ASSET);

    open();
    m_gui.click(listed[1], editor());
    EXPECT_FALSE(m_changed) << "\"<none>\" again";
}

// Shown, a value that names no listed animation is cleared, unless its asset's file is missing.
TEST_F(AnimationSourceEditor, AValueNoLongerListedIsClearedUnlessItsFileIsMissing)
{
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    importModel(m_api, "buoy.gltf", MODEL_ASSET + 2, false);
    Asset& missing = *m_api.m_project.emplaceAsset(MODEL_ASSET + 1).first;
    missing.m_id = int(MODEL_ASSET + 1);
    missing.m_filename = (m_folder / "later.gltf").string();
    missing.m_loadFlags = Asset::ASSET_FLAG_MISSING;
    // What decides is whether the asset is there to be asked. Asset 3 is present without a
    // "Sweep", and the animation of asset 5 moves no camera, so those values go. An id that no
    // asset has, 12 here, is left alone just like one whose file is missing.
    const struct
    {
        const char* name;
        const char* animation;
        uint assetId;
        bool kept;
    } cases[] = {
        {"listed", "Pan", MODEL_ASSET, true},
        {"gone from its asset", "Sweep", MODEL_ASSET, false},
        {"without camera", "Still", MODEL_ASSET + 2, false},
        {"of an unknown asset", "Pan", 12, true},
        {"of a missing file", "Sweep", MODEL_ASSET + 1, true},
    };
    for (const auto& c : cases)
    {
        m_value.m_animationName = c.animation;
        m_value.m_animationAssetId = c.assetId;
        m_changed = false;
        // The list is never opened in this test: drawing the closed editor is enough to clear a
        // value.
        m_gui.idle(editor());
        if (c.kept)
        {
            EXPECT_EQ(m_value.m_animationName, c.animation) << c.name;
            EXPECT_EQ(m_value.m_animationAssetId, c.assetId) << c.name;
        }
        else
        {
            EXPECT_EQ(m_value.m_animationName, "") << c.name;
            EXPECT_EQ(m_value.m_animationAssetId, NO_ASSET) << c.name;
            // Clearing counts as a change, so the editor reports it although nobody picked
            // anything.
            EXPECT_TRUE(m_changed) << c.name;
        }
    }
}

// The filter keeps the entries whose names pass it, and stays for the next time until cleared.
TEST_F(AnimationSourceEditor, TheFilterHidesEntriesUntilCleared)
{
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    importModel(m_api, "sweep.gltf", MODEL_ASSET + 1, true, "Sweep");
    open();
    const std::vector<ImVec2> listed = rows();
    ASSERT_EQ(listed.size(), 4u) << "the filter, \"<none>\", \"Pan\" and \"Sweep\"";
    // A click into the filter field gives it the keyboard focus; the character queued next is then
    // taken in by the frames that follow.
    m_gui.click(listed[0], editor());
    ImGui::GetIO().AddInputCharacter('w');
    m_gui.idle(editor());
    const std::vector<ImVec2> filtered = rows();
    ASSERT_EQ(filtered.size(), 3u) << "\"Pan\" is hidden";
    // Row 2 was "Pan" before the filtering and is "Sweep" now, so the rows have to be measured
    // again after typing.
    m_gui.click(filtered[2], editor());
    EXPECT_TRUE(m_changed);
    EXPECT_EQ(m_value.m_animationName, "Sweep");
    EXPECT_EQ(m_value.m_animationAssetId, MODEL_ASSET + 1);

    open();
    EXPECT_EQ(rows().size(), 3u) << "the filter stays";
    ImGuiWindow* window = popup();
    bool cleared = false;
    // The button's place is found by trial: the mouse moves along the filter's row from the right
    // edge of the popup in steps of 4 pixels, with one frame drawn at each stop, until the hovered
    // item is the one with the button's id. Reaching the left edge without a hit fails the
    // assertion below.
    for (float x = window->Pos.x + window->Size.x - 2.0f; x > window->Pos.x && !cleared; x -= 4.0f)
    {
        m_gui.frame(ImVec2(x, listed[0].y), false, editor());
        // The hovered id is valid for the frame just drawn, so it is compared straight after that
        // frame and before the mouse moves again.
        if (GImGui->HoveredId != window->GetID("Clear"))
            continue;
        m_gui.click(ImVec2(x, listed[0].y), editor());
        cleared = true;
    }
    ASSERT_TRUE(cleared) << "\"Clear\" stands right of the filter";
    EXPECT_EQ(rows().size(), 4u);
}

namespace
{
    // Affector nodes of the six kinds beside transform nodes in one layer.
    class CloningAffectorNodes : public TestSupport::NodeFamilyTest
    {
    protected:
        TransformNode& addTransform(uint id)
        {
            TransformNode& node = add<TransformNode>(id);
            // Makes the Transform, without which the affector nodes of these tests would have
            // nothing to attach to.
            node.update(m_api);
            EXPECT_TRUE(node.m_object.isValid());
            return node;
        }

        // The one live affector of type T that the node keeps on the transform node's Transform.
        template <typename T>
        T* componentOn(const SceneComponentNodeBase& node, const SceneEntityNodeBase& entity) const
        {
            // Looks in the node's own map, keyed by the Transform's id, and so finds just what
            // this node attached, even when several nodes share the Transform. The result is null
            // when there is no Transform, no entry for it, or when the entry's component has
            // already been given up.
            const Transform* object = entity.m_object.resolve();
            const auto found = object ? node.m_components.m_components.find(entity.m_object.m_id)
                                      : node.m_components.m_components.end();
            if (found == node.m_components.m_components.end())
                return nullptr;
            auto* component = static_cast<Cloning::ClonerComponentBase*>(found->second.m_component);
            // Compares the concrete class before the cast to T below; the base pointer alone would
            // not reveal a node that attached the wrong kind.
            EXPECT_EQ(component->m_typeRecord, &TypeRecordOf<T>());
            return component->m_entity.isValid() ? static_cast<T*>(component) : nullptr;
        }

        uint liveComponentsOn(const SceneEntityNodeBase& entity) const
        {
            // Counts across all nodes, from the cloning system's list, where componentOn() asks a
            // single node. The Transform must exist when this is called. No list counts as 0, and
            // components with an invalid entity add nothing.
            const ComponentList* list = m_api.m_cloningSystem.m_componentLists.find(entity.m_object.resolve()->m_id);
            uint count = 0;
            for (uint i = 0; list && i < list->m_count; ++i)
                count += static_cast<Cloning::ClonerComponentBase*>(list->m_entries[i].m_component)->m_entity.isValid();
            return count;
        }
    };

    // One expected property. A null group is a real expectation, that of standing outside any
    // group, whereas a null help text means that neither group nor help is compared.
    struct PropertyRow
    {
        const char* key;
        const char* group;
        const char* help;
    };

    std::vector<PropertyRow> WithBase(std::vector<PropertyRow> own)
    {
        // The three rows that the affector nodes have in common go in front, so the first property
        // of a derived type is expected at position 3.
        std::vector<PropertyRow> rows = {
            {"m_translate", "Transform properties", "The amount of translation for this affector."},
            {"m_rotate", "Transform properties", "The amount of rotation (in degrees) to be applied."},
            {"m_scale", "Transform properties", "The amount of scaling for this affector."},
        };
        rows.insert(rows.end(), own.begin(), own.end());
        return rows;
    }
}

// Every type registers the base's three properties and then its own, in order, with their
// groups and help; the enumerations carry their own type records.
TEST_F(CloningAffectorNodes, PropertiesAreTheStoredKeysInOrder)
{
    const struct
    {
        NodeBase* node;
        std::vector<PropertyRow> rows;
    } cases[] = {
        {&add<CloneAffector>(1),
         WithBase({{"m_cloningPattern", nullptr, "The cloning pattern to be used."},
                   {"m_cloneCount", nullptr, "The number of clones to be generated."},
                   {"m_gridType", "Grid cloner", "The global shape if cloning on a grid."},
                   {"m_gridCount", "Grid cloner", "The number of clones on the grid."},
                   {"m_gridSize", "Grid cloner", "The size of the cloning grid."},
                   {"m_cloningPlane", "Radial cloner", "The plane orientation if cloning radially."},
                   {"m_radius", "Radial cloner", "The radius to be used for radial cloning."}})},
        {&add<CodeAffector>(2),
         WithBase({{"m_script", nullptr, "The script to be used for this node."},
                   {"m_source", "", nullptr},
                   {"m_readSource", "", nullptr},
                   {"m_bindings", "", nullptr}})},
        {&add<SplineNodeAffector>(3),
         WithBase({{"m_loopAround", nullptr, "Whether to loop around if falling out of the spline."},
                   {"m_affectOrientation", nullptr, "Whether to affect the orientation based on the spline velocity."},
                   {"m_spline", nullptr, "The spline to be used."},
                   {"m_offset", nullptr, "The offset to be applied along the spline."},
                   {"m_cloneToSpline", "Spline cloner", "Toggles whether to clone onto the spline primitive."},
                   {"m_cloneCount", "Spline cloner", "The number of clones to generate on the spline."},
                   {"m_cloneExtents", "Spline cloner", "The extents of the spline to be covered by the clones."}})},
        {&add<ViewLookAtAffector>(4), WithBase({{"m_meshes", nullptr, "The meshes to be looked at."}})},
        {&add<TransformNodeAffector>(5), WithBase({})},
        {&add<RandomizeAffector>(6),
         WithBase({{"m_seed", nullptr, "The seed to be used for random number generation."},
                   {"m_positionVariance", "Randomization properties",
                    "The amount of variance to be used to randomize the position."},
                   {"m_orientationVariance", "Randomization properties",
                    "The amount of variance to be used to randomize the orientation."},
                   {"m_sizeVariance", "Randomization properties",
                    "The amount of variance to be used to randomize the size."},
                   {"m_positionQuantize", "Quantization properties",
                    "The amount of quantization to be used after randomizing the position."},
                   {"m_orientationQuantize", "Quantization properties",
                    "The amount of quantization to be used after randomizing the orientation."},
                   {"m_sizeQuantize", "Quantization properties",
                    "The amount of quantization to be used after randomizing the size."}})},
    };
    for (const auto& c : cases)
    {
        const char* name = c.node->m_displayName;
        ASSERT_EQ(c.node->m_nodeProperties.size(), c.rows.size()) << name;
        // The position in the table is the expected order. For the clone node that puts
        // m_translate at 0, m_cloningPattern at 3 and m_radius at 9.
        for (uint i = 0; i < c.rows.size(); ++i)
        {
            const NodeProperty* property = c.node->findProperty(c.rows[i].key);
            ASSERT_NE(property, nullptr) << name << ": " << c.rows[i].key;
            EXPECT_EQ(property->m_order, i) << name << ": " << c.rows[i].key;
            // The code-node properties bring their own group and help.
            if (!c.rows[i].help)
                continue;
            EXPECT_STREQ(property->m_group, c.rows[i].group) << name << ": " << c.rows[i].key;
            EXPECT_STREQ(property->m_help, c.rows[i].help) << name << ": " << c.rows[i].key;
        }
    }
    NodeBase& clone = *cases[0].node;
    EXPECT_EQ(clone.findProperty("m_cloningPattern")->m_type, &TypeRecordOf<Cloning::CloneAffector::CloningPattern>());
    EXPECT_EQ(clone.findProperty("m_gridType")->m_type, &TypeRecordOf<Cloning::CloneAffector::GridType>());
    EXPECT_EQ(clone.findProperty("m_cloningPlane")->m_type, &TypeRecordOf<Cloning::CloneAffector::CloningPlane>());
    EXPECT_NE(clone.findProperty("m_cloningPattern")->m_customEdit, nullptr);
    // The name is checked as text because it carries the full scope, which distinguishes the
    // enumeration from one of the same short name elsewhere.
    EXPECT_STREQ(TypeRecordOf<Cloning::CloneAffector::CloningPlane>().m_name, "Cloning::CloneAffector::CloningPlane");
    EXPECT_EQ(std::string(cases[1].node->m_codeDescription).rfind("The script for a code affector is executed", 0),
              0u);
}

// Linked to one transform node, each type keeps one affector of its class there, with the
// defaults of its class, the node's order key and the identity matrix.
TEST_F(CloningAffectorNodes, DefaultNodesGiveDefaultAffectors)
{
    TransformNode& transform = addTransform(1);
    CloneAffector& clone = add<CloneAffector>(2);
    SplineNodeAffector& spline = add<SplineNodeAffector>(3);
    RandomizeAffector& randomize = add<RandomizeAffector>(4);
    ViewLookAtAffector& lookAt = add<ViewLookAtAffector>(5);
    TransformNodeAffector& plain = add<TransformNodeAffector>(6);
    CodeAffector& code = add<CodeAffector>(7);
    // All six go onto the same Transform, so the count of six below also shows that different
    // kinds live side by side and do not replace one another.
    for (SceneComponentNodeBase* node : std::initializer_list<SceneComponentNodeBase*>{&clone, &spline, &randomize,
                                                                                       &lookAt, &plain, &code})
    {
        node->m_nodeRef->addLink(1);
        node->m_priority = 4.0f;
        node->update(m_api);
    }
    EXPECT_EQ(liveComponentsOn(transform), 6u);

    // The values below are the node's defaults after their trip through the update, so a default
    // changed in the node or a field not passed on would both be noticed here.
    const auto* grid = componentOn<Cloning::CloneAffector>(clone, transform);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->m_cloningPattern, Cloning::CloneAffector::CLONING_PATTERN_GRID);
    EXPECT_EQ(grid->m_cloneCount, 6u);
    EXPECT_EQ(grid->m_gridType, Cloning::CloneAffector::GRID_TYPE_BOX);
    EXPECT_EQ(grid->m_gridCount, glm::uvec3(3u));
    EXPECT_EQ(grid->m_gridSize, glm::vec3(10.0f));
    EXPECT_EQ(grid->m_cloningPlane, Cloning::CloneAffector::CLONING_PLANE_XY);
    EXPECT_EQ(grid->m_radius, 2.0f);
    EXPECT_EQ(grid->m_matrix, glm::mat4(1.0f));
    EXPECT_EQ(grid->m_priority, 4.0f);

    const auto* along = componentOn<Cloning::SplineAffector>(spline, transform);
    ASSERT_NE(along, nullptr);
    EXPECT_TRUE(along->m_loopAround && along->m_affectOrientation && !along->m_cloneToSpline);
    EXPECT_EQ(along->m_cloneCount, 5u);
    EXPECT_EQ(along->m_cloneExtents, 0.5f);
    EXPECT_EQ(along->m_offset, 0.0f);

    const auto* varied = componentOn<Cloning::RandomizeAffector>(randomize, transform);
    ASSERT_NE(varied, nullptr);
    EXPECT_EQ(varied->m_seed, 0u);
    EXPECT_EQ(varied->m_positionVariance, glm::vec3(1.0f));
    EXPECT_EQ(varied->m_sizeQuantize, glm::vec3(0.0f));

    ASSERT_NE(componentOn<Cloning::LookAtAffector>(lookAt, transform), nullptr);
    EXPECT_TRUE(componentOn<Cloning::LookAtAffector>(lookAt, transform)->m_targets.empty());
    ASSERT_NE(componentOn<Cloning::TransformAffector>(plain, transform), nullptr);

    // The code affector's script is the node's default source, without its carriage returns.
    const auto* scripted = componentOn<Cloning::CodeAffector>(code, transform);
    ASSERT_NE(scripted, nullptr);
    ASSERT_NE(scripted->m_script.m_source, nullptr);
    // Two checks belong together: no carriage return may be left, and the blank line inside the
    // expected excerpt must still be there, so line feeds have to survive the removal.
    const std::string source = scripted->m_script.m_source;
    EXPECT_EQ(source.find('\r'), std::string::npos);
    EXPECT_NE(source.find("var rnd = mulberry32(seed * CNT + ID);\n\nvar V"), std::string::npos) << source;
}

// Float counts reach the affectors as max(x, 0) truncated; a NaN gives 0, and a count past the
// 32-bit range the largest count instead of an undefined conversion.
TEST_F(CloningAffectorNodes, CountsAreTruncated)
{
    TransformNode& transform = addTransform(1);
    CloneAffector& clone = add<CloneAffector>(2);
    SplineNodeAffector& spline = add<SplineNodeAffector>(3);
    clone.m_nodeRef->addLink(1);
    spline.m_nodeRef->addLink(1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const uint max = std::numeric_limits<uint>::max();
    // Floats just below 2^32 lie 256 apart, so 4294967040 = 2^32 - 256 is the largest one that
    // still fits and passes unchanged. 1e10 does not fit and becomes 4294967295. Fractions are
    // cut, not rounded: 7.99 gives 7. The three grid axes are treated separately, so (3.7, -2, 1)
    // becomes (3, 0, 1).
    const struct
    {
        float count;
        glm::vec3 grid;
        uint expectedCount;
        glm::uvec3 expectedGrid;
    } cases[] = {
        {2.9f, {3.7f, -2.0f, 1.0f}, 2, {3, 0, 1}},
        {-1.0f, {0.5f, 1.0f, 2.0f}, 0, {0, 1, 2}},
        {nan, {nan, 7.99f, -0.0f}, 0, {0, 7, 0}},
        {1e10f, {1e10f, 4294967040.0f, 65536.5f}, max, {max, 4294967040u, 65536}},
    };
    for (const auto& c : cases)
    {
        clone.m_cloneCount = c.count;
        clone.m_gridCount = c.grid;
        // The spline node takes the same count, to show that both kinds of node convert by the
        // same rule.
        spline.m_cloneCount = c.count;
        clone.update(m_api);
        spline.update(m_api);
        const auto* grid = componentOn<Cloning::CloneAffector>(clone, transform);
        const auto* along = componentOn<Cloning::SplineAffector>(spline, transform);
        ASSERT_TRUE(grid && along);
        EXPECT_EQ(grid->m_cloneCount, c.expectedCount) << c.count;
        EXPECT_EQ(grid->m_gridCount, c.expectedGrid) << c.count;
        EXPECT_EQ(along->m_cloneCount, c.expectedCount) << c.count;
    }
}

// The seed is truncated toward zero as a signed value.
TEST_F(CloningAffectorNodes, SeedsAreTruncated)
{
    TransformNode& transform = addTransform(1);
    RandomizeAffector& node = add<RandomizeAffector>(2);
    node.m_nodeRef->addLink(1);
    // Cutting goes toward zero on both sides: 3.9 gives 3 and -3.9 gives -3, not -4. Values past
    // the signed range stop at its ends, so 3e9 becomes 2147483647, and a NaN gives 0.
    const struct
    {
        float seed;
        int expected;
    } cases[] = {
        {3.9f, 3},
        {-0.5f, 0},
        {-3.9f, -3},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {3e9f, std::numeric_limits<int>::max()},
        {-3e9f, std::numeric_limits<int>::min()},
    };
    for (const auto& c : cases)
    {
        node.m_seed = c.seed;
        node.m_positionQuantize = glm::vec3(c.seed);
        node.update(m_api);
        const auto* component = componentOn<Cloning::RandomizeAffector>(node, transform);
        ASSERT_NE(component, nullptr);
        // The component's seed is unsigned and is viewed as signed here: -3 is held as 4294967293
        // and converts back to -3.
        EXPECT_EQ(int(component->m_seed), c.expected) << c.seed;
    }
    // Eighteen different numbers, so that two fields or two axes exchanged on the way to the
    // component cannot cancel out.
    node.m_positionVariance = {1, 2, 3};
    node.m_positionQuantize = {4, 5, 6};
    node.m_orientationVariance = {7, 8, 9};
    node.m_orientationQuantize = {10, 11, 12};
    node.m_sizeVariance = {13, 14, 15};
    node.m_sizeQuantize = {16, 17, 18};
    node.update(m_api);
    const auto& component = *componentOn<Cloning::RandomizeAffector>(node, transform);
    EXPECT_EQ(component.m_positionVariance, glm::vec3(1, 2, 3));
    EXPECT_EQ(component.m_positionQuantize, glm::vec3(4, 5, 6));
    EXPECT_EQ(component.m_orientationVariance, glm::vec3(7, 8, 9));
    EXPECT_EQ(component.m_orientationQuantize, glm::vec3(10, 11, 12));
    EXPECT_EQ(component.m_sizeVariance, glm::vec3(13, 14, 15));
    EXPECT_EQ(component.m_sizeQuantize, glm::vec3(16, 17, 18));
}

// Two geometry nodes with 2 and 3 instances give every affector the same five handles in link
// order; a gone instance stays as a handle of id 0; a linked node of another system adds none.
TEST_F(CloningAffectorNodes, LookAtTargetsFollowTheLinkedMeshesInOrder)
{
    TransformNode& first = addTransform(1);
    TransformNode& second = addTransform(2);
    EmptyGeometryNode& two = add<EmptyGeometryNode>(3);
    EmptyGeometryNode& three = add<EmptyGeometryNode>(4);
    std::vector<ObjectRef<Instance>> made;
    for (int i = 0; i < 5; ++i)
        made.push_back(m_api.m_scene.createObject<Instance>());
    // The instances are handed out against the order in which they were made, node 3 getting the
    // last two. A target list in order of creation would therefore differ from one in order of
    // links.
    two.m_instanceObjects = {made[3], made[4]};
    three.m_instanceObjects = {made[0], made[1], made[2]};
    m_api.m_scene.destroyObject(made[1]);

    ViewLookAtAffector& node = add<ViewLookAtAffector>(5);
    node.m_nodeRef->addLink(1);
    node.m_nodeRef->addLink(2);
    // Node 4 comes first and gives instances 0, 1 and 2; the transform node 1 gives none; node 3
    // gives instances 3 and 4; and id 9 leads nowhere. The destroyed instance keeps its place as
    // 0, so the targets after it do not move up.
    for (uint id : {4u, 1u, 3u, 9u})
        node.m_meshes.addLink(id);
    node.update(m_api);

    const std::vector<uint> expected = {made[0].m_id, 0u, made[2].m_id, made[3].m_id, made[4].m_id};
    for (const TransformNode* transform : {&first, &second})
    {
        const auto* component = componentOn<Cloning::LookAtAffector>(node, *transform);
        ASSERT_NE(component, nullptr);
        std::vector<uint> ids;
        for (const ObjectRef<Instance>& target : component->m_targets)
            ids.push_back(target.m_id);
        EXPECT_EQ(ids, expected);
    }

    // Rebuilt every update.
    node.m_meshes.clear();
    node.m_meshes.addLink(3);
    node.update(m_api);
    // Two targets and not seven: the list is replaced by each update, not extended.
    EXPECT_EQ(componentOn<Cloning::LookAtAffector>(node, first)->m_targets.size(), 2u);
    // The instance lists were filled by hand and not by the nodes' own updates, so they are
    // emptied by hand as well before the fixture is taken down.
    two.m_instanceObjects.clear();
    three.m_instanceObjects.clear();
}

// The affectors get the curve of the linked spline node; an empty link, or one to another kind
// of node, gives the empty curve, and so does a spline node without its curve.
TEST_F(CloningAffectorNodes, TheCurveComesFromTheLinkedSplineNode)
{
    TransformNode& transform = addTransform(1);
    SplineNode& spline = add<SplineNode>(2);
    spline.update(m_api);
    ASSERT_TRUE(spline.m_object.isValid());
    SplineNodeAffector& node = add<SplineNodeAffector>(3);
    node.m_nodeRef->addLink(1);
    // The empty curve is id 0 together with a null pool, and both are compared, since a handle
    // that kept its pool would not be the empty one. The id of the real curve is read once, before
    // the loop, while the spline node has it.
    const struct
    {
        const char* name;
        uint link;
        bool splineEnabled;
        uint expectedId;
        bool expectedPool;
    } cases[] = {
        {"no link", NodeRefBase::NO_ID, true, 0, false},
        {"a transform node", 1, true, 0, false},
        {"a spline node", 2, true, spline.m_object.m_id, true},
        {"a disabled spline node, which has no curve", 2, false, 0, false},
        {"a missing node", 9, true, 0, false},
    };
    for (const auto& c : cases)
    {
        node.m_spline.clear();
        if (c.link != NodeRefBase::NO_ID)
            node.m_spline.addLink(c.link);
        spline.m_isEnabled = c.splineEnabled;
        // The spline node goes before the affector node, so that its curve is made or removed for
        // this case by the time the link is followed.
        spline.update(m_api);
        node.update(m_api);
        const auto* component = componentOn<Cloning::SplineAffector>(node, transform);
        ASSERT_NE(component, nullptr) << c.name;
        EXPECT_EQ(component->m_spline.m_id, c.expectedId) << c.name;
        EXPECT_EQ(component->m_spline.m_pool != nullptr, c.expectedPool) << c.name;
    }
}

// Two nodes on one transform keep one affector each, with their own order keys; one node on two
// transforms writes the same values into both. Disabled, a node gives its affectors up; enabled
// again, new ones get its values in the same update.
TEST_F(CloningAffectorNodes, AffectorsFollowLinksAndTheEnabledFlag)
{
    TransformNode& first = addTransform(1);
    TransformNode& second = addTransform(2);
    CloneAffector& grid = add<CloneAffector>(3);
    CloneAffector& radial = add<CloneAffector>(4);
    grid.m_nodeRef->addLink(1);
    grid.m_nodeRef->addLink(2);
    radial.m_nodeRef->addLink(1);
    // The order keys differ per node and not per Transform: the first Transform ends up with
    // affectors of keys 2 and 1, the second with key 2 alone.
    grid.m_priority = 2.0f;
    radial.m_priority = 1.0f;
    radial.m_cloningPattern = Cloning::CloneAffector::CLONING_PATTERN_RADIAL;
    grid.m_translate = {0.0f, 1.0f, 0.0f};
    grid.m_cloneCount = 9.0f;
    grid.update(m_api);
    radial.update(m_api);
    // Two nodes are linked to the first Transform and one to the second, so three live affectors
    // come from two nodes.
    EXPECT_EQ(liveComponentsOn(first), 2u);
    EXPECT_EQ(liveComponentsOn(second), 1u);
    const glm::mat4 lifted = RecomposeMatrixFromComponents(grid.m_translate, grid.m_rotate, grid.m_scale);
    for (const TransformNode* transform : {&first, &second})
    {
        const auto* component = componentOn<Cloning::CloneAffector>(grid, *transform);
        ASSERT_NE(component, nullptr);
        EXPECT_EQ(component->m_cloneCount, 9u);
        EXPECT_EQ(component->m_matrix, lifted);
        EXPECT_EQ(component->m_priority, 2.0f);
    }
    EXPECT_EQ(componentOn<Cloning::CloneAffector>(radial, first)->m_priority, 1.0f);
    EXPECT_EQ(componentOn<Cloning::CloneAffector>(radial, first)->m_cloningPattern,
              Cloning::CloneAffector::CLONING_PATTERN_RADIAL);

    grid.m_isEnabled = false;
    grid.update(m_api);
    EXPECT_TRUE(grid.m_components.m_components.empty());
    // What remains is the radial node's affector: switching one node off takes its affectors from
    // both Transforms and leaves those of other nodes in place.
    EXPECT_EQ(liveComponentsOn(first), 1u);
    EXPECT_EQ(liveComponentsOn(second), 0u);

    grid.m_isEnabled = true;
    // A new value set while the node has no affectors; it has to arrive in the ones made by the
    // next update, cut from 4.5 to 4.
    grid.m_cloneCount = 4.5f;
    grid.update(m_api);
    ASSERT_NE(componentOn<Cloning::CloneAffector>(grid, second), nullptr);
    EXPECT_EQ(componentOn<Cloning::CloneAffector>(grid, second)->m_cloneCount, 4u);
}

// A stored value past the labels is shown as the fallback and stored so; a negative one is kept;
// picking an entry stores it.
TEST(CloneAffectorEditors, OutOfListValuesAndPicks)
{
    // The editors take the value as an untyped pointer and treat it as an int here. The pattern
    // has four labels, so 3 is the last valid value and 4 the first one past them; the grid type
    // has two labels and the plane three. A fallback of 1 is Grid, and 0 is Box or XY.
    const struct
    {
        const char* name;
        bool (*edit)(APIBase&, void*, void*);
        int stored;
        int expected;
    } cases[] = {
        {"pattern 7 shows Grid", &CloneAffector::EditCloningPattern, 7, 1},
        {"pattern 4 shows Grid", &CloneAffector::EditCloningPattern, 4, 1},
        {"pattern 3 is kept", &CloneAffector::EditCloningPattern, 3, 3},
        {"a negative pattern is kept", &CloneAffector::EditCloningPattern, -1, -1},
        {"grid type 2 shows Box", &CloneAffector::EditGridType, 2, 0},
        {"grid type 1 is kept", &CloneAffector::EditGridType, 1, 1},
        {"plane 3 shows XY", &CloneAffector::EditCloningPlane, 3, 0},
        {"plane 2 is kept", &CloneAffector::EditCloningPlane, 2, 2},
    };
    TestSupport::GuiContext gui;
    TestSupport::TestApi api;
    for (const auto& c : cases)
    {
        int value = c.stored;
        // Starts as true, so the false expected below can only have come from the editor's own
        // return value.
        bool changed = true;
        gui.idle([&] {
            ImGui::PushID(c.name);
            changed = c.edit(api, &value, nullptr);
            ImGui::PopID();
        });
        EXPECT_EQ(value, c.expected) << c.name;
        // Replacing a value that has no label is not reported as a change, although the stored
        // value is now a different one.
        EXPECT_FALSE(changed) << c.name;
    }

    // Begins without a label, so the first frame already turns it into 1; the pick below then has
    // to move it on to 2.
    int pattern = 7;
    bool changed = false;
    const auto editor = [&] {
        ImGui::TextUnformatted("row");
        ImGui::PushID("Pattern");
        // Accumulated, because the editor is drawn in several frames around a click and a change
        // reported in one of them must not be lost to the next.
        changed |= CloneAffector::EditCloningPattern(api, &pattern, nullptr);
        ImGui::PopID();
    };
    gui.openCombo(editor);
    const std::vector<ImVec2> rows = gui.comboRows(editor);
    ASSERT_EQ(rows.size(), 4u) << "None, Grid, Radial, Iterative";
    // This list has no filter row, so row numbers and stored values coincide: row 2 is the third
    // entry, Radial, with value 2.
    gui.click(rows[2], editor);
    EXPECT_TRUE(changed);
    EXPECT_EQ(pattern, 2) << "Radial";
}
