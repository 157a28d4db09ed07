#include "../ContainerTestSupport.h"
#include "../GltfTestSupport.h"
#include "../GuiTestSupport.h"
#include "ProjectTestSupport.h"

#include "MatrixComposition.h"
#include "Runtime/CloningAffectorNodes.h"
#include "Runtime/Internal/ArchiveText.h"
#include "Runtime/NodeFactory.h"
#include "Runtime/SceneNodes.h"
#include "Runtime/ShadingNodes.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

using namespace Runtime;
using TestSupport::GltfDocument;
using TestSupport::LogCapture;
using Component = Cloning::AnimationSourceAffector;

namespace
{
    constexpr uint MODEL_ASSET = 3;
    constexpr uint NO_ASSET = 0xffffffffu;

    // Cameras "B", "A" and one without a name, in that order, each on a node of its own, with
    // the animation "Pan" (or another name) that moves them along x from 0 at 0 s to 2, 4 and 8 at 2 s, so the x
    // of a follower tells which camera it follows. Without cameras: the node "Buoy" and the
    // animation "Still" that lifts it.
    std::string BuildModel(bool cameras, const char* panName = "Pan")
    {
        GltfDocument document;
        const char* const names[] = {"B", "A", nullptr};
        for (int i = 0; i < 3 && cameras; ++i)
        {
            nlohmann::json camera = {
                {"type", "perspective"},
                {"perspective", {{"aspectRatio", 1.5}, {"yfov", 0.8}, {"znear", 0.1}, {"zfar", 100.0}}}};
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
        const int input = document.addFloats({0.0f, 2.0f}, "SCALAR", 1);
        const auto animation = [&](const char* name, std::vector<std::pair<int, glm::vec3>> moves) {
            nlohmann::json samplers = nlohmann::json::array();
            nlohmann::json channels = nlohmann::json::array();
            for (const auto& [node, end] : moves)
            {
                const int output = document.addFloats({0.0f, 0.0f, 0.0f, end.x, end.y, end.z}, "VEC3", 3);
                const nlohmann::json target = {{"node", node}, {"path", "translation"}};
                channels.push_back({{"sampler", samplers.size()}, {"target", target}});
                samplers.push_back({{"input", input}, {"output", output}, {"interpolation", "LINEAR"}});
            }
            document.append("animations", {{"name", name}, {"samplers", samplers}, {"channels", channels}});
        };
        if (cameras)
            animation(panName, {{0, {2, 0, 0}}, {1, {4, 0, 0}}, {2, {8, 0, 0}}});
        else
            animation("Still", {{0, {0, 1, 0}}});
        return document.text();
    }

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
            node.update(m_api);
            EXPECT_TRUE(node.m_object.isValid());
            return node;
        }

        AnimationSourceAffector& addAffector(uint id, const char* animation, uint assetId)
        {
            AnimationSourceAffector& node = add<AnimationSourceAffector>(id);
            node.m_animationSource.m_animationName = animation;
            node.m_animationSource.m_animationAssetId = assetId;
            return node;
        }

        // The affectors on the node's Transform that the cloning system still holds live.
        std::vector<Cloning::ClonerComponentBase*> componentsOn(const SceneEntityNodeBase& node) const
        {
            std::vector<Cloning::ClonerComponentBase*> found;
            const Transform* object = node.m_object.resolve();
            const ComponentList* list = object ? m_api.m_cloningSystem.m_componentLists.find(object->m_id) : nullptr;
            for (uint i = 0; list && i < list->m_count; ++i)
            {
                auto* component = static_cast<Cloning::ClonerComponentBase*>(list->m_entries[i].m_component);
                if (component->m_entity.isValid())
                    found.push_back(component);
            }
            return found;
        }

