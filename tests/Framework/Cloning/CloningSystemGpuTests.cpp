#include "../Lighting/LightingTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "CloningTestSupport.h"

#include "Cloning/CloningSystem.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/ShadowCaster.h"
#include "System/GatherClones.h"

#include <glm/gtc/matrix_transform.hpp>

#include <string>

using namespace Rendering;
using TestSupport::AddLight;
using TestSupport::OffsetAffector;

namespace
{
    constexpr float LIT = 0.05f;
    constexpr float DARK = 0.005f;

    // Frames of a scene seen from 10 units above, with a cloning system updated before them.
    class CloningFrameTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            LookDownFromAbove();
        }

        void TearDown() override
        {
            m_cloning.clear();
            LightSceneGpuTest::TearDown();
        }

        // The transform of the instance made last: the fixture gives each instance its own.
        ObjectRef<Transform> lastInstanceTransform()
        {
            return m_scene->getObjects<Instance>()[m_scene->m_instances.m_count - 1].m_transform;
        }

        // One frame after the cloning update, with the lighting system's passes when one is given;
        // the lit colours.
        std::vector<float> frame(Lighting::LightingSystem* lighting = nullptr)
        {
            EXPECT_EQ(m_cloning.update(*m_scene, 0.0f), ERROR_CODE_NONE);
            EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE);
            GeometryBuffer::DrawCallbacks callbacks;
            if (lighting)
            {
                EXPECT_EQ(lighting->update(*m_scene, 0.0f), ERROR_CODE_NONE);
                callbacks.m_preDrawCallback = [](Scene& scene, void* system) {
                    return static_cast<Lighting::LightingSystem*>(system)->preDraw(scene);
                };
                callbacks.m_userData = lighting;
            }
            EXPECT_EQ(GeometryBuffer::FillBuffers(*m_scene, callbacks), ERROR_CODE_NONE);
            return ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        }

        void addGround()
        {
            addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
        }

        Cloning::CloningSystem m_cloning;
    };
}

// A bright tile on black ground, under a transform affector that moves it 2.5 units along x:
// drawn at its clone's place only; where the source stands the bare ground shows.
TEST_F(CloningFrameTest, ATranslatingAffectorMovesTheDrawnInstance)
{
    addGround();
    m_scene->getObjects<Instance>()[0].m_mesh.resolve()->m_material.resolve()->m_albedo = glm::vec3(0.0f);
    addInstance(Scene::CreatePlaneMesh(*m_scene, 1),
                glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 0.01f, 0.0f}), glm::vec3(0.5f)));
    const ObjectRef<Transform> cloner = lastInstanceTransform();
    AddLight(*m_scene, {Light::TYPE_DIRECTIONAL, {0, 5, 0}, {0, -1, 0}, 20, 0, glm::vec3(5.0f)});

    const std::vector<float> before = frame();
    const float ground = GroundBrightness(before, -2.5f, 2.5f);
    EXPECT_GT(GroundBrightness(before, 0.0f, 0.0f), ground + LIT) << "the source before cloning";
    EXPECT_NEAR(GroundBrightness(before, 2.5f, 0.0f), ground, DARK) << "nothing yet where the clone goes";

    Cloning::TransformAffector* affector = m_cloning.addComponent<Cloning::TransformAffector>(cloner);
    ASSERT_NE(affector, nullptr);
    // In the cloner's frame, which is scaled by 0.5.
    affector->m_matrix = glm::translate(glm::mat4(1.0f), glm::vec3(5.0f, 0.0f, 0.0f));
    const std::vector<float> after = frame();
    EXPECT_GT(GroundBrightness(after, 2.5f, 0.0f), ground + LIT) << "the clone";
    EXPECT_NEAR(GroundBrightness(after, 0.0f, 0.0f), ground, DARK) << "the source's place";
    EXPECT_NEAR(GroundBrightness(after, -2.5f, 0.0f), ground, DARK);
}

// A point light under a cloner that writes two clones lights the ground under each clone and
// not under the source; the next frame, with the same count, keeps every object and draws the same.
TEST_F(CloningFrameTest, AClonedLightLightsThroughEachClone)
{
    addGround();
    const ObjectRef<Transform> cloner = m_scene->createObject<Transform>();
    Light* light = AddLight(*m_scene, {Light::TYPE_POINT, {0, 1, 0}, {0, -1, 0}, 1.5f, 0, glm::vec3(5.0f)});
    light->m_transform = cloner;
    const ObjectRef<Light> source = TestSupport::LightHandle(*m_scene, *light);

    const std::vector<float> before = frame();
    EXPECT_GT(GroundBrightness(before, 0.0f, 0.0f), LIT);
    EXPECT_LT(GroundBrightness(before, -2.5f, 0.0f), DARK);

    m_cloning.addComponent<OffsetAffector>(cloner)->m_offsets = {{-2.5f, 0, 0}, {2.5f, 0, 0}};
    const std::vector<float> after = frame();
    EXPECT_GT(GroundBrightness(after, -2.5f, 0.0f), LIT) << "under the first clone";
    EXPECT_GT(GroundBrightness(after, 2.5f, 0.0f), LIT) << "under the second clone";
    EXPECT_LT(GroundBrightness(after, 0.0f, 0.0f), DARK) << "under the source";
    EXPECT_EQ(LightCulling::s_lightCount, 2u);

    const uint transforms = m_scene->m_transforms.m_count;
    const uint lights = m_scene->m_lights.m_count;
    const std::vector<ObjectRef<Light>> clones = m_cloning.m_lightClones.find(source.resolve()->m_id)->m_clones;
    const std::vector<float> steady = frame();
    EXPECT_EQ(m_scene->m_transforms.m_count, transforms);
    EXPECT_EQ(m_scene->m_lights.m_count, lights);
    const auto& kept = m_cloning.m_lightClones.find(source.resolve()->m_id)->m_clones;
    ASSERT_EQ(kept.size(), clones.size());
    for (size_t k = 0; k < kept.size(); ++k)
        EXPECT_EQ(kept[k].m_id, clones[k].m_id) << k;
    EXPECT_EQ(steady, after);
}

