#include "../GuiTestSupport.h"
#include "../Rendering/ShaderTestSupport.h"
#include "../SceneGpuTestSupport.h"
#include "NodeTestSupport.h"

#include "MathHelpers.h"
#include "Runtime/CloningAffectorNodes.h"
#include "Runtime/NodeFactory.h"

#include <filesystem>
#include <string>

using namespace Runtime;

namespace
{
    constexpr uint MODEL_ASSET = 3;
    constexpr const char* MODEL_FILE = "MotionModel.gltf";

    // The model written by the data generator: "Drift" moves the camera "WatchCamera" from
    // (0, 0, 10) at 0 s to (0, 0, 6) at 2 s, and its buoy mesh with it, so the import needs the
    // vertex store.
    class AnimationSourceAffectorModel : public TestSupport::SceneGpuTest
    {
    protected:
        void SetUp() override
        {
            SceneGpuTest::SetUp();
            FillNodeFactory();
            m_api.addLayer(1);
            Asset& asset = *m_api.m_project.emplaceAsset(MODEL_ASSET).first;
            asset.m_id = int(MODEL_ASSET);
            asset.m_filename = MODEL_FILE;
            Node& record = m_api.addNode(1, 1);
            ASSERT_TRUE(record.createObject(TypeRecordOf<AnimationSourceAffector>().m_hash));
            m_node = static_cast<AnimationSourceAffector*>(record.m_object);
            m_node->m_animationSource.m_animationName = "Drift";
            m_node->m_animationSource.m_animationAssetId = MODEL_ASSET;
        }

        void TearDown() override
        {
            m_api.unload();
            SceneGpuTest::TearDown();
        }

        void installModel() const
        {
            std::filesystem::copy_file(std::string(SOURCE_ROOT) + "/tests/data/gltf/" + MODEL_FILE,
                                       m_media.base() / MODEL_FILE);
        }

        Asset& asset() { return m_api.m_project.m_assets.at(MODEL_ASSET); }

        // One frame: the asset's refresh, then the node's update.
        void frame(double frameIndex)
        {
            m_api.m_frame = frameIndex;
            asset().refresh(m_api);
            m_node->update(m_api);
        }

        // The pose of the model's own camera when its own animation is evaluated at the time.
        Camera assetCameraAt(float time)
        {
            Scene& scene = m_api.m_scene;
            ObjectRef<Animation> animation;
            scene.findObjectByAttribute(animation, Scene::ATTRIBUTE_NAME, "Drift");
            ObjectRef<Camera> camera;
            scene.findObjectByAttribute(camera, Scene::ATTRIBUTE_NAME, "WatchCamera");
            EXPECT_TRUE(animation.isValid() && camera.isValid());
            if (!animation.isValid() || !camera.isValid())
                return Camera();
            Scene::EvaluateAnimation(animation.resolve()->m_id, time);
            return *camera.resolve();
        }

        TestSupport::TemporaryMediaRoot m_media;
        TestSupport::TestApi m_api;
        AnimationSourceAffector* m_node = nullptr;
    };
}

TEST_F(AnimationSourceAffectorModel, TheCameraTakesTheAssetCameraPoseAtItsTime)
{
    installModel();
    const struct
    {
        const char* name;
        double frame;
        float offset;
        bool play;
        bool loop;
        float time;
    } cases[] = {
        {"start", 0.0, 0.0f, true, true, 0.0f},
        {"1 s", 24.0, 0.0f, true, true, 1.0f},
        {"offset", 36.0, 0.25f, true, true, 1.75f},
        {"looped", 84.0, 0.0f, true, true, 1.5f},
        {"not looped, before the keys", 12.0, -0.75f, true, false, -0.25f},
        {"not played", 100.0, 0.5f, false, true, 0.5f},
    };
    for (const auto& c : cases)
    {
        m_node->m_animationTimeOffset = c.offset;
        m_node->m_playAnimationSource = c.play;
        m_node->m_loopAnimationSource = c.loop;
        frame(c.frame);
        ASSERT_TRUE(m_node->m_animation.isValid()) << c.name;
        const Camera node = *m_node->m_camera.resolve();
        const Camera expected = assetCameraAt(c.time);
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_NEAR(node.m_eye[i], expected.m_eye[i], 1e-4f) << c.name << " eye " << i;
            EXPECT_NEAR(node.m_center[i], expected.m_center[i], 1e-4f) << c.name << " target " << i;
            EXPECT_NEAR(node.m_up[i], expected.m_up[i], 1e-4f) << c.name << " up " << i;
        }
        const float t = std::min(std::max(c.time, 0.0f), 2.0f);
        EXPECT_NEAR(node.m_eye.z, 10.0f - 2.0f * t, 1e-4f) << c.name;
    }
}

