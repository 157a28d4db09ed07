#include "Particles/ParticleBuffers.h"
#include "Particles/ParticleLighting.h"
#include "Particles/ParticleShaders.h"
#include "Particles/Particles.h"

#include "../Cloning/CloningTestSupport.h"
#include "../Lighting/LightingTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "../Rendering/ShaderGpuTestSupport.h"
#include "Cloning/CloningSystem.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/ShadowCaster.h"
#include "Rendering/TextureCache.h"
#include "ParticleTestSupport.h"

#include <glm/packing.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace Particles;
using Rendering::GeometryBuffer;
using TestSupport::AddLight;
using TestSupport::DebugGroupRecorder;
using TestSupport::DispatchLog;
using TestSupport::LightHandle;
using TestSupport::LightSetup;
using TestSupport::ReadBuffer;

namespace
{
    constexpr uint EMITTER_COUNT = EmitterIndexDispenser::MAX_EMITTER_INDEX_COUNT;
    const glm::vec3 AMBIENT{0.125f, 0.25f, 0.5f};
    // Lighting buffers start with this, so that a write that should have replaced it shows.
    constexpr float STALE = 7.0f;

    glm::vec4 UnpackLighting(const glm::uvec2& packed)
    {
        return glm::vec4(glm::unpackHalf2x16(packed.x), glm::unpackHalf2x16(packed.y));
    }

    // Lighting carries its colour in half floats; w is always 1.
    void ExpectLighting(const glm::vec4& value, const glm::vec3& expected)
    {
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(value[k], expected[k], 2e-3f) << "channel " << k;
        EXPECT_EQ(value.w, 1.0f);
    }

    // The kernels of "ParticleShadow" in the dispatch log, leaving out the volume's.
    std::vector<std::string> ShadowKernels()
    {
        std::vector<std::string> kernels;
        for (const std::string& entry : DispatchLog::s_entries)
            if (entry == "ClearShadows" || entry == "ResolveShadows" || entry == "PatchShadows")
                kernels.push_back(entry);
        return kernels;
    }