// A shadowed spot light cloned twice: its caster gathers both clones, each gets a shadow map and
// the cube under the first clone shadows the ground there. Clones that go give their maps back
// as they are destroyed.
TEST_F(CloningFrameTest, TheShadowCasterGathersCloneLights)
{
    addGround();
    addInstance(Scene::CreateCubeMesh(*m_scene),
                glm::scale(glm::translate(glm::mat4(1.0f), {-2.5f, 2.0f, 0.0f}), glm::vec3(0.5f)));
    const ObjectRef<Transform> cloner = m_scene->createObject<Transform>();
    Light* light = AddLight(*m_scene, {Light::TYPE_SPOT, {0, 4, 0}, {0, -1, 0}, 20, Light::LIGHT_FLAG_SHADOW_CASTER,
                                       glm::vec3(5.0f)});
    light->m_transform = cloner;
    light->m_shadowMapSize = 256;
    // Cones 2.2 units wide on the ground: the source's does not reach the clones' test points.
    light->m_spotOuterAngle = 1.0f;
    light->m_spotInnerAngle = 0.8f;
    const ObjectRef<Light> source = TestSupport::LightHandle(*m_scene, *light);
    Lighting::LightingSystem lighting;
    lighting.m_cloningSystem = &m_cloning;
    Lighting::ShadowCaster* caster = lighting.addComponent<Lighting::ShadowCaster>(source);
    ASSERT_NE(caster, nullptr);
    m_cloning.addComponent<OffsetAffector>(cloner)->m_offsets = {{-2.5f, 0, 0}, {2.5f, 0, 0}};

    const std::vector<float> colors = frame(&lighting);
    const std::vector<ObjectRef<Light>> clones = m_cloning.m_lightClones.find(source.resolve()->m_id)->m_clones;
    ASSERT_EQ(clones.size(), 2u);
    ASSERT_EQ(caster->m_lightRefs.size(), 2u);
    std::vector<uint> cloneIds;
    for (size_t k = 0; k < 2; ++k)
    {
        EXPECT_EQ(caster->m_lightRefs[k].m_id, clones[k].m_id) << k;
        cloneIds.push_back(clones[k].resolve()->m_id);
        const uint* entry = Scene::s_shadowMapEntries.find(cloneIds[k]);
        ASSERT_NE(entry, nullptr) << k;
        EXPECT_LT(*entry & Scene::SHADOW_MAP_SLOT_MASK, uint(Scene::SHADOW_MAP_SLOT_COUNT)) << k;
    }
    EXPECT_EQ(GeometryBuffer::s_shadowCasterCount, 2u) << "the clones and not their source";
    EXPECT_EQ(LightCulling::s_lightCount, 2u);
    EXPECT_EQ(Scene::s_shadowMapEntries.find(source.resolve()->m_id), nullptr) << "the source casts nothing";
    // Seen past the cube's side; the second clone lights the same spot on its side.
    EXPECT_LT(GroundBrightness(colors, -2.5f, 0.9f), DARK) << "in the cube's shadow";
    EXPECT_GT(GroundBrightness(colors, 2.5f, 0.9f), LIT) << "under the second clone";
    // A shadowed source would still light its place if the frame did not leave it out.
    EXPECT_LT(GroundBrightness(colors, 0.0f, 0.9f), DARK) << "under the source";

    const auto freeSlots = [] {
        uint count = 0;
        for (int slot = Scene::s_shadowMapSlots.m_head; slot >= 0; slot = Scene::s_shadowMapSlots.m_next[slot])
            ++count;
        return count;
    };
    EXPECT_EQ(freeSlots(), Scene::SHADOW_MAP_SLOT_COUNT - 2);
    static_cast<OffsetAffector*>(m_cloning.m_componentLists.m_data[0].m_entries[0].m_component)->m_offsets = {
        {2.5f, 0, 0}};
    ASSERT_EQ(m_cloning.update(*m_scene, 0.0f), ERROR_CODE_NONE);
    EXPECT_EQ(Scene::s_shadowMapEntries.find(cloneIds[1]), nullptr) << "the clone that went";
    EXPECT_NE(Scene::s_shadowMapEntries.find(cloneIds[0]), nullptr) << "the clone that stays";
    EXPECT_EQ(freeSlots(), Scene::SHADOW_MAP_SLOT_COUNT - 1);
    m_cloning.clear();
    EXPECT_EQ(Scene::s_shadowMapEntries.m_count, 0u);
    EXPECT_EQ(freeSlots(), uint(Scene::SHADOW_MAP_SLOT_COUNT));
}