        TestSupport::TestApi m_api;
    };
}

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
    ASSERT_EQ(node.m_nodeProperties.size(), std::size(expected));
    for (uint i = 0; i < std::size(expected); ++i)
    {
        const NodeProperty* property = node.findProperty(expected[i].key);
        ASSERT_NE(property, nullptr) << expected[i].key;
        EXPECT_EQ(property->m_order, i) << expected[i].key;
        EXPECT_STREQ(property->m_group, expected[i].group) << expected[i].key;
        EXPECT_STREQ(property->m_help, expected[i].help) << expected[i].key;
    }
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
    for (uint id : {1u, 2u, 3u, 9u})
        node.m_nodeRef->addLink(id);
    node.m_priority = 2.5f;
    node.m_translate = {1.0f, 2.0f, 3.0f};
    node.m_rotate = {0.0f, 90.0f, 0.0f};
    node.m_scale = {2.0f, 2.0f, 2.0f};
    node.m_affectOrientation = false;
    const uint cameras = m_api.m_scene.m_cameras.m_count;
    node.update(m_api);

    EXPECT_FALSE(node.m_camera.isValid());
    EXPECT_FALSE(node.m_animation.isValid());
    EXPECT_EQ(m_api.m_scene.m_cameras.m_count, cameras) << "an empty source makes no camera";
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
    m_api.m_frame = 24.0;
    node.update(m_api);
    EXPECT_TRUE(componentsOn(transform).empty());
    EXPECT_TRUE(node.m_components.m_components.empty());
    ASSERT_TRUE(node.m_animation.isValid());
    EXPECT_NEAR(node.m_camera.resolve()->m_eye.x, 2.0f, 1e-4f) << "the camera still moves";
    ASSERT_EQ(m_api.m_cloningSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(m_api.m_cloningSystem.m_componentLists.find(transform.m_object.resolve()->m_id), nullptr)
        << "the system deleted the released affector and the empty list";

    node.m_isEnabled = true;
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
    const uint cameras = m_api.m_scene.m_cameras.m_count;
    const struct
    {
        double frame;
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
    EXPECT_EQ(m_api.m_scene.m_cameras.m_count, cameras + 1);
    EXPECT_EQ(node.m_camera.resolve()->m_flags & Camera::CAMERA_FLAG_UNCLAIMED, uint(Camera::CAMERA_FLAG_UNCLAIMED));
    EXPECT_EQ(node.m_objectFlags, uint(AnimationSourceAffector::CAMERA_ATTEMPTED));
    const auto components = componentsOn(transform);
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(static_cast<Component*>(components[0])->m_camera.m_id, node.m_camera.m_id);
    EXPECT_TRUE(static_cast<Component*>(components[0])->m_affectOrientation);

    // A destroyed camera reaches the affectors as id 0.
    m_api.m_scene.destroyObject(node.m_camera);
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
    const ObjectRef<Animation> first = node.m_animation;
    ASSERT_TRUE(first.isValid());
    const uint animations = m_api.m_scene.m_animations.m_count;
    node.update(m_api);
    EXPECT_EQ(node.m_animation.m_id, first.m_id) << "an unchanged source keeps its animation";

    node.m_animationSource.m_animationAssetId = MODEL_ASSET + 1;
    node.update(m_api);
    EXPECT_FALSE(first.isValid()) << "the asset id alone changed";
    ASSERT_TRUE(node.m_animation.isValid());
    EXPECT_EQ(m_api.m_scene.m_animations.m_count, animations);
    EXPECT_EQ(node.m_sourceHash, CompositingEntityNodeBase::ComputeSourceKey(node.m_animationSource));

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
        EXPECT_EQ(node.m_sourceHash, CompositingEntityNodeBase::ComputeSourceKey(node.m_animationSource)) << c.name;
        EXPECT_TRUE(node.m_camera.isValid()) << c.name;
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
    asset.m_loadFlags = Asset::ASSET_FLAG_MISSING;
    AnimationSourceAffector& node = addAffector(1, "Pan", MODEL_ASSET);
    for (int frame = 0; frame < 3; ++frame)
    {
        node.update(m_api);
        EXPECT_FALSE(node.m_animation.isValid());
        EXPECT_EQ(node.m_sourceHash, 0u);
        EXPECT_TRUE(node.m_camera.isValid());
    }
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
    CompositingEntityNodeBase& camera = add<CameraNode>(2);
    camera.m_animationSource.m_animationName = "Pan";
    camera.m_animationSource.m_animationAssetId = MODEL_ASSET;

    TestSupport::TestApi* const apis[] = {&m_api, &other, &m_api};
    for (uint step = 0; step < 3; ++step)
    {
        TestSupport::TestApi& api = *apis[step];
        api.m_frame = 24.0 + 6.0 * step;
        // "A" moves 2 units a second.
        const float x = 2.0f * float(api.m_frame / 24.0);
        node.update(api);
        camera.update(api);
        ASSERT_TRUE(api.m_scene.owns(node.m_animation)) << "step " << step;
        ASSERT_TRUE(api.m_scene.owns(node.m_camera)) << "step " << step;
        EXPECT_NEAR(node.m_camera.resolve()->m_eye.x, x, 1e-4f) << "step " << step;
        ASSERT_TRUE(api.m_scene.owns(camera.m_animation)) << "camera node, step " << step;
        EXPECT_NEAR(camera.m_camera.resolve()->m_eye.x, x, 1e-4f) << "camera node, step " << step;
    }
    EXPECT_EQ(other.m_scene.m_cameras.m_count, 3u) << "the model's three cameras are all that is left there";
    other.unload();
}

// A full camera pool is logged once; no animation is made, and no further camera is tried for
// another source, even once there is room, until the node is released.
TEST_F(AnimationSourceAffectors, ACameraThatCannotBeMadeIsLoggedOnce)
{
    importModel(m_api, "harbour.gltf", MODEL_ASSET);
    TransformNode& transform = addTransform(1);
    std::vector<ObjectRef<Camera>> filler;
    for (ObjectRef<Camera> handle; (handle = m_api.m_scene.createObject<Camera>()).isValid();)
        filler.push_back(handle);
    const LogCapture log;
    AnimationSourceAffector& node = addAffector(2, "Pan", MODEL_ASSET);
    node.m_nodeRef->addLink(1);
    node.update(m_api);
    node.update(m_api);
    m_api.m_scene.destroyObject(filler.back());
    node.m_animationSource.m_animationName = "Pan ";
    node.update(m_api);
    node.m_animationSource.m_animationName = "Pan";
    node.update(m_api);
    EXPECT_FALSE(node.m_camera.isValid());
    EXPECT_FALSE(node.m_animation.isValid());
    EXPECT_EQ(log.count("Unable to create new object for node `Animation source' (0x7: Out of memory)"), 1u);
    const auto components = componentsOn(transform);
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(static_cast<Component*>(components[0])->m_camera.m_id, 0u);
}

TEST_F(AnimationSourceAffectors, AnUnresolvedTransformIsRefusedOnce)
{
    LogCapture log;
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
    add<AnimationSourceAffector>(2);

    const std::string text = store(m_api);
    write("stored.sarnu", text);
    char storage[4096];
    Archive archive(storage, sizeof(storage));
    ASSERT_EQ(archive.createFromJSONFile("stored.sarnu"), ERROR_CODE_NONE);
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

    TestSupport::TestApi copy;
    ASSERT_EQ(load(copy, text), ERROR_CODE_NONE);
    const auto& read = *static_cast<AnimationSourceAffector*>(copy.findNode(1)->m_object);
    EXPECT_EQ(read.m_animationSource.m_animationName, "Pan");
    EXPECT_EQ(read.m_animationSource.m_animationAssetId, MODEL_ASSET);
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
        std::function<void()> editor()
        {
            return [this] {
                ImGui::TextUnformatted("row");
                ImGui::PushID("Source");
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
        AnimationSourceAffector::AffectorAnimationSource m_value;
        bool m_changed = false;
    };
}

// Only animations that drive a camera and come from a file of a project asset are listed, the
// last asset of that file giving the id. Picking an entry sets the value; picking it again, or
// "<none>" twice, changes nothing.
TEST_F(AnimationSourceEditor, ListsTheCameraAnimationsOfProjectAssets)
{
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
    EXPECT_EQ(m_value.m_animationAssetId, MODEL_ASSET + 2);

    open();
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
    m_gui.click(listed[0], editor());
    ImGui::GetIO().AddInputCharacter('w');
    m_gui.idle(editor());
    const std::vector<ImVec2> filtered = rows();
    ASSERT_EQ(filtered.size(), 3u) << "\"Pan\" is hidden";
    m_gui.click(filtered[2], editor());
    EXPECT_TRUE(m_changed);
    EXPECT_EQ(m_value.m_animationName, "Sweep");
    EXPECT_EQ(m_value.m_animationAssetId, MODEL_ASSET + 1);

    open();
    EXPECT_EQ(rows().size(), 3u) << "the filter stays";
    ImGuiWindow* window = popup();
    bool cleared = false;
    for (float x = window->Pos.x + window->Size.x - 2.0f; x > window->Pos.x && !cleared; x -= 4.0f)
    {
        m_gui.frame(ImVec2(x, listed[0].y), false, editor());
        if (GImGui->HoveredId != window->GetID("Clear"))
            continue;
        m_gui.click(ImVec2(x, listed[0].y), editor());
        cleared = true;
    }
    ASSERT_TRUE(cleared) << "\"Clear\" stands right of the filter";
    EXPECT_EQ(rows().size(), 4u);
}