// Until the file is there the node keeps its source and has no animation; the refresh that
// finds the file lets it play in the same frame.
TEST_F(AnimationSourceAffectorModel, AMissingFileKeepsTheSourceAndAppliesOncePresent)
{
    TestSupport::GuiContext gui;
    for (int i = 0; i < 2; ++i)
    {
        frame(24.0);
        ASSERT_TRUE(asset().m_loadFlags & Asset::ASSET_FLAG_MISSING);
        EXPECT_FALSE(m_node->m_animation.isValid());
        EXPECT_EQ(m_node->m_sourceHash, 0u);
        gui.idle([&] {
            ImGui::PushID("Source");
            EXPECT_FALSE(AnimationSourceAffector::EditAnimationSource(m_api, &m_node->m_animationSource, nullptr));
            ImGui::PopID();
        });
        EXPECT_EQ(m_node->m_animationSource.m_animationName, "Drift");
        EXPECT_EQ(m_node->m_animationSource.m_animationAssetId, MODEL_ASSET);
    }

    installModel();
    asset().m_loadState = Asset::ASSET_STATE_STALE;
    frame(24.0);
    ASSERT_TRUE(m_node->m_animation.isValid());
    EXPECT_NEAR(m_node->m_camera.resolve()->m_eye.z, 8.0f, 1e-4f);
    EXPECT_NE(m_node->m_sourceHash, 0u);
}

// The animation source moves clones by the asset camera's pose: the clone of a linked transform
// is the transform's matrix, then the node's own, then the pose of the model's camera at the
// node's time, or only its position when orientation is left alone.
TEST_F(AnimationSourceAffectorModel, TheAnimationSourceMovesClonesByTheAssetCameraPose)
{
    installModel();
    Node& record = m_api.addNode(1, 2);
    ASSERT_TRUE(record.createObject(TypeRecordOf<TransformNode>().m_hash));
    auto& transform = *static_cast<TransformNode*>(record.m_object);
    transform.m_translate = {1.0f, 0.0f, 0.0f};
    transform.update(m_api);
    m_node->m_nodeRef->addLink(2);
    m_node->m_translate = {0.0f, 0.5f, 0.0f};
    const struct
    {
        const char* name;
        double frame;
        bool orientation;
        float time;
    } cases[] = {
        {"start, turned", 0.0, true, 0.0f},
        {"1 s, turned", 24.0, true, 1.0f},
        {"1.5 s, moved only", 36.0, false, 1.5f},
    };
    for (const auto& c : cases)
    {
        m_node->m_affectOrientation = c.orientation;
        frame(c.frame);
        ASSERT_EQ(m_api.m_cloningSystem.update(m_api.m_scene, 0.0f), ERROR_CODE_NONE) << c.name;
        const auto* clones = m_api.m_cloningSystem.m_cloneTransforms.find(transform.m_object.resolve()->m_id);
        ASSERT_NE(clones, nullptr) << c.name;
        ASSERT_EQ(clones->m_transforms.size(), 1u) << c.name;
        const glm::mat4 clone = clones->m_transforms[0].resolve()->m_worldMatrix;

        glm::dmat4 pose;
        GetCameraTransform(assetCameraAt(c.time), pose);
        const glm::mat4 camera =
            c.orientation ? glm::mat4(pose) : glm::translate(glm::mat4(1.0f), glm::vec3(glm::mat4(pose)[3]));
        const glm::mat4 expected = glm::translate(glm::mat4(1.0f), glm::vec3(1.0f, 0.5f, 0.0f)) * camera;
        for (int column = 0; column < 4; ++column)
            for (int row = 0; row < 4; ++row)
                EXPECT_NEAR(clone[column][row], expected[column][row], 1e-4f)
                    << c.name << " [" << column << "][" << row << "]";
        // "Drift" carries the camera from z = 10 to z = 6 over two seconds.
        EXPECT_NEAR(clone[3].z, 10.0f - 2.0f * c.time, 1e-4f) << c.name;
    }
}