    class ParticleLightingTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            m_particles.emplace();
            m_particles->m_cloningSystem = &m_cloning;
        }

        void TearDown() override
        {
            m_particles.reset();
            m_cloning.clear();
            LightSceneGpuTest::TearDown();
        }

        // A group of the given capacity with one lighting shader over its one emitter, whose
        // particles sit at the positions.
        LightingParticleShader* makeShadedGroup(const std::vector<glm::vec3>& positions, uint capacity = 0)
        {
            const ObjectRef<Emitter> group = m_scene->createObject<Emitter>();
            EXPECT_TRUE(group.isValid());
            m_buffers = group.resolve()->getParticleBuffers();
            EXPECT_NE(m_buffers, nullptr);
            if (!m_buffers)
                return nullptr;
            EXPECT_EQ(m_buffers->create(std::max(capacity, uint(positions.size()))), ERROR_CODE_NONE);
            m_emitter = uint(m_buffers->acquireEmitterIndex());
            // Taken before this frame: its particles are not orphans.
            m_buffers->m_emitterResetFlags = 0;
            writeParticles(positions);
            LightingParticleShader* shader = m_particles->addComponent<LightingParticleShader>(group);
            EXPECT_NE(shader, nullptr);
            if (shader)
            {
                // The light models and the order of the passes read plainly without absorption.
                shader->m_ambient = AMBIENT;
                shader->m_absorbance = 0.0f;
            }
            return shader;
        }

        // The particles alive in the first slots, in one per-emitter segment as compaction
        // leaves them, no emitter shaded yet this frame and every lighting stale.
        void writeParticles(const std::vector<glm::vec3>& positions)
        {
            ParticleBuffers& buffers = *m_buffers;
            const uint capacity = buffers.getMaxParticleCount();
            std::vector<glm::vec4> places(capacity, glm::vec4(0.0f));
            std::vector<uint> alive(positions.size());
            for (size_t i = 0; i < positions.size(); ++i)
            {
                places[i] = glm::vec4(positions[i], 1.0f);
                alive[i] = uint(i);
            }
            std::vector<uint> counts(EMITTER_COUNT, 0u);
            counts[m_emitter] = uint(positions.size());
            TestSupport::WriteBuffer(buffers.m_positionBuffer, places);
            TestSupport::WriteBuffer(buffers.m_emitterBuffer, std::vector<uint>(capacity, m_emitter));
            TestSupport::WriteBuffer(buffers.m_aliveListBuffer, alive);
            TestSupport::WriteBuffer(buffers.m_aliveListCountBuffer, std::vector<uint>{uint(positions.size())});
            TestSupport::WriteBuffer(buffers.m_perEmitterCountBuffer, counts);
            TestSupport::WriteBuffer(buffers.m_perEmitterIndexBuffer, std::vector<uint>(EMITTER_COUNT, 0u));
            for (Rendering::StorageBuffer<uint>& flags : buffers.m_perEmitterFlagsBuffers)
                TestSupport::WriteBuffer(flags, std::vector<uint>(EMITTER_COUNT, 0u));
            const glm::uvec2 stale(glm::packHalf2x16(glm::vec2(STALE)), glm::packHalf2x16(glm::vec2(STALE)));
            for (Rendering::StorageBuffer<glm::uvec2>& lighting : buffers.m_lightingBuffers)
                TestSupport::WriteBuffer(lighting, std::vector<glm::uvec2>(capacity, stale));
        }


        // The lighting of the first `count` particles.
        std::vector<glm::vec4> lighting(size_t count) const
        {
            const std::vector<glm::uvec2> packed =
                ReadBuffer<glm::uvec2>(m_buffers->m_lightingBuffers[m_buffers->m_currentBufferIndex]);
            std::vector<glm::vec4> values;
            for (size_t i = 0; i < count; ++i)
                values.push_back(UnpackLighting(packed.at(i)));
            return values;
        }

        // Draws a G-buffer frame at the window's size whose pre-draw runs the lighting system's
        // shadow casters and then the shader, as the frame orders them.
        ErrorCode fillFrame(Lighting::LightingSystem& lightingSystem, LightingParticleShader& shader)
        {
            CHECK(BeginFrame());
            CHECK(lightingSystem.update(*m_scene, 0.0f));
            CHECK(shader.update(*m_scene, 0.0f));
            struct Systems
            {
                Lighting::LightingSystem* lighting;
                LightingParticleShader* shader;
            } systems{&lightingSystem, &shader};
            GeometryBuffer::DrawCallbacks callbacks;
            callbacks.m_preDrawCallback = [](Scene& scene, void* data) -> ErrorCode {
                auto* both = static_cast<Systems*>(data);
                CHECK(both->lighting->preDraw(scene));
                CHECK(both->shader->shade(scene));
                return ERROR_CODE_NONE;
            };
            callbacks.m_userData = &systems;
            return GeometryBuffer::FillBuffers(*m_scene, callbacks);
        }

        // The window's size for the frames of fillFrame, with the G-buffer and the texture cache
        // made at it.
        void useFrameSize(uint width, uint height)
        {
            m_application->m_windowWidth = width;
            m_application->m_windowHeight = height;
            ASSERT_EQ(GeometryBuffer::CreateBuffers(width, height), ERROR_CODE_NONE);
            ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
            ASSERT_EQ(Rendering::TextureCache::Create(), ERROR_CODE_NONE);
        }

        // A light of the setup that casts shadows into a map of 256 texels (a spot light's cone
        // about 92 degrees wide), with its shadow caster in the lighting system.
        ObjectRef<Light> addShadowCaster(Lighting::LightingSystem& lightingSystem, const LightSetup& setup)
        {
            Light* light = AddLight(*m_scene, setup);
            if (!light)
                return {};
            light->m_spotOuterAngle = 1.6f;
            light->m_spotInnerAngle = 1.2f;
            light->m_shadowMapSize = 256;
            const ObjectRef<Light> handle = LightHandle(*m_scene, *light);
            lightingSystem.m_cloningSystem = &m_cloning;
            EXPECT_NE(lightingSystem.addComponent<Lighting::ShadowCaster>(handle), nullptr);
            return handle;
        }

        // Gives the light a shadow map this frame, in the given slot, and a shadow-caster index.
        static void GrantShadowMap(const Light& light, uint slot, uint casterIndex)
        {
            *Scene::s_shadowMapEntries.insert(light.m_id) = slot;
            *Scene::s_shadowCasterIndices.insert(light.m_id) = casterIndex;
        }

        Cloning::CloningSystem m_cloning;
        std::optional<ParticleSystem> m_particles;
        ParticleBuffers* m_buffers = nullptr;
        uint m_emitter = 0;
    };

    // A slab of about 1e5 particles, 2 units wide and 0.2 thick, at height 3: SLAB_SIDE x SLAB_SIDE
    // particles a layer, layer by layer from the bottom.
    constexpr int SLAB_SIDE = 101;
    constexpr int SLAB_LAYERS = 11;

    std::vector<glm::vec3> MakeSlab()
    {
        constexpr float SPACING = 0.02f;
        std::vector<glm::vec3> slab;
        for (int y = 0; y < SLAB_LAYERS; ++y)
            for (int z = 0; z < SLAB_SIDE; ++z)
                for (int x = 0; x < SLAB_SIDE; ++x)
                    slab.emplace_back(float(x - SLAB_SIDE / 2) * SPACING, 3.0f + float(y - SLAB_LAYERS / 2) * SPACING,
                                      float(z - SLAB_SIDE / 2) * SPACING);
        return slab;
    }

    // A particle well inside a point light's inner radius gets its full colour.
    const LightSetup NEAR_POINT{Light::TYPE_POINT, {0.0f, 1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 8.0f, 0, {0.5f, 0.25f, 1.0f}};
    const LightSetup OTHER_POINT{Light::TYPE_POINT, {1.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 8.0f, 0, {0.25f, 1.0f, 0.0f}};
}

// Each light model lights a particle at a few places: full strength inside the inner radius and
// cone, nothing past the outer ones, something between; every particle also gets the ambient.
TEST_F(ParticleLightingTest, LightModelsLightParticlesWithTheirFalloff)
{
    const glm::vec3 color(0.5f, 1.0f, 0.25f);
    const struct
    {
        const char* name;
        LightSetup light;
        std::vector<glm::vec3> positions;
        // Per particle: 1 full, 0 none, -1 strictly between.
        std::vector<float> strengths;
    } cases[] = {
        {"point", {Light::TYPE_POINT, {0, 0, 0}, {0, -1, 0}, 4.0f, 0, color}, {{1, 0, 0}, {5, 0, 0}, {0, 3, 0}}, {1, 0, -1}},
        // Half-cones of 0.4 (inner) and 0.5 (outer) radians around the axis.
        {"spot",
         {Light::TYPE_SPOT, {0, 5, 0}, {0, -1, 0}, 20.0f, 0, color},
         {{0, 4, 0}, {0.1f, 3, 0}, {3, 4, 0}, {0, -16, 0}, {0.9f, 3, 0}},
         {1, 1, 0, 0, -1}},
        {"directional", {Light::TYPE_DIRECTIONAL, {0, 5, 0}, {0, -1, 0}, 1.0f, 0, color}, {{0, 0, 0}, {50, -50, 9}}, {1, 1}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Light* light = AddLight(*m_scene, c.light);
        ASSERT_NE(light, nullptr);
        light->m_spotOuterAngle = 1.0f;
        light->m_spotInnerAngle = 0.8f;
        LightingParticleShader* shader = makeShadedGroup(c.positions);
        ASSERT_NE(shader, nullptr);
        shader->m_lights = {LightHandle(*m_scene, *light)};
        ASSERT_EQ(shader->shade(*m_scene), ERROR_CODE_NONE);
        const std::vector<glm::vec4> lit = lighting(c.positions.size());
        for (size_t i = 0; i < lit.size(); ++i)
        {
            SCOPED_TRACE(i);
            if (c.strengths[i] >= 0.0f)
                ExpectLighting(lit[i], AMBIENT + color * c.strengths[i]);
            else
            {
                EXPECT_GT(lit[i].y - AMBIENT.y, 0.01f);
                EXPECT_LT(lit[i].y - AMBIENT.y, color.y - 0.01f);
            }
        }
        m_particles->clear();
    }
}

// With no light there is no volume to build and no light to resolve: one ClearShadows gives the
// particles the ambient alone, and nothing else runs.
TEST_F(ParticleLightingTest, WithoutLightsOnlyClearShadowsRuns)
{
    LightingParticleShader* shader = makeShadedGroup({{0, 0, 0}, {1, 2, 3}});
    ASSERT_NE(shader, nullptr);
    const DebugGroupRecorder groups;
    const DispatchLog log;
    ASSERT_EQ(shader->shade(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(ShadowKernels(), std::vector<std::string>{"ClearShadows"});
    EXPECT_EQ(groups.count("ParticleVolume"), 0u);
    EXPECT_EQ(groups.count("ParticleLighting"), 1u);
    EXPECT_EQ(shader->m_particleVolume.getMemoryUsage(), 0u) << "no volume was made";
    for (const glm::vec4& value : lighting(2))
        EXPECT_EQ(glm::vec3(value), AMBIENT);
}

// Handles that no longer resolve still count as lights for the volume, which is built, but none
// is applied: ClearShadows runs as with no light.
TEST_F(ParticleLightingTest, StaleLightsBuildTheVolumeThenClear)
{
    LightingParticleShader* shader = makeShadedGroup({{0, 0, 0}});
    ASSERT_NE(shader, nullptr);
    Light* light = AddLight(*m_scene, NEAR_POINT);
    ASSERT_NE(light, nullptr);
    const ObjectRef<Light> stale = LightHandle(*m_scene, *light);
    m_scene->destroyObject(stale);
    shader->m_lights = {stale, stale};
    const DebugGroupRecorder groups;
    const DispatchLog log;
    ASSERT_EQ(shader->shade(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(groups.count("ParticleVolume"), 1u);
    EXPECT_GT(shader->m_particleVolume.getMemoryUsage(), 0u);
    EXPECT_EQ(ShadowKernels(), std::vector<std::string>{"ClearShadows"});
    EXPECT_EQ(DispatchLog::s_entries.back(), "ClearShadows") << "after the volume's passes";
    EXPECT_EQ(glm::vec3(lighting(1)[0]), AMBIENT);
}

// Two lights, the first without a shadow map this frame: the first resolves with flags 0 and
// writes ambient plus its light over the stale value, the second patches the shadow mask and
// then adds its light with flags 4.
TEST_F(ParticleLightingTest, OnlyALightWithAShadowMapPatchesAndLaterLightsAdd)
{
    LightingParticleShader* shader = makeShadedGroup({{0, 0, 0}, {0.5f, 0.5f, 0}});
    ASSERT_NE(shader, nullptr);
    Light* first = AddLight(*m_scene, NEAR_POINT);
    Light* second = AddLight(*m_scene, OTHER_POINT);
    ASSERT_TRUE(first && second);
    GrantShadowMap(*second, 3, 1);
    ASSERT_EQ(GeometryBuffer::CreateShadowBuffer(), ERROR_CODE_NONE);
    shader->m_lights = {LightHandle(*m_scene, *first), LightHandle(*m_scene, *second)};

    const DispatchLog log;
    std::vector<std::pair<std::string, uint>> seen;
    DispatchLog::s_observer = [&](const std::string& entry) {
        uint flags = ~0u;
        std::memcpy(&flags, g_particleShadowProgram.getParameter(g_particleShadowProgram.m_perEmitterFlags).m_value,
                    sizeof(flags));
        seen.emplace_back(entry, flags);
    };
    ASSERT_EQ(shader->shade(*m_scene), ERROR_CODE_NONE);
    std::vector<std::pair<std::string, uint>> ours;
    for (const auto& entry : seen)
        if (entry.first == "ResolveShadows" || entry.first == "PatchShadows" || entry.first == "ClearShadows")
            ours.push_back(entry);
    const std::vector<std::pair<std::string, uint>> expected{
        {"ResolveShadows", 0u}, {"PatchShadows", 4u}, {"ResolveShadows", 4u}};
    EXPECT_EQ(ours, expected);
    for (const glm::vec4& value : lighting(2))
        ExpectLighting(value, AMBIENT + first->m_color + second->m_color);
}

// A light listed twice is applied twice, the second time on top of the first.
TEST_F(ParticleLightingTest, ALightListedTwiceAddsTwice)
{
    LightingParticleShader* shader = makeShadedGroup({{0, 0, 0}});
    ASSERT_NE(shader, nullptr);
    Light* light = AddLight(*m_scene, NEAR_POINT);
    ASSERT_NE(light, nullptr);
    shader->m_lights = {LightHandle(*m_scene, *light), LightHandle(*m_scene, *light)};
    const DispatchLog log;
    ASSERT_EQ(shader->shade(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(ShadowKernels(), (std::vector<std::string>{"ResolveShadows", "ResolveShadows"}));
    ExpectLighting(lighting(1)[0], AMBIENT + 2.0f * light->m_color);
}

// The update asks a shadow map for every live light of the list, none for a stale handle, and
// marks an entry that already holds a slot as requested again.
TEST_F(ParticleLightingTest, UpdateRequestsAShadowMapPerLiveLight)
{
    LightingParticleShader* shader = makeShadedGroup({{0, 0, 0}});
    ASSERT_NE(shader, nullptr);
    Light* fresh = AddLight(*m_scene, NEAR_POINT);
    Light* held = AddLight(*m_scene, OTHER_POINT);
    Light* gone = AddLight(*m_scene, NEAR_POINT);
    ASSERT_TRUE(fresh && held && gone);
    const uint goneId = gone->m_id;
    const ObjectRef<Light> stale = LightHandle(*m_scene, *gone);
    m_scene->destroyObject(stale);
    *Scene::s_shadowMapEntries.insert(held->m_id) = 5;
    shader->m_lights = {LightHandle(*m_scene, *fresh), stale, LightHandle(*m_scene, *held)};
    ASSERT_EQ(shader->update(*m_scene, 0.0f), ERROR_CODE_NONE);

    const uint* freshEntry = Scene::s_shadowMapEntries.find(fresh->m_id);
    ASSERT_NE(freshEntry, nullptr);
    EXPECT_GE(*freshEntry & Scene::SHADOW_MAP_SLOT_MASK, uint(Scene::SHADOW_MAP_SLOT_COUNT)) << "no slot yet";
    const uint* heldEntry = Scene::s_shadowMapEntries.find(held->m_id);
    ASSERT_NE(heldEntry, nullptr);
    EXPECT_EQ(*heldEntry, 5u | Scene::SHADOW_MAP_REQUESTED);
    EXPECT_EQ(Scene::s_shadowMapEntries.find(goneId), nullptr);
    EXPECT_EQ(shader->m_lights.size(), 2u) << "gathering drops the stale handle";
}

// A cloned light stands for its clones: the update puts each live clone into the list and asks
// each a shadow map, and the shade lights the particle with both.
TEST_F(ParticleLightingTest, AClonedLightLightsThroughEachClone)
{
    LightingParticleShader* shader = makeShadedGroup({{0, 0, 0}});
    ASSERT_NE(shader, nullptr);
    const ObjectRef<Transform> cloner = m_scene->createObject<Transform>();
    Light* light = AddLight(*m_scene, NEAR_POINT);
    ASSERT_NE(light, nullptr);
    light->m_transform = cloner;
    const ObjectRef<Light> source = LightHandle(*m_scene, *light);
    m_cloning.addComponent<TestSupport::OffsetAffector>(cloner)->m_offsets = {{0.5f, 0, 0}, {-0.5f, 0, 0}};
    ASSERT_EQ(m_cloning.update(*m_scene, 0.0f), ERROR_CODE_NONE);
    const std::vector<ObjectRef<Light>> clones = m_cloning.m_lightClones.find(source.resolve()->m_id)->m_clones;
    ASSERT_EQ(clones.size(), 2u);

    shader->m_lights = {source};
    ASSERT_EQ(shader->update(*m_scene, 0.0f), ERROR_CODE_NONE);
    ASSERT_EQ(shader->m_lights.size(), 2u);
    for (size_t k = 0; k < 2; ++k)
    {
        EXPECT_EQ(shader->m_lights[k].m_id, clones[k].m_id) << k;
        EXPECT_NE(Scene::s_shadowMapEntries.find(clones[k].resolve()->m_id), nullptr) << k;
    }
    EXPECT_EQ(Scene::s_shadowMapEntries.find(source.resolve()->m_id), nullptr) << "the source stands aside";

    const DispatchLog log;
    ASSERT_EQ(shader->shade(*m_scene), ERROR_CODE_NONE);
    EXPECT_EQ(ShadowKernels(), (std::vector<std::string>{"ResolveShadows", "ResolveShadows"}));
    ExpectLighting(lighting(1)[0], AMBIENT + 2.0f * light->m_color);
}

// At 128 x 128, seen from above: a slab of about 1e5 particles 2 units wide and 0.2 thick at
// height 3, between a shadowed spot light at height 6 and the ground. Where the particles absorb,
// the ground right under the slab is darker in the light's channel of the shadow mask than the
// ground beside it, and the slab's top layer is brighter than its bottom layer; with both
// absorbance scales at 0 neither happens. The light reaches every particle at full strength,
// so only the absorption tells the layers apart.
TEST_F(ParticleLightingTest, ASlabShadowsTheGroundBelowItAndItsOwnFarSide)
{
    constexpr uint WIDE = 128;
    constexpr int SIDE = SLAB_SIDE;
    constexpr int LAYERS = SLAB_LAYERS;
    useFrameSize(WIDE, WIDE);
    LookDownFromAbove();
    addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
    Lighting::LightingSystem lightingSystem;
    const ObjectRef<Light> handle = addShadowCaster(
        lightingSystem, {Light::TYPE_SPOT, {0, 6, 0}, {0, -1, 0}, 20.0f, Light::LIGHT_FLAG_SHADOW_CASTER, glm::vec3(1.0f)});
    const Light* light = handle.resolve();
    ASSERT_NE(light, nullptr);

    const std::vector<glm::vec3> slab = MakeSlab();
    LightingParticleShader* shader = makeShadedGroup(slab);
    ASSERT_NE(shader, nullptr);
    shader->m_ambient = glm::vec3(0.0f);
    shader->m_absorbance = 0.004f;

    // The ground point (x, 0, z) as the camera above sees it.
    const auto groundPixel = [&](float x, float z) {
        const float unitsPerPixel =
            20.0f * std::tan(Rendering::RenderInterface::s_camera.m_fovY * 0.5f) / float(WIDE);
        return glm::uvec2(uint(float(WIDE / 2) + x / unitsPerPixel), uint(float(WIDE / 2) - z / unitsPerPixel));
    };
    // Mean lighting of the particles of one layer within 0.5 of the slab's axis.
    const auto layerLighting = [&](const std::vector<glm::vec4>& lit, int layer) {
        float sum = 0.0f;
        int count = 0;
        for (size_t i = size_t(layer) * SIDE * SIDE; i < size_t(layer + 1) * SIDE * SIDE; ++i)
            if (std::abs(slab[i].x) <= 0.5f && std::abs(slab[i].z) <= 0.5f)
            {
                sum += lit[i].y;
                ++count;
            }
        return sum / float(count);
    };

    const struct
    {
        const char* name;
        float scale;
        bool absorbs;
    } cases[] = {{"absorbing", 1.0f, true}, {"absorbance scales 0", 0.0f, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        shader->m_absorbanceScaleForGeometry = c.scale;
        shader->m_absorbanceScaleForParticles = c.scale;
        shader->m_lights = {handle};
        writeParticles(slab);
        ASSERT_EQ(fillFrame(lightingSystem, *shader), ERROR_CODE_NONE);

        const uint* caster = Scene::s_shadowCasterIndices.find(light->m_id);
        ASSERT_NE(caster, nullptr);
        const uint channel = *caster;
        const std::vector<float> texels = ReadTexture(GeometryBuffer::s_shadowBuffer, WIDE, WIDE, 4, 0, channel / 4);
        const auto visibility = [&](float x, float z) {
            const glm::uvec2 pixel = groundPixel(x, z);
            return texels[(size_t(pixel.y) * WIDE + pixel.x) * 4 + channel % 4];
        };
        const float beside = visibility(3.0f, 0.0f);
        EXPECT_GT(beside, 0.95f) << "the ground beside the slab";
        const std::vector<glm::vec4> lit = lighting(slab.size());
        const float top = layerLighting(lit, LAYERS - 1);
        const float bottom = layerLighting(lit, 0);
        EXPECT_GT(top, 0.5f);
        if (c.absorbs)
        {
            for (const glm::vec2& under : {glm::vec2(0.0f), glm::vec2(0.5f, -0.5f)})
                EXPECT_LT(visibility(under.x, under.y), beside - 0.3f) << "under the slab at " << under.x << ", " << under.y;
            EXPECT_GT(top, bottom + 0.2f) << "the near layer is lit more than the far one";
        }
        else
        {
            EXPECT_NEAR(visibility(0.0f, 0.0f), beside, 0.02f);
            EXPECT_NEAR(top, 1.0f, 2e-3f);
            EXPECT_NEAR(bottom, 1.0f, 2e-3f);
        }
    }
    lightingSystem.clear();
    Rendering::TextureCache::Destroy();
}

// PatchShadows runs one group per segment of 64 pixels of a row that MarkPatchSegments lists.
// Seen from above at 320 x 320 (five segments a row), with the slab between the ground and
// lights of each kind, the light's channel of the shadow mask holds the same texels as when every
// segment is listed (the list filled whole just before WritePatchArgs reads it), the slab's
// shadow is in it, and a light whose shadow covers a part of the frame lists only some segments
// (a light inside the volume or a sun over the whole ground may well list them all).
TEST_F(ParticleLightingTest, PatchingTheListedSegmentsShadowsAsPatchingThemAll)
{
    constexpr uint WIDE = 320;
    constexpr uint SEGMENT_COUNT = WIDE / 64 * WIDE;
    useFrameSize(WIDE, WIDE);
    LookDownFromAbove();
    addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
    const std::vector<glm::vec3> slab = MakeSlab();
    LightingParticleShader* shader = makeShadedGroup(slab);
    ASSERT_NE(shader, nullptr);
    shader->m_absorbance = 0.004f;

    constexpr uint CASTS = Light::LIGHT_FLAG_SHADOW_CASTER;
    const struct
    {
        const char* name;
        LightSetup light;
        bool listsSome;
    } cases[] = {
        {"spot light high above", {Light::TYPE_SPOT, {0, 20, 0}, {0, -1, 0}, 40.0f, CASTS, glm::vec3(1.0f)}, true},
        {"point light beside", {Light::TYPE_POINT, {3.0f, 8.0f, 0.0f}, {0, -1, 0}, 30.0f, CASTS, glm::vec3(1.0f)}, true},
        // Every ray to a light inside the volume ends in it.
        {"point light inside", {Light::TYPE_POINT, {0.05f, 3.0f, -0.1f}, {0, -1, 0}, 20.0f, CASTS, glm::vec3(1.0f)}, false},
        {"slanting sun", {Light::TYPE_DIRECTIONAL, {0, 0, 0}, glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f)), 0.0f, CASTS,
                          glm::vec3(1.0f)}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Lighting::LightingSystem lightingSystem;
        const ObjectRef<Light> handle = addShadowCaster(lightingSystem, c.light);
        const Light* light = handle.resolve();
        ASSERT_NE(light, nullptr);
        shader->m_lights = {handle};

        // The light's channel after a frame, with the number of segments the frame listed; with
        // `everySegment` the list holds them all.
        uint listed = 0;
        const auto shadowChannel = [&](bool everySegment) {
            writeParticles(slab);
            const DispatchLog log;
            DispatchLog::s_observer = [&](const std::string& entry) {
                if (entry != "WritePatchArgs")
                    return;
                const Rendering::ShaderResource list =
                    g_particleShadowProgram.getParameter(g_particleShadowProgram.m_patchSegmentBuffer).getResource();
                const GLuint buffer = static_cast<Rendering::BufferBase*>(list.m_resource)->getBuffer();
                const GLintptr offset = GLintptr(list.m_first) * sizeof(uint);
                if (everySegment)
                {
                    std::vector<uint> all{SEGMENT_COUNT};
                    for (uint row = 0; row < WIDE; ++row)
                        for (uint segment = 0; segment < WIDE / 64; ++segment)
                            all.push_back(segment | (row << 16));
                    glNamedBufferSubData(buffer, offset, GLsizeiptr(all.size() * sizeof(uint)), all.data());
                }
                else
                    glGetNamedBufferSubData(buffer, offset, sizeof(uint), &listed);
            };
            EXPECT_EQ(fillFrame(lightingSystem, *shader), ERROR_CODE_NONE);
            const uint* caster = Scene::s_shadowCasterIndices.find(light->m_id);
            EXPECT_NE(caster, nullptr);
            std::vector<float> channel;
            if (!caster)
                return channel;
            const std::vector<float> texels =
                ReadTexture(GeometryBuffer::s_shadowBuffer, WIDE, WIDE, 4, 0, *caster / 4);
            for (size_t i = *caster % 4; i < texels.size(); i += 4)
                channel.push_back(texels[i]);
            return channel;
        };
        const std::vector<float> listedOnly = shadowChannel(false);
        const std::vector<float> everyOne = shadowChannel(true);
        ASSERT_EQ(listedOnly.size(), size_t(WIDE) * WIDE);
        ASSERT_EQ(listedOnly, everyOne);
        EXPECT_LT(*std::min_element(listedOnly.begin(), listedOnly.end()), 0.8f) << "the slab's shadow";
        EXPECT_GT(listed, 0u);
        if (c.listsSome)
        {
            EXPECT_LT(listed, SEGMENT_COUNT);
        }
        lightingSystem.clear();
        m_scene->destroyObject(handle);
    }
    Rendering::TextureCache::Destroy();
}

// Two lighting shaders over the same emitter in one frame: the second adds its light to what the
// first wrote, and a second one without any light leaves the first's lighting as it is.
TEST_F(ParticleLightingTest, ALaterLightingShaderAddsToTheFirst)
{
    const struct
    {
        const char* name;
        bool secondHasLight;
    } cases[] = {{"second shader lit", true}, {"second shader without lights", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        LightingParticleShader* first = makeShadedGroup({{0, 0, 0}});
        ASSERT_NE(first, nullptr);
        const ObjectRef<Emitter> group = first->m_emitterRef;
        LightingParticleShader* second = m_particles->addComponent<LightingParticleShader>(group);
        ASSERT_NE(second, nullptr);
        second->m_ambient = glm::vec3(1.0f);
        second->m_absorbance = 0.0f;
        Light* light = AddLight(*m_scene, NEAR_POINT);
        Light* other = AddLight(*m_scene, OTHER_POINT);
        ASSERT_TRUE(light && other);
        first->m_lights = {LightHandle(*m_scene, *light)};
        if (c.secondHasLight)
            second->m_lights = {LightHandle(*m_scene, *other)};
        // The update finds the group; the particles are written after its compaction.
        ASSERT_EQ(m_particles->update(*m_scene, 0.0f), ERROR_CODE_NONE);
        writeParticles({{0, 0, 0}});
        ASSERT_EQ(m_particles->preDraw(*m_scene), ERROR_CODE_NONE);
        ExpectLighting(lighting(1)[0], AMBIENT + light->m_color + (c.secondHasLight ? other->m_color : glm::vec3(0.0f)));
        m_particles->clear();
    }
}
