#include "../ContainerTestSupport.h"
#include "../Rendering/DispatchLogTestSupport.h"
#include "../Rendering/LightGpuTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"

#include "Lighting/LightingSystem.h"
#include "Lighting/ShadowCaster.h"
#include "Rendering/Program.h"
#include "Rendering/ShadowMaps.h"
#include "Rendering/TextureCache.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <glm/gtc/matrix_transform.hpp>

#include <limits>
#include <optional>
#include <random>
#include <set>
#include <span>

using namespace Rendering;
using Lighting::LightingSystem;
using Lighting::ShadowCaster;
using TestSupport::AddLight;
using TestSupport::LightSetup;
using TestSupport::LogCapture;

namespace
{
    constexpr uint CASTS = Light::LIGHT_FLAG_SHADOW_CASTER;

    // Lights up and to the left of the cube of addGroundAndCube, shining down to the right: seen
    // from above, the cube's shadow lies on the ground right of it, around x = 1.5.
    const glm::vec3 LIGHT_POSITION{-3.0f, 6.0f, 0.0f};
    const glm::vec3 LIGHT_DIRECTION{0.6f, -0.8f, 0.0f};
    const LightSetup SPOT{Light::TYPE_SPOT, LIGHT_POSITION, LIGHT_DIRECTION, 20};

    constexpr TypeRecord BOX_RECORD{"BoxStructure", HashString("BoxStructure"), 0};

    // Takes the rays back to the CPU and answers them against one box: the cube of
    // addGroundAndCube, from (-0.5, 1.5, -0.5) to (0.5, 2.5, 0.5).
    class BoxStructure : public Raytracing::AccelerationStructure
    {
    public:
        struct Ray
        {
            glm::vec3 origin;
            float minDistance;
            glm::vec3 direction;
            float maxDistance;
        };

        BoxStructure() : AccelerationStructure(&BOX_RECORD) {}

        ErrorCode build(Raytracing::TriangleStream&) override
        {
            ++m_builds;
            return ERROR_CODE_NONE;
        }

        ErrorCode intersectAny(BufferBase& rays, BufferBase& hits, BufferBase* count) override
        {
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            uint rayCount = rays.getElementCount();
            if (count)
                glGetNamedBufferSubData(count->getBuffer(), 0, sizeof(uint), &rayCount);
            m_rays.assign(rayCount, Ray{});
            m_hits.assign(rayCount, 0u);
            if (rayCount == 0)
                return ERROR_CODE_NONE;
            glGetNamedBufferSubData(rays.getBuffer(), 0, GLsizeiptr(rayCount * sizeof(Ray)), m_rays.data());
            for (uint i = 0; i < rayCount; ++i)
                m_hits[i] = HitsBox(m_rays[i]) ? 1u : 0u;
            glNamedBufferSubData(hits.getBuffer(), 0, GLsizeiptr(rayCount * sizeof(uint)), m_hits.data());
            return ERROR_CODE_NONE;
        }

        ErrorCode intersectClosest(BufferBase&, BufferBase&, BufferBase*) override
        {
            return ERROR_CODE_INVALID_OPERATION;
        }

        static bool HitsBox(const Ray& ray)
        {
            const glm::vec3 lower(-0.5f, 1.5f, -0.5f);
            const glm::vec3 upper(0.5f, 2.5f, 0.5f);
            float near = ray.minDistance;
            float far = ray.maxDistance;
            for (int axis = 0; axis < 3; ++axis)
            {
                const float inverse = 1.0f / ray.direction[axis];
                float t0 = (lower[axis] - ray.origin[axis]) * inverse;
                float t1 = (upper[axis] - ray.origin[axis]) * inverse;
                if (t0 > t1)
                    std::swap(t0, t1);
                near = std::max(near, t0);
                far = std::min(far, t1);
            }
            return near <= far;
        }

        uint m_builds = 0;
        std::vector<Ray> m_rays;
        std::vector<uint> m_hits;
    };

    class ShadowCasterTest : public TestSupport::LightingFrameGpuTest
    {
    public:
        void SetUp() override
        {
            LightingFrameGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            LookDownFromAbove();
        }

        // A shadowed light of the scene with its caster in the given mode.
        ShadowCaster* addCaster(LightSetup setup, ShadowCaster::ShadowMode mode, uint mapSize = 128)
        {
            setup.flags |= CASTS;
            Light* light = AddLight(*m_scene, setup);
            light->m_shadowMapSize = mapSize;
            light->m_shadowMapSplit = 0.0f;
            ShadowCaster* caster = m_lighting->addComponent<ShadowCaster>(TestSupport::LightHandle(*m_scene, *light));
            EXPECT_NE(caster, nullptr);
            if (caster)
                caster->m_shadowMode = mode;
            return caster;
        }

        ErrorCode shadowFrame() { return lightingFrame(); }

        // Every channel of the mask holds `value`, written behind the engine's back: no channel
        // is known to be lit.
        static void FillStaleMask(float value)
        {
            FillTexture(GeometryBuffer::s_shadowBuffer, {value, value, value, value});
            GeometryBuffer::s_litShadowChannels = 0;
        }

        // The caster's own pass over a stale mask, its tests drawn over the lights' volumes (or
        // within a directional light's cascades) or not: channel 0 as it leaves it.
        std::vector<float> TestOverStaleMask(ShadowCaster& caster, bool inVolumes)
        {
            ShadowCaster::s_testInLightVolumes = inVolumes;
            FillStaleMask(0.5f);
            const ErrorCode code = caster.preDraw(*m_scene);
            ShadowCaster::s_testInLightVolumes = true;
            EXPECT_EQ(code, ERROR_CODE_NONE);
            return ReadChannel(0);
        }

        // The camera 3 units above the ground's near edge, looking across it towards the horizon,
        // its far plane close enough that the ground runs out of the view: the frame holds ground
        // and sky.
        static void LookAcrossTheGround()
        {
            Camera& camera = RenderInterface::s_camera;
            camera.m_eye = glm::vec3(0.0f, 3.0f, 9.0f);
            camera.m_center = glm::vec3(0.0f, 0.0f, -5.0f);
            camera.m_up = glm::vec3(0.0f, 1.0f, 0.0f);
            camera.m_far = 15.0f;
        }

        // Channel k of the shadow mask.
        static std::vector<float> ReadChannel(uint channel)
        {
            const std::vector<float> texels =
                ReadTexture(GeometryBuffer::s_shadowBuffer, SIZE, SIZE, 4, 0, channel / 4);
            std::vector<float> values(size_t(SIZE) * SIZE);
            for (size_t i = 0; i < values.size(); ++i)
                values[i] = texels[i * 4 + channel % 4];
            return values;
        }

        static float At(const std::vector<float>& channel, glm::uvec2 pixel)
        {
            return channel[size_t(pixel.y) * SIZE + pixel.x];
        }
    };
}

// Ground under the cube is shadowed and ground beside it lit, for spot, point and directional
// lights with filtered and moment shadow maps; the other channels stay lit. Each light's test
// runs in the program for its type of light, a spot's and a point light's over their volumes.
TEST_F(ShadowCasterTest, ShadowMapsShadowTheGroundUnderTheCube)
{
    const struct
    {
        const char* name;
        LightSetup light;
        const char* typeSwitch;
        const char* kernel;
    } lights[] = {{"spot", SPOT, "SHADOW_LIGHT_SPOT", "DrawShadowsInVolume"},
                  {"point", {Light::TYPE_POINT, LIGHT_POSITION, LIGHT_DIRECTION, 20}, "SHADOW_LIGHT_POINT",
                   "DrawShadowsInVolume"},
                  {"directional", {Light::TYPE_DIRECTIONAL, LIGHT_POSITION, LIGHT_DIRECTION, 20},
                   "SHADOW_LIGHT_DIRECTIONAL", "DrawShadows"}};
    // The light type switches on at each shadow test's draw, and the test's kernel.
    std::vector<std::vector<std::string>> typeSwitches;
    std::vector<std::string> kernels;
    const TestSupport::DrawLog draws;
    draws.s_observer = [&typeSwitches, &kernels](const std::string& kernel) {
        if (kernel != "DrawShadows" && kernel != "DrawShadowsInVolume")
            return;
        kernels.push_back(kernel);
        std::vector<std::string> enabled;
        for (const Rendering::ContextSwitch& typeSwitch : ShadowCaster::s_shadowLightTypeSwitches)
            if (typeSwitch.m_enabled)
                enabled.push_back(typeSwitch.m_name);
        typeSwitches.push_back(enabled);
    };
    const struct
    {
        const char* name;
        glm::uvec2 pixel;
        float visibility;
    } pixels[] = {{"in the cube's shadow", GroundPixel(1.5f, 0.0f), 0.0f},
                  {"left of the cube", GroundPixel(-2.5f, 0.0f), 1.0f},
                  {"in front of the shadow", GroundPixel(1.5f, -2.0f), 1.0f},
                  {"behind the shadow", GroundPixel(1.5f, 2.0f), 1.0f}};
    for (const ShadowCaster::ShadowMode mode : {ShadowCaster::SHADOW_MODE_PCF, ShadowCaster::SHADOW_MODE_MSM})
        for (const auto& l : lights)
        {
            const std::string name = std::string(l.name) + (mode == ShadowCaster::SHADOW_MODE_MSM ? ", MSM" : ", PCF");
            TearDown();
            SetUp();
            addGroundAndCube();
            // The cascade spreads the map over the camera's whole first fifth: fine enough
            // texels keep the filtered edge out of the shadow's middle.
            addCaster(l.light, mode, 512);
            typeSwitches.clear();
            kernels.clear();
            ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << name;
            ASSERT_FALSE(typeSwitches.empty()) << name;
            for (const std::vector<std::string>& enabled : typeSwitches)
                EXPECT_EQ(enabled, std::vector<std::string>{l.typeSwitch}) << name;
            for (const std::string& kernel : kernels)
                EXPECT_EQ(kernel, l.kernel) << name;
            ASSERT_EQ(GeometryBuffer::s_shadowCasterCount, 1u) << name;
            // One caster needs one slice of four channels.
            ASSERT_EQ(GeometryBuffer::s_shadowBuffer.m_sliceCount, 1u) << name;
            for (uint channel = 0; channel < 4; ++channel)
            {
                const std::vector<float> values = ReadChannel(channel);
                for (const auto& p : pixels)
                    EXPECT_NEAR(At(values, p.pixel), channel == 0 ? p.visibility : 1.0f, 0.05f)
                        << name << ", " << p.name << ", channel " << channel;
            }
        }
}

// A spot's or point light's test drawn over its volume gives the mask the test over the light's
// rectangle (or the whole frame) gives, texel for texel: with the volume around the cube, around
// the eye, reaching behind the eye, and past the far plane, where the rectangle's test stays.
TEST_F(ShadowCasterTest, TheTestOverTheLightsVolumeGivesTheWholeFramesMask)
{
    const struct
    {
        const char* name;
        LightSetup light;
        const char* kernel;
    } cases[] = {
        {"spot beside the cube", SPOT, "DrawShadowsInVolume"},
        {"point light above the cube", {Light::TYPE_POINT, {-1.5f, 3.0f, 0.5f}, {0, -1, 0}, 5.0f},
         "DrawShadowsInVolume"},
        {"point light around the eye", {Light::TYPE_POINT, {0.5f, 9.0f, 0.0f}, {0, -1, 0}, 15.0f},
         "DrawShadowsInVolume"},
        {"spot from behind the eye", {Light::TYPE_SPOT, {-4.0f, 12.0f, 0.0f}, {0.4f, -1.0f, 0.0f}, 20.0f},
         "DrawShadowsInVolume"},
        {"point light past the far plane", {Light::TYPE_POINT, {-2.0f, 6.0f, 0.0f}, {0, -1, 0}, 20000.0f},
         "DrawShadows"},
    };
    std::vector<std::string> kernels;
    const TestSupport::DrawLog draws;
    draws.s_observer = [&kernels](const std::string& kernel) {
        if (kernel == "DrawShadows" || kernel == "DrawShadowsInVolume")
            kernels.push_back(kernel);
    };
    for (const ShadowCaster::ShadowMode mode : {ShadowCaster::SHADOW_MODE_PCF, ShadowCaster::SHADOW_MODE_MSM})
        for (const auto& c : cases)
        {
            const std::string name = std::string(c.name) + (mode == ShadowCaster::SHADOW_MODE_MSM ? ", MSM" : ", PCF");
            TearDown();
            SetUp();
            addGroundAndCube();
            ShadowCaster* caster = addCaster(c.light, mode, 256);
            ASSERT_NE(caster, nullptr) << name;
            ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << name;
            std::vector<float> masks[2];
            for (const bool volumes : {true, false})
            {
                kernels.clear();
                masks[volumes ? 0 : 1] = TestOverStaleMask(*caster, volumes);
                ASSERT_EQ(kernels.size(), 1u) << name;
                EXPECT_EQ(kernels[0], volumes ? c.kernel : "DrawShadows") << name;
            }
            uint shadowed = 0;
            for (uint y = 0; y < SIZE; ++y)
                for (uint x = 0; x < SIZE; ++x)
                {
                    const size_t pixel = size_t(y) * SIZE + x;
                    ASSERT_EQ(masks[0][pixel], masks[1][pixel]) << name << " at " << x << ", " << y;
                    shadowed += masks[0][pixel] < 0.5f ? 1u : 0u;
                }
            // The cube's shadow falls in the frame, so the comparison covers tested pixels.
            EXPECT_GT(shadowed, 0u) << name;
        }
}

// A directional light's test covers only the pixels within its cascades, the others (ground past
// the last cascade, and sky) cleared to lit by a pass of their own: the mask equals the whole
// frame's test texel for texel. The camera looks across the ground towards the horizon, with its
// far plane close enough that the ground runs past the cascades and out of the view.
TEST_F(ShadowCasterTest, ADirectionalLightsTestLeavesOutWhatLiesPastItsCascades)
{
    std::vector<std::string> kernels;
    const TestSupport::DrawLog draws;
    draws.s_observer = [&kernels](const std::string& kernel) {
        if (kernel == "DrawShadows" || kernel == "ClearShadows")
            kernels.push_back(kernel);
    };
    for (const ShadowCaster::ShadowMode mode : {ShadowCaster::SHADOW_MODE_PCF, ShadowCaster::SHADOW_MODE_MSM})
    {
        const std::string name = mode == ShadowCaster::SHADOW_MODE_MSM ? "MSM" : "PCF";
        TearDown();
        SetUp();
        LookAcrossTheGround();
        addGroundAndCube();
        ShadowCaster* caster = addCaster({Light::TYPE_DIRECTIONAL, LIGHT_POSITION, LIGHT_DIRECTION, 20}, mode, 512);
        ASSERT_NE(caster, nullptr) << name;
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << name;
        const std::optional<float> reach = ShadowMaps::GetCascadeReach(0);
        ASSERT_TRUE(reach.has_value()) << name;
        std::vector<float> masks[2];
        for (const bool withinReach : {true, false})
        {
            kernels.clear();
            masks[withinReach ? 0 : 1] = TestOverStaleMask(*caster, withinReach);
            const std::vector<std::string> expected =
                withinReach ? std::vector<std::string>{"ClearShadows", "DrawShadows"} : std::vector<std::string>{"DrawShadows"};
            EXPECT_EQ(kernels, expected) << name;
        }
        // The frame holds shadowed ground within the cascades, ground past them and sky.
        const std::vector<float> depths = ReadTexture(GeometryBuffer::Get(GBUFFER_DEPTH), SIZE, SIZE, 1);
        uint shadowed = 0;
        uint past = 0;
        uint sky = 0;
        for (size_t pixel = 0; pixel < depths.size(); ++pixel)
        {
            ASSERT_EQ(masks[0][pixel], masks[1][pixel]) << name << " at " << pixel % SIZE << ", " << pixel / SIZE;
            shadowed += masks[0][pixel] < 0.5f ? 1u : 0u;
            past += depths[pixel] > *reach && depths[pixel] < 1.0f ? 1u : 0u;
            sky += depths[pixel] >= 1.0f ? 1u : 0u;
        }
        EXPECT_GT(shadowed, 0u) << name;
        EXPECT_GT(past, 0u) << name;
        EXPECT_GT(sky, 0u) << name;
    }
}

// In a frame the mask comes in lit, and no test clears the channel it writes: the spot's over its
// volume, the small point light's over its rectangle, the directional light's within its
// cascades. Each leaves the mask it leaves when it clears a stale mask itself, and its channel
// is no longer counted lit.
TEST_F(ShadowCasterTest, AFramesTestsClearNoChannelTheFrameLeftLit)
{
    const struct
    {
        const char* name;
        LightSetup light;
        bool acrossTheGround;
    } cases[] = {
        {"spot over its volume", SPOT, false},
        {"point light over its rectangle", {Light::TYPE_POINT, {-1.8f, 0.3f, 1.8f}, {0, -1, 0}, 1.0f}, false},
        {"directional light within its cascades", {Light::TYPE_DIRECTIONAL, LIGHT_POSITION, LIGHT_DIRECTION, 20}, true},
    };
    uint clears = 0;
    const TestSupport::DrawLog draws;
    draws.s_observer = [&clears](const std::string& kernel) { clears += kernel == "ClearShadows" ? 1u : 0u; };
    for (const auto& c : cases)
    {
        TearDown();
        SetUp();
        if (c.acrossTheGround)
            LookAcrossTheGround();
        addGroundAndCube();
        ShadowCaster* caster = addCaster(c.light, ShadowCaster::SHADOW_MODE_PCF, 256);
        ASSERT_NE(caster, nullptr) << c.name;
        clears = 0;
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(clears, 0u) << c.name;
        EXPECT_EQ(GeometryBuffer::s_litShadowChannels & 0xFu, 0xEu) << c.name;
        const std::vector<float> framed = ReadChannel(0);

        const std::vector<float> cleared = TestOverStaleMask(*caster, true);
        EXPECT_GT(clears, 0u) << c.name;
        uint lit = 0;
        for (size_t pixel = 0; pixel < framed.size(); ++pixel)
        {
            ASSERT_EQ(framed[pixel], cleared[pixel]) << c.name << " at " << pixel % SIZE << ", " << pixel / SIZE;
            lit += framed[pixel] == 1.0f ? 1u : 0u;
        }
        EXPECT_GT(lit, 0u) << c.name;
    }
}

// The reach of a directional light's cascades is the far end of its last one, as the shaders
// read it, for the lights whose cascades the last frame placed; none for any other slot.
TEST_F(ShadowCasterTest, TheCascadesReachIsTheLastSplitOfThisFrame)
{
    addGroundAndCube();
    ShadowCaster* caster =
        addCaster({Light::TYPE_DIRECTIONAL, LIGHT_POSITION, LIGHT_DIRECTION, 20}, ShadowCaster::SHADOW_MODE_PCF, 128);
    ASSERT_NE(caster, nullptr);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    float splits[4] = {};
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    glGetNamedBufferSubData(GeometryBuffer::s_shadowSplitBuffer.getBuffer(), 0, sizeof(splits), splits);
    const std::optional<float> reach = ShadowMaps::GetCascadeReach(0);
    ASSERT_TRUE(reach.has_value());
    EXPECT_EQ(*reach, splits[3]);
    EXPECT_GT(*reach, splits[2]);
    EXPECT_LT(*reach, 1.0f);
    EXPECT_FALSE(ShadowMaps::GetCascadeReach(1).has_value());
    EXPECT_FALSE(ShadowMaps::GetCascadeReach(ShadowMaps::MAX_SHADOW_CASTER_COUNT).has_value());

    // A frame without the light's shadows places no cascades.
    Light* light = caster->m_lightRef.resolve();
    ASSERT_NE(light, nullptr);
    light->m_flags &= ~Light::LIGHT_FLAG_SHADOW_CASTER;
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    EXPECT_FALSE(ShadowMaps::GetCascadeReach(0).has_value());
}

// The mask has a slice for every four casters: a fifth caster grows it to two slices and writes
// its shadow into the second, and a later frame with one caster keeps the grown mask, all of it
// cleared to lit but the caster's channel.
TEST_F(ShadowCasterTest, AFifthCasterGrowsTheMaskByASlice)
{
    addGroundAndCube();
    // Four casters of no map come first, so that the shadowing one is caster 4.
    std::vector<ShadowCaster*> empty;
    for (int i = 0; i < 4; ++i)
        empty.push_back(addCaster(SPOT, ShadowCaster::SHADOW_MODE_PCF, 0));
    ShadowCaster* fifth = addCaster(SPOT, ShadowCaster::SHADOW_MODE_PCF, 512);
    ASSERT_NE(fifth, nullptr);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::s_shadowCasterCount, 5u);
    ASSERT_EQ(GeometryBuffer::s_shadowBuffer.m_sliceCount, 2u);
    const uint mask = GeometryBuffer::s_shadowBuffer.getTexture();
    const glm::uvec2 shadowed = GroundPixel(1.5f, 0.0f);
    const glm::uvec2 lit = GroundPixel(-2.5f, 0.0f);
    for (uint channel = 0; channel < 8; ++channel)
    {
        const std::vector<float> values = ReadChannel(channel);
        EXPECT_NEAR(At(values, shadowed), channel == 4 ? 0.0f : 1.0f, 0.05f) << "channel " << channel;
        EXPECT_NEAR(At(values, lit), 1.0f, 0.05f) << "channel " << channel;
    }

    for (ShadowCaster* caster : empty)
    {
        ASSERT_NE(caster, nullptr);
        Light* light = caster->m_lightRef.resolve();
        ASSERT_NE(light, nullptr);
        light->m_flags &= ~Light::LIGHT_FLAG_SHADOW_CASTER;
    }
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::s_shadowCasterCount, 1u);
    EXPECT_EQ(GeometryBuffer::s_shadowBuffer.getTexture(), mask) << "a mask large enough is kept";
    EXPECT_EQ(GeometryBuffer::s_shadowBuffer.m_sliceCount, 2u);
    for (uint channel = 0; channel < 8; ++channel)
        EXPECT_NEAR(At(ReadChannel(channel), shadowed), channel == 0 ? 0.0f : 1.0f, 0.05f) << "channel " << channel;
}

// A light whose reach lies inside the frame clears the pixels around it, on all four sides of its
// rectangle, and tests those inside: whatever the mask held, every pixel comes out the same, and
// those out of reach lit.
TEST_F(ShadowCasterTest, ALightInsideTheFrameClearsAroundItsReach)
{
    const glm::vec3 position(-1.8f, 0.3f, 1.8f);
    const float radius = 1.0f;
    for (const ShadowCaster::ShadowMode mode : {ShadowCaster::SHADOW_MODE_PCF, ShadowCaster::SHADOW_MODE_MSM})
    {
        const std::string name = mode == ShadowCaster::SHADOW_MODE_MSM ? "MSM" : "PCF";
        TearDown();
        SetUp();
        addGroundAndCube();
        ShadowCaster* caster = addCaster({Light::TYPE_POINT, position, {0, -1, 0}, radius}, mode, 256);
        ASSERT_NE(caster, nullptr);
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << name;
        std::vector<float> results[2];
        const float stale[2] = {0.5f, 0.25f};
        for (int run = 0; run < 2; ++run)
        {
            FillStaleMask(stale[run]);
            ASSERT_EQ(caster->preDraw(*m_scene), ERROR_CODE_NONE) << name;
            results[run] = ReadChannel(0);
        }
        const float unitsPerPixel = 20.0f * std::tan(RenderInterface::s_camera.m_fovY * 0.5f) / float(SIZE);
        uint outside[4] = {};
        for (uint y = 0; y < SIZE; ++y)
            for (uint x = 0; x < SIZE; ++x)
            {
                const size_t pixel = size_t(y) * SIZE + x;
                ASSERT_EQ(results[0][pixel], results[1][pixel]) << name << " at " << x << ", " << y;
                const glm::vec2 ground((float(x) + 0.5f - float(SIZE / 2)) * unitsPerPixel,
                                       (float(SIZE / 2) - float(y) - 0.5f) * unitsPerPixel);
                if (std::abs(ground.x) < 1.0f && std::abs(ground.y) < 1.0f)
                    continue;
                const glm::vec2 offset = ground - glm::vec2(position.x, position.z);
                if (glm::length(offset) <= radius + 2.0f * unitsPerPixel)
                    continue;
                ASSERT_EQ(results[0][pixel], 1.0f) << name << " at " << x << ", " << y;
                // Which side of the reach the pixel lies on: left, right, near, far.
                if (offset.x < -radius)
                    ++outside[0];
                if (offset.x > radius)
                    ++outside[1];
                if (offset.y < -radius)
                    ++outside[2];
                if (offset.y > radius)
                    ++outside[3];
            }
        for (uint side = 0; side < 4; ++side)
            EXPECT_GT(outside[side], 0u) << name << ", side " << side;
    }
}

// Moment shadows fade over the shadow's edge; filtered ones of a sharp map fade too, over less.
TEST_F(ShadowCasterTest, MomentShadowsHaveAPenumbra)
{
    addGroundAndCube();
    addCaster(SPOT, ShadowCaster::SHADOW_MODE_MSM);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    const std::vector<float> values = ReadChannel(0);
    uint between = 0;
    // The far edge of the shadow lies near x = 3.
    for (float x = 2.5f; x < 3.5f; x += 0.05f)
    {
        const float v = At(values, GroundPixel(x, 0.0f));
        between += v > 0.05f && v < 0.95f;
    }
    EXPECT_GE(between, 1u) << "some pixels across the edge are partly lit";
}

// A light with a channel but no map this frame gets its channel cleared to lit, and the other
// three channels of its layer keep what they held: four such lights fill one layer, each its own
// channel, one after the other.
TEST_F(ShadowCasterTest, ALightWithoutAMapGetsItsChannelCleared)
{
    addGroundAndCube();
    std::vector<ShadowCaster*> casters;
    for (int i = 0; i < 4; ++i)
        casters.push_back(addCaster(SPOT, ShadowCaster::SHADOW_MODE_PCF, 0));
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    ASSERT_EQ(ShadowMaps::s_shadowMaps[0], &GeometryBuffer::s_shadowMapDummy) << "a map of size 0 is not drawn";
    FillStaleMask(0.5f);
    const glm::uvec2 pixel = GroundPixel(1.5f, 0.0f);
    std::vector<bool> cleared(4, false);
    for (size_t i = 0; i < casters.size(); ++i)
    {
        ASSERT_NE(casters[i], nullptr);
        ASSERT_EQ(casters[i]->preDraw(*m_scene), ERROR_CODE_NONE);
        const std::vector<float> texels = ReadTexture(GeometryBuffer::s_shadowBuffer, SIZE, SIZE, 4, 0, 0);
        const float* texel = &texels[(size_t(pixel.y) * SIZE + pixel.x) * 4];
        uint newlyCleared = 0;
        for (uint channel = 0; channel < 4; ++channel)
        {
            if (cleared[channel])
                EXPECT_NEAR(texel[channel], 1.0f, 0.01f) << "light " << i << ", channel " << channel;
            else if (texel[channel] > 0.99f)
            {
                cleared[channel] = true;
                ++newlyCleared;
            }
            else
                EXPECT_NEAR(texel[channel], 0.5f, 0.01f) << "light " << i << ", channel " << channel;
        }
        EXPECT_EQ(newlyCleared, 1u) << "light " << i;
    }
}

// A light whose channel no caster writes this frame reads as lit, not as the shadow an earlier
// frame left there: a mode past the three draws nothing and asks for nothing.
TEST_F(ShadowCasterTest, AChannelNobodyWritesReadsAsLit)
{
    addGroundAndCube();
    ShadowCaster* caster = addCaster(SPOT, ShadowCaster::SHADOW_MODE_PCF);
    const glm::uvec2 shadowed = GroundPixel(1.5f, 0.0f);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    ASSERT_NEAR(At(ReadChannel(0), shadowed), 0.0f, 0.05f);
    caster->m_shadowMode = ShadowCaster::ShadowMode(3);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    EXPECT_EQ(m_lighting->m_requestFlags, 0u);
    EXPECT_NEAR(At(ReadChannel(0), shadowed), 1.0f, 0.01f);
}

// The shadow test forgives 10^(4 bias - 9) of depth.
TEST_F(ShadowCasterTest, BiasTable)
{
    const struct
    {
        float bias;
        float expected;
    } cases[] = {{1.0f, 1e-5f}, {2.0f, 0.1f}, {2.25f, 1.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(ShadowCaster::ComputeShadowBias(c.bias), c.expected, c.expected * 1e-4f) << c.bias;
}

// One ray per spawn tile; the mask holds a bit per ray in words of 8 x 4 rays.
TEST_F(ShadowCasterTest, SpawnTileTable)
{
    const struct
    {
        uint mode;
        uint width;
        uint height;
        glm::uvec2 tile;
    } cases[] = {{0, 1920, 1080, {1, 1}}, {1, 1920, 1080, {2, 1}}, {1, 1080, 1920, {1, 2}}, {2, 1920, 1080, {2, 2}},
                 {3, 1920, 1080, {4, 2}}, {3, 1080, 1920, {2, 4}}, {4, 1920, 1080, {4, 4}}, {5, 1920, 1080, {1, 1}},
                 {1, 64, 64, {1, 2}}};
    for (const auto& c : cases)
        EXPECT_EQ(ShadowCaster::GetSpawnTileSize(c.mode, c.width, c.height), c.tile)
            << "mode " << c.mode << " at " << c.width << "x" << c.height;
    const glm::uvec2 tile = ShadowCaster::GetSpawnTileSize(3, 1920, 1080);
    const glm::uvec2 rays((1920 + tile.x - 1) / tile.x, (1080 + tile.y - 1) / tile.y);
    EXPECT_EQ(rays, glm::uvec2(480, 540));
    EXPECT_EQ(glm::uvec2((rays.x + 7) / 8, (rays.y + 3) / 4), glm::uvec2(60, 135));
}

// The rectangle of a light's reach holds the projection of every point the light reaches (its
// sphere, and a spot's cone), and is smaller than the frame where the reach is in front of the eye.
TEST(ShadowCasterBounds, TheRectangleHoldsEveryPointTheLightReaches)
{
    constexpr uint WIDTH = 1920;
    constexpr uint HEIGHT = 1080;
    const glm::mat4 viewProjection =
        glm::perspective(glm::radians(60.0f), float(WIDTH) / float(HEIGHT), 0.1f, 200.0f) *
        glm::lookAt(glm::vec3(0.0f, 0.0f, 10.0f), glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct
    {
        const char* name;
        uint type;
        glm::vec3 position;
        float radius;
        glm::vec3 direction;
        float outerCosine;
        bool bounded;
        // The most of the frame the rectangle may take, and whether it may be empty.
        float maxShare;
        bool empty;
    } cases[] = {
        {"point in the middle", PackedLight::PACKED_TYPE_POINT, {0, 0, 0}, 2, {0, 0, -1}, 0, true, 0.2f, false},
        {"point across the right edge", PackedLight::PACKED_TYPE_POINT, {7, 1, 0}, 3, {0, 0, -1}, 0, true, 0.4f, false},
        {"narrow spot across the frame", PackedLight::PACKED_TYPE_SPOT, {-4, 0, 0}, 6, {1, 0, 0}, 0.95f, true, 0.15f,
         false},
        {"narrow spot towards the eye", PackedLight::PACKED_TYPE_SPOT, {0, 0, -5}, 6, {0, 0, 1}, 0.95f, true, 0.4f,
         false},
        {"spot of 84 degrees", PackedLight::PACKED_TYPE_SPOT, {0, 0, 0}, 2, {0, -1, 0}, 0.1f, true, 0.2f, false},
        {"area light", PackedLight::PACKED_TYPE_AREA, {1, -1, 0}, 1, {0, 0, 1}, 0, true, 0.1f, false},
        {"a point of no radius", PackedLight::PACKED_TYPE_POINT, {1, 1, 0}, 0, {0, 0, -1}, 0, true, 0.001f, false},
        {"in front, off to the left", PackedLight::PACKED_TYPE_POINT, {-40, 0, 0}, 2, {0, 0, -1}, 0, true, 0.0f, true},
        {"the eye inside the sphere", PackedLight::PACKED_TYPE_POINT, {0, 0, 8}, 3, {0, 0, -1}, 0, false, 1, false},
        {"behind the eye", PackedLight::PACKED_TYPE_POINT, {0, 0, 20}, 3, {0, 0, -1}, 0, false, 1, false},
        {"directional", PackedLight::PACKED_TYPE_DIRECTIONAL, {0, 0, 0}, 2, {0, 0, -1}, 0, false, 1, false},
        {"radius not a number", PackedLight::PACKED_TYPE_POINT, {0, 0, 0}, nan, {0, 0, -1}, 0, false, 1, false},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (const auto& c : cases)
    {
        PackedLight light{};
        light.m_packedType = c.type;
        light.m_position = c.position;
        light.m_outerRadius = c.radius;
        light.m_direction = c.direction;
        light.m_spotOuterCosine = c.outerCosine;
        glm::ivec4 bounds(-7);
        ASSERT_EQ(ShadowCaster::ComputeScreenBounds(viewProjection, light, WIDTH, HEIGHT, bounds), c.bounded) << c.name;
        if (!c.bounded)
            continue;
        EXPECT_GE(bounds.x, 0) << c.name;
        EXPECT_GE(bounds.y, 0) << c.name;
        EXPECT_LE(bounds.x + bounds.z, int(WIDTH)) << c.name;
        EXPECT_LE(bounds.y + bounds.w, int(HEIGHT)) << c.name;
        const float share = float(bounds.z) * float(bounds.w) / float(WIDTH * HEIGHT);
        EXPECT_LE(share, c.maxShare) << c.name;
        EXPECT_EQ(bounds.z == 0 || bounds.w == 0, c.empty) << c.name;
        // Points of the reach, the sphere's surface and the cone's edge included.
        uint inFrame = 0;
        for (int i = 0; i < 20000; ++i)
        {
            glm::vec3 offset(unit(random), unit(random), unit(random));
            if (glm::length(offset) > 1.0f)
                continue;
            if (i % 4 == 0)
                offset = glm::normalize(offset);
            offset *= c.radius;
            if (c.type == PackedLight::PACKED_TYPE_SPOT && c.radius > 0.0f &&
                glm::dot(glm::normalize(offset), c.direction) < c.outerCosine)
                continue;
            const glm::vec4 clip = viewProjection * glm::vec4(c.position + offset, 1.0f);
            ASSERT_GT(clip.w, 0.0f) << c.name;
            // The point lies on the line of sight through this pixel position (pixel centres at
            // whole numbers).
            const glm::vec2 pixel =
                (glm::vec2(clip) / clip.w + 1.0f) * 0.5f * glm::vec2(float(WIDTH), float(HEIGHT)) - 0.5f;
            if (pixel.x < 0.0f || pixel.y < 0.0f || pixel.x > float(WIDTH - 1) || pixel.y > float(HEIGHT - 1))
                continue;
            ++inFrame;
            ASSERT_TRUE(pixel.x >= float(bounds.x) && pixel.x <= float(bounds.x + bounds.z - 1) &&
                        pixel.y >= float(bounds.y) && pixel.y <= float(bounds.y + bounds.w - 1))
                << c.name << ": (" << pixel.x << ", " << pixel.y << ") outside " << bounds.x << " " << bounds.y << " "
                << bounds.z << " " << bounds.w;
        }
        EXPECT_EQ(inFrame == 0, c.empty) << c.name;
    }
}

// A light whose reach covers part of the frame tests only those pixels and clears the others
// to lit: none keeps what the mask held, the shadow in reach is drawn, and the scissor is off
// again after the light.
TEST_F(ShadowCasterTest, ALightsMaskOutsideItsReachIsLit)
{
    const glm::vec3 position(-2.0f, 4.0f, 0.0f);
    const float radius = 5.5f;
    const struct
    {
        const char* name;
        ShadowCaster::ShadowMode mode;
    } modes[] = {{"PCF", ShadowCaster::SHADOW_MODE_PCF},
                 {"MSM", ShadowCaster::SHADOW_MODE_MSM},
                 {"traced", ShadowCaster::SHADOW_MODE_RAYTRACED}};
    for (const auto& [modeName, mode] : modes)
        for (const Light::Type type : {Light::TYPE_POINT, Light::TYPE_SPOT})
        {
            const std::string name = std::string(type == Light::TYPE_POINT ? "point, " : "spot, ") + modeName;
            TearDown();
            SetUp();
            BoxStructure structure;
            m_lighting->m_accelerationStructure = &structure;
            addGroundAndCube();
            ShadowCaster* caster = addCaster({type, position, glm::normalize(glm::vec3(0.3f, -1.0f, 0.0f)), radius},
                                             mode, 512);
            ASSERT_NE(caster, nullptr);
            ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << name;
            FillStaleMask(0.5f);
            ASSERT_EQ(caster->preDraw(*m_scene), ERROR_CODE_NONE) << name;
            EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST)) << name;
            const std::vector<float> values = ReadChannel(0);
            const float unitsPerPixel = 20.0f * std::tan(RenderInterface::s_camera.m_fovY * 0.5f) / float(SIZE);
            uint outside = 0;
            for (uint y = 0; y < SIZE; ++y)
                for (uint x = 0; x < SIZE; ++x)
                {
                    const glm::vec3 ground((float(x) + 0.5f - float(SIZE / 2)) * unitsPerPixel, 0.0f,
                                           (float(SIZE / 2) - float(y) - 0.5f) * unitsPerPixel);
                    // The cube hides the ground around the origin.
                    if (std::abs(ground.x) < 1.0f && std::abs(ground.z) < 1.0f)
                        continue;
                    if (glm::distance(ground, position) <= radius + 2.0f * unitsPerPixel)
                        continue;
                    ++outside;
                    ASSERT_EQ(At(values, {x, y}), 1.0f) << name << " at " << x << ", " << y;
                }
            EXPECT_GT(outside, SIZE * SIZE / 4) << name;
            EXPECT_NEAR(At(values, GroundPixel(0.9f, 0.0f)), 0.0f, 0.05f) << name << ", in the cube's shadow";
            EXPECT_NEAR(At(values, GroundPixel(-2.0f, 2.0f)), 1.0f, 0.05f) << name << ", lit in reach";
        }
}

// Traced against a structure that answers on the CPU, the light's channel is dark at exactly the
// pixels whose rays hit the box; the structure is built in the frame, and a new buffer size
// makes new ray buffers.
TEST_F(ShadowCasterTest, TracedShadowsDarkenExactlyThePixelsWhoseRaysHit)
{
    BoxStructure structure;
    m_lighting->m_accelerationStructure = &structure;
    addGroundAndCube();
    ShadowCaster* caster =
        addCaster(SPOT, ShadowCaster::SHADOW_MODE_RAYTRACED);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    EXPECT_EQ(structure.m_builds, 1u);
    EXPECT_EQ(caster->m_rayBuffer.getElementCount(), SIZE * SIZE);
    EXPECT_EQ(caster->m_rayHitBuffer.getElementCount(), SIZE * SIZE);

    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    std::set<uint> hitPixels;
    std::set<uint> missPixels;
    for (size_t i = 0; i < structure.m_rays.size(); ++i)
    {
        const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(structure.m_rays[i].origin, 1.0f);
        const glm::vec2 window = (glm::vec2(clip) / clip.w * 0.5f + 0.5f) * float(SIZE);
        const uint pixel = uint(window.y) * SIZE + uint(window.x);
        (structure.m_hits[i] ? hitPixels : missPixels).insert(pixel);
    }
    EXPECT_GT(hitPixels.size(), 10u);
    EXPECT_GT(missPixels.size(), 100u);
    const std::vector<float> values = ReadChannel(0);
    for (uint pixel = 0; pixel < SIZE * SIZE; ++pixel)
        EXPECT_NEAR(values[pixel], hitPixels.count(pixel) ? 0.0f : 1.0f, 0.01f)
            << "pixel " << pixel % SIZE << ", " << pixel / SIZE << (missPixels.count(pixel) ? ", ray missed" : "");

    ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE / 2, SIZE / 2), ERROR_CODE_NONE);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    EXPECT_EQ(caster->m_rayBuffer.getElementCount(), SIZE * SIZE / 4);
    EXPECT_EQ(caster->m_rayHitBuffer.getElementCount(), SIZE * SIZE / 4);
    ASSERT_EQ(GeometryBuffer::CreateBuffers(SIZE, SIZE), ERROR_CODE_NONE);
}

// The system's own brickmap, built over the captured ground and cube, darkens the same pixels as
// a CPU trace of the same rays against the cube; hits that another structure left in the same
// ray buffers do not come back.
TEST_F(ShadowCasterTest, TracedShadowsWithTheBrickmapMatchACpuTraceOfTheSameRays)
{
    BoxStructure box;
    m_lighting->m_accelerationStructure = &box;
    addGroundAndCube();
    addCaster(SPOT, ShadowCaster::SHADOW_MODE_RAYTRACED);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    const std::vector<float> expected = ReadChannel(0);
    const glm::uvec2 shadowed = GroundPixel(1.5f, 0.0f);
    ASSERT_NEAR(At(expected, shadowed), 0.0f, 0.01f) << "the box shadows the ground";

    m_lighting->m_accelerationStructure = &m_lighting->m_brickmap;
    const LogCapture log;
    for (int frame = 0; frame < 2; ++frame)
    {
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << "frame " << frame;
        EXPECT_NE(m_lighting->m_brickmap.m_sourceStream, nullptr) << "frame " << frame;
        const std::vector<float> values = ReadChannel(0);
        // Rays that graze the cube's edges may fall either way in single precision.
        uint differing = 0;
        for (uint pixel = 0; pixel < SIZE * SIZE; ++pixel)
            differing += std::abs(values[pixel] - expected[pixel]) > 0.01f ? 1u : 0u;
        EXPECT_LE(differing, SIZE * SIZE / 500) << "frame " << frame;
        EXPECT_NEAR(At(values, shadowed), 0.0f, 0.01f) << "frame " << frame;
        EXPECT_NEAR(At(values, GroundPixel(-2.5f, 0.0f)), 1.0f, 0.01f) << "frame " << frame;
    }
    EXPECT_EQ(log.count("failed"), 0u);
}

// The ray and hit buffers are made again when either is missing or of the wrong size; a hit
// buffer out of step with the ray buffer would have the structure write past its end.
TEST_F(ShadowCasterTest, RayAndHitBuffersAreRemadeWhenEitherIsWrong)
{
    BoxStructure structure;
    m_lighting->m_accelerationStructure = &structure;
    addGroundAndCube();
    ShadowCaster* caster = addCaster(SPOT, ShadowCaster::SHADOW_MODE_RAYTRACED);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    const std::vector<float> expected = ReadChannel(0);
    const struct
    {
        const char* name;
        void (*spoil)(ShadowCaster& caster);
    } cases[] = {
        {"no hit buffer", [](ShadowCaster& c) { c.m_rayHitBuffer.destroy(); }},
        {"a smaller hit buffer", [](ShadowCaster& c) { EXPECT_EQ(c.m_rayHitBuffer.create(7), ERROR_CODE_NONE); }},
        {"no ray buffer", [](ShadowCaster& c) { c.m_rayBuffer.destroy(); }},
        {"a larger ray buffer",
         [](ShadowCaster& c) { EXPECT_EQ(c.m_rayBuffer.create(SIZE * SIZE + 1), ERROR_CODE_NONE); }},
    };
    for (const auto& c : cases)
    {
        c.spoil(*caster);
        EXPECT_EQ(shadowFrame(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(caster->m_rayBuffer.getElementCount(), SIZE * SIZE) << c.name;
        EXPECT_EQ(caster->m_rayHitBuffer.getElementCount(), SIZE * SIZE) << c.name;
        EXPECT_EQ(ReadChannel(0), expected) << c.name;
    }
}

// The ray and hit buffers hold one ray for each tile the light can reach rather than for the
// whole frame; when its reach grows they grow with it, and every ray of the larger range is
// traced.
TEST_F(ShadowCasterTest, RayBuffersHoldTheTilesTheLightReaches)
{
    BoxStructure structure;
    m_lighting->m_accelerationStructure = &structure;
    addGroundAndCube();
    // Low over the ground in a corner of the view, reaching a patch of it.
    ShadowCaster* caster = addCaster({Light::TYPE_POINT, {2.5f, 0.5f, 2.5f}, {0.0f, -1.0f, 0.0f}, 1.0f},
                                     ShadowCaster::SHADOW_MODE_RAYTRACED);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    const uint nearCapacity = caster->m_rayBuffer.getElementCount();
    EXPECT_LT(nearCapacity, SIZE * SIZE / 2) << "a near light keeps rays for its part of the view";
    EXPECT_EQ(caster->m_rayHitBuffer.getElementCount(), nearCapacity);
    EXPECT_GT(structure.m_rays.size(), 10u);
    EXPECT_LE(structure.m_rays.size(), size_t(nearCapacity));

    caster->m_lightRef.resolve()->m_outerRadius = 100.0f;
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    EXPECT_EQ(caster->m_rayBuffer.getElementCount(), SIZE * SIZE);
    EXPECT_EQ(caster->m_rayHitBuffer.getElementCount(), SIZE * SIZE);
    EXPECT_GT(structure.m_rays.size(), size_t(SIZE) * SIZE / 2) << "the light now reaches most of the view";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// A shadow program that does not build skips the light's pass: the frame fails with code 4
// before opaque drawing, the caster's own pass does too, and the light's channel keeps what it
// held; each kernel's build is logged once (the frame's test over the volume, whose mask came in
// lit, and the clear of the stale mask in the caster's own passes).
TEST_F(ShadowCasterTest, AShadowProgramThatDidNotBuildLeavesTheChannel)
{
    addGroundAndCube();
    ShadowCaster* caster = addCaster(SPOT, ShadowCaster::SHADOW_MODE_PCF);
    const TestSupport::BrokenStageScope brokenStage(ShadowCaster::s_shadowsProgram,
                                                    ShadowCaster::s_shadowsProgram.m_fragmentSource);
    const LogCapture log;
    EXPECT_EQ(shadowFrame(), ERROR_CODE_INVALID_DATA);
    EXPECT_EQ(log.count("performShadowMapping(*it)' failed"), 1u);
    FillStaleMask(0.5f);
    const std::vector<float> before = ReadChannel(0);
    for (int pass = 0; pass < 2; ++pass)
    {
        EXPECT_EQ(caster->preDraw(*m_scene), ERROR_CODE_INVALID_DATA) << "pass " << pass;
        EXPECT_EQ(ReadChannel(0), before) << "pass " << pass;
    }
    EXPECT_EQ(log.count("Failed to compile shader program object for program `Shadows' and kernel "
                        "`DrawShadowsInVolume'"),
              1u);
    EXPECT_EQ(log.count("Failed to compile shader program object for program `Shadows' and kernel `ClearShadows'"),
              1u);
    EXPECT_EQ(log.count("Failed to compile shader program object for program `Shadows'"), 2u);
}

// A caster asks the frame for its light's map in the filtered modes and for the structure in
// the traced one; a light without the shadow flag asks for nothing.
TEST_F(ShadowCasterTest, UpdateAsksForWhatItsModeNeeds)
{
    const struct
    {
        const char* name;
        uint mode;
        bool castsShadows;
        bool map;
        bool structure;
    } cases[] = {{"PCF", 0, true, true, false},        {"MSM", 1, true, true, false},
                 {"traced", 2, true, false, true},     {"past the modes", 3, true, false, false},
                 {"without the flag", 0, false, false, false}};
    for (const auto& c : cases)
    {
        TearDown();
        SetUp();
        ShadowCaster* caster = addCaster(SPOT, ShadowCaster::ShadowMode(c.mode));
        Light* light = caster->m_lightRef.resolve();
        if (!c.castsShadows)
            light->m_flags &= ~CASTS;
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(m_lighting->update(*m_scene, 0.0f), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(Scene::s_shadowMapEntries.find(light->m_id) != nullptr, c.map) << c.name;
        EXPECT_EQ(m_lighting->m_requestFlags == LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE, c.structure)
            << c.name;
        EXPECT_EQ(caster->m_lightRefs.size(), 1u) << c.name;
    }
}

// Scratch textures the cache cannot give end the light's pass with code 7: no moments or rays
// are computed on the empty stand-in while the pass reports success.
TEST_F(ShadowCasterTest, MissingScratchTexturesEndThePass)
{
    const struct
    {
        const char* name;
        ShadowCaster::ShadowMode mode;
        const char* message;
    } cases[] = {
        {"moments", ShadowCaster::SHADOW_MODE_MSM, "Moment shadow mapping has no 128x128x1 scratch moment maps"},
        {"rays", ShadowCaster::SHADOW_MODE_RAYTRACED, "Ray-traced shadows have no scratch ray mask or index"}};
    for (const auto& c : cases)
    {
        TearDown();
        SetUp();
        BoxStructure structure;
        m_lighting->m_accelerationStructure = &structure;
        addGroundAndCube();
        addCaster(SPOT, c.mode);
        TextureCache::Destroy();
        const LogCapture log;
        EXPECT_EQ(shadowFrame(), ERROR_CODE_OUT_OF_MEMORY) << c.name;
        EXPECT_EQ(log.count(c.message), 1u) << c.name;
        EXPECT_TRUE(structure.m_rays.empty()) << c.name << ": nothing was traced";
        ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
    }
}

// A traced light has the system capture the scene's ray-traced instances before it traces: the
// stream holds the ground and the cube, every triangle of both, inside their box.
TEST_F(ShadowCasterTest, TracedShadowsCaptureTheRayTracedInstances)
{
    const ObjectRef<Mesh> cube = addGroundAndCube();
    addCaster(SPOT, ShadowCaster::SHADOW_MODE_RAYTRACED);
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    const Raytracing::TriangleStream& stream = m_lighting->m_triangleStream;
    ASSERT_TRUE(stream.isCreated());
    EXPECT_EQ(stream.m_shapeCount, 2u);
    uint expectedTriangles = 0;
    for (const Instance& instance : std::span(m_scene->getObjects<Instance>(), m_scene->m_instances.m_count))
        expectedTriangles += instance.m_mesh.resolve()->m_indexCount / 3;
    EXPECT_GT(expectedTriangles, cube.resolve()->m_indexCount / 3);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    uint triangles = 0;
    glGetNamedBufferSubData(stream.m_triangleCountBuffer.getBuffer(), 0, sizeof(uint), &triangles);
    EXPECT_EQ(triangles, expectedTriangles);
    Raytracing::StreamBounds bounds{};
    glGetNamedBufferSubData(stream.m_aabbBuffer.getBuffer(), 0, sizeof(bounds), &bounds);
    EXPECT_NEAR(bounds.m_min.x, -10.0f, 1e-4f);
    EXPECT_NEAR(bounds.m_max.z, 10.0f, 1e-4f);
    EXPECT_NEAR(bounds.m_min.y, 0.0f, 1e-4f);
    EXPECT_NEAR(bounds.m_max.y, 2.5f, 1e-4f);
}

// The acceleration structure lives only while a component traces: once its light has been out of
// the frame for more than the idle limit, the structure and its triangle stream are given back,
// and when the light comes back they are made again at the capacity they had, with the same
// shadow as before to the bit.
TEST_F(ShadowCasterTest, AnUnusedStructureIsGivenBackAndMadeAgainWithTheSameShadow)
{
    addGroundAndCube();
    ASSERT_NE(addCaster(SPOT, ShadowCaster::SHADOW_MODE_RAYTRACED), nullptr);
    Light& light = m_scene->getObjects<Light>()[0];
    const Raytracing::TriangleStream& stream = m_lighting->m_triangleStream;
    ASSERT_EQ(m_lighting->m_triangleStream.create(4096), ERROR_CODE_NONE) << "a capacity other than the first";
    ASSERT_EQ(turn(), ERROR_CODE_NONE);
    const std::vector<float> before = ReadChannel(0);
    ASSERT_NEAR(At(before, GroundPixel(1.5f, 0.0f)), 0.0f, 0.01f) << "the cube shadows the ground";

    light.m_flags |= Light::LIGHT_FLAG_UNLINKED;
    for (uint idle = 1; idle <= LightingSystem::IDLE_TURN_LIMIT; ++idle)
    {
        ASSERT_EQ(turn(), ERROR_CODE_NONE) << "idle turn " << idle;
        EXPECT_TRUE(stream.isCreated()) << "kept through idle turn " << idle;
    }
    ASSERT_EQ(turn(), ERROR_CODE_NONE);
    EXPECT_FALSE(stream.isCreated());
    EXPECT_EQ(m_lighting->m_brickmap.getMemoryUsage(), 0u);
    EXPECT_EQ(m_lighting->m_brickmap.m_sourceStream, nullptr);

    light.m_flags &= ~uint(Light::LIGHT_FLAG_UNLINKED);
    ASSERT_EQ(turn(), ERROR_CODE_NONE);
    ASSERT_TRUE(stream.isCreated());
    EXPECT_EQ(stream.getTriangleCapacity(), 4096u);
    EXPECT_EQ(ReadChannel(0), before);
}

// The triangle stream is made for the triangles about to be captured (half as many again, at
// least the floor), and made again at once when a capture brings more than it holds: every
// triangle is in the first capture, with no wait for the count to come back.
TEST_F(ShadowCasterTest, TheTriangleStreamIsMadeForTheCapturedTriangles)
{
    addGroundAndCube();
    ASSERT_NE(addCaster(SPOT, ShadowCaster::SHADOW_MODE_RAYTRACED), nullptr);
    uint expectedTriangles = 0;
    for (const Instance& instance : std::span(m_scene->getObjects<Instance>(), m_scene->m_instances.m_count))
        expectedTriangles += instance.m_mesh.resolve()->m_indexCount / 3;
    ASSERT_GT(expectedTriangles, 4u);
    const Raytracing::TriangleStream& stream = m_lighting->m_triangleStream;

    const struct
    {
        const char* name;
        uint madeBefore;
        uint capacity;
    } cases[] = {
        {"no stream yet", 0, LightingSystem::MIN_TRIANGLE_CAPACITY},
        {"a stream too small", 4, LightingSystem::MIN_TRIANGLE_CAPACITY},
        {"a stream large enough", 4096, 4096},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(m_lighting->releaseAccelerationStructure(), ERROR_CODE_NONE) << c.name;
        if (c.madeBefore != 0)
        {
            ASSERT_EQ(m_lighting->m_triangleStream.create(c.madeBefore), ERROR_CODE_NONE) << c.name;
        }
        const LogCapture log;
        ASSERT_EQ(turn(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(stream.getTriangleCapacity(), c.capacity) << c.name;
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        uint triangles = 0;
        glGetNamedBufferSubData(stream.m_triangleCountBuffer.getBuffer(), 0, sizeof(uint), &triangles);
        EXPECT_EQ(triangles, expectedTriangles) << c.name;
        EXPECT_EQ(log.count("re-allocating"), 0u) << c.name;
    }
}

// The moment map filtered in a row pass and a column pass equals the square box filter of the
// moments taken in one pass (the reference below), clamped at the map's edges, on every layer of
// a map of odd sides: each layer is drawn on its own.
TEST_F(ShadowCasterTest, FilteredMomentsMatchTheSquareBoxFilterOfTheDepths)
{
    constexpr uint WIDTH = 13;
    constexpr uint HEIGHT = 9;
    constexpr uint LAYERS = 2;
    constexpr int RADIUS = 2;
    Texture2DArray map;
    Texture2DArray rows;
    Texture2DArray moments;
    ASSERT_EQ(map.create(WIDTH, HEIGHT, LAYERS, TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
    // One layer of row sums serves every layer.
    ASSERT_EQ(rows.create(WIDTH, HEIGHT, 1, TEXEL_FORMAT_RGBA32F), ERROR_CODE_NONE);
    ASSERT_EQ(moments.create(WIDTH, HEIGHT, LAYERS, TEXEL_FORMAT_RGBA32F), ERROR_CODE_NONE);
    // A sharp step and a ramp, different on each layer, inside the depths a map can hold.
    std::vector<float> depths(size_t(WIDTH) * HEIGHT * LAYERS);
    for (uint layer = 0; layer < LAYERS; ++layer)
        for (uint y = 0; y < HEIGHT; ++y)
            for (uint x = 0; x < WIDTH; ++x)
                depths[(size_t(layer) * HEIGHT + y) * WIDTH + x] =
                    (x + layer * 3 < 6 ? 0.3f : 0.9f) - 0.02f * float(y) + 0.01f * float(layer);
    glTextureSubImage3D(map.getTexture(), 0, 0, 0, 0, WIDTH, HEIGHT, LAYERS, GL_DEPTH_COMPONENT, GL_FLOAT,
                        depths.data());
    {
        const Rendering::Internal::BindingsScope bindings(ShadowCaster::s_shadowsProgram);
        ASSERT_EQ(ShadowCaster::ComputeShadowMoments(map, rows, moments), ERROR_CODE_NONE);
    }

    const auto depthAt = [&](uint layer, int x, int y) {
        x = std::clamp(x, 0, int(WIDTH) - 1);
        y = std::clamp(y, 0, int(HEIGHT) - 1);
        return double(depths[(size_t(layer) * HEIGHT + uint(y)) * WIDTH + uint(x)]) * 2.0 - 1.0;
    };
    for (uint layer = 0; layer < LAYERS; ++layer)
    {
        const std::vector<float> read = ReadTexture(moments, WIDTH, HEIGHT, 4, 0, layer);
        for (uint y = 0; y < HEIGHT; ++y)
            for (uint x = 0; x < WIDTH; ++x)
            {
                double expected[4] = {};
                for (int dy = -RADIUS; dy <= RADIUS; ++dy)
                    for (int dx = -RADIUS; dx <= RADIUS; ++dx)
                    {
                        const double z = depthAt(layer, int(x) + dx, int(y) + dy);
                        expected[0] += z;
                        expected[1] += z * z;
                        expected[2] += z * z * z;
                        expected[3] += z * z * z * z;
                    }
                for (uint k = 0; k < 4; ++k)
                    EXPECT_NEAR(read[(size_t(y) * WIDTH + x) * 4 + k], expected[k] / 25.0, 1e-5)
                        << "layer " << layer << ", texel (" << x << ", " << y << "), moment " << k + 1;
            }
    }
}

// A moment-mapped light keeps its filtered moments while its map's depths stay as they were: a
// still frame filters no layer and shadows as the frame before, bit for bit; moving the cube
// filters again only the layers whose views it changed (the spot's one, some of the point
// light's six faces), into the shadow a caster whose moments are all filtered afresh draws.
TEST_F(ShadowCasterTest, MomentsAreFilteredAgainOnlyForTheLayersDrawnAgain)
{
    const struct
    {
        const char* name;
        LightSetup light;
        uint layers;
    } lights[] = {{"spot", SPOT, 1}, {"point", {Light::TYPE_POINT, LIGHT_POSITION, LIGHT_DIRECTION, 20}, 6}};
    uint filtered = 0;
    const TestSupport::DrawLog draws;
    draws.s_observer = [&filtered](const std::string& kernel) { filtered += kernel == "PopulateShadowMoments"; };
    for (const auto& l : lights)
    {
        TearDown();
        SetUp();
        const ObjectRef<Mesh> cube = addGroundAndCube();
        ShadowCaster* caster = addCaster(l.light, ShadowCaster::SHADOW_MODE_MSM);
        ASSERT_NE(caster, nullptr) << l.name;
        filtered = 0;
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << l.name;
        EXPECT_EQ(filtered, l.layers) << l.name << ": the first frame filters every layer";
        const std::vector<float> first = ReadChannel(0);
        EXPECT_NEAR(At(first, GroundPixel(1.5f, 0.0f)), 0.0f, 0.05f) << l.name << ": the cube's shadow";

        filtered = 0;
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << l.name;
        EXPECT_EQ(filtered, 0u) << l.name << ": a still frame filters nothing";
        EXPECT_EQ(ReadChannel(0), first) << l.name << ": and shadows as before";

        Transform* cubeTransform = nullptr;
        for (const Instance& instance : std::span(m_scene->getObjects<Instance>(), m_scene->m_instances.m_count))
            if (instance.m_mesh.resolve() == cube.resolve())
                cubeTransform = instance.m_transform.resolve();
        ASSERT_NE(cubeTransform, nullptr) << l.name;
        cubeTransform->m_worldMatrix =
            glm::scale(glm::translate(glm::mat4(1.0f), {-1.0f, 2.0f, 0.0f}), glm::vec3(0.5f));
        filtered = 0;
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << l.name;
        EXPECT_GE(filtered, 1u) << l.name << ": the moved cube's layers are filtered again";
        if (l.layers > 1)
        {
            EXPECT_LT(filtered, l.layers) << l.name << ": the faces that do not see it are not";
        }
        const std::vector<float> moved = ReadChannel(0);
        EXPECT_NE(moved, first) << l.name << ": the shadow moved";

        ASSERT_EQ(caster->m_keptMoments.size(), 1u) << l.name;
        caster->m_keptMoments[0].m_layerVersions.fill(0);
        filtered = 0;
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << l.name;
        EXPECT_EQ(filtered, l.layers) << l.name << ": forgotten moments are filtered again";
        EXPECT_EQ(ReadChannel(0), moved) << l.name << ": into the same shadow";
    }
}

// A still scene keeps its structure once the captures have settled; moving the cube, or any new
// geometry in the vertex data store, has it captured and built again. The brickmap built after
// the move shadows the ground where the cube's new shadow falls and no longer where the old one fell.
TEST_F(ShadowCasterTest, AStillSceneKeepsItsStructureAndAMovedCubeRebuildsIt)
{
    constexpr uint STEADY = LightingSystem::STEADY_CAPTURE_COUNT;
    BoxStructure box;
    m_lighting->m_accelerationStructure = &box;
    const ObjectRef<Mesh> cube = addGroundAndCube();
    addCaster(SPOT, ShadowCaster::SHADOW_MODE_RAYTRACED);
    for (uint frame = 0; frame < STEADY + 3; ++frame)
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << "frame " << frame;
    EXPECT_EQ(box.m_builds, STEADY) << "the still scene stops being captured";
    EXPECT_NEAR(At(ReadChannel(0), GroundPixel(1.5f, 0.0f)), 0.0f, 0.01f) << "the kept structure still shadows";

    Transform* cubeTransform = nullptr;
    for (const Instance& instance : std::span(m_scene->getObjects<Instance>(), m_scene->m_instances.m_count))
        if (instance.m_mesh.resolve() == cube.resolve())
            cubeTransform = instance.m_transform.resolve();
    ASSERT_NE(cubeTransform, nullptr);
    // Moved left, towards the light: its shadow falls about x = -1 on the same line.
    cubeTransform->m_worldMatrix =
        glm::scale(glm::translate(glm::mat4(1.0f), {-2.0f, 2.0f, 0.0f}), glm::vec3(0.5f));
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    EXPECT_EQ(box.m_builds, STEADY + 1) << "the moved cube is captured again";

    for (uint frame = 0; frame < STEADY + 1; ++frame)
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << "frame " << frame;
    const uint settled = box.m_builds;
    ASSERT_TRUE(Scene::CreateCubeMesh(*m_scene).isValid());
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    EXPECT_EQ(box.m_builds, settled + 1) << "new geometry in the store is captured again";

    // The system's own structure: settled over the moved cube, then the cube moved back.
    m_lighting->m_accelerationStructure = &m_lighting->m_brickmap;
    for (uint frame = 0; frame < STEADY + 2; ++frame)
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << "frame " << frame;
    const std::vector<float> moved = ReadChannel(0);
    EXPECT_NEAR(At(moved, GroundPixel(-1.0f, 0.0f)), 0.0f, 0.01f) << "shadow of the moved cube";
    EXPECT_NEAR(At(moved, GroundPixel(1.5f, 0.0f)), 1.0f, 0.01f) << "no shadow where the cube was";
    cubeTransform->m_worldMatrix = glm::scale(glm::translate(glm::mat4(1.0f), {0.0f, 2.0f, 0.0f}), glm::vec3(0.5f));
    ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
    const std::vector<float> back = ReadChannel(0);
    EXPECT_NEAR(At(back, GroundPixel(1.5f, 0.0f)), 0.0f, 0.01f) << "shadow of the cube moved back";
    EXPECT_NEAR(At(back, GroundPixel(-1.0f, 0.0f)), 1.0f, 0.01f) << "no shadow where it fell";
}

// Rays start only from surfaces the light reaches: inside its outer radius and, for a spot,
// inside its outer cone. The pixels it does not reach read lit, as the light adds nothing there;
// a light that reaches the whole view spawns a ray from every lit-facing surface.
TEST_F(ShadowCasterTest, RaysStartOnlyWhereTheLightReaches)
{
    constexpr float OUTER_COSINE = 0.95f;
    const struct
    {
        const char* name;
        LightSetup setup;
        float spotOuterCosine;
    } cases[] = {
        {"near point light", {Light::TYPE_POINT, {1.5f, 1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 3.0f}, -1.0f},
        {"narrow spot", {Light::TYPE_SPOT, LIGHT_POSITION, LIGHT_DIRECTION, 20.0f}, OUTER_COSINE},
    };
    size_t wideRays = 0;
    {
        BoxStructure structure;
        m_lighting->m_accelerationStructure = &structure;
        addGroundAndCube();
        addCaster({Light::TYPE_POINT, {1.5f, 1.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, 100.0f},
                  ShadowCaster::SHADOW_MODE_RAYTRACED);
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE);
        wideRays = structure.m_rays.size();
    }
    for (const auto& c : cases)
    {
        TearDown();
        SetUp();
        BoxStructure structure;
        m_lighting->m_accelerationStructure = &structure;
        addGroundAndCube();
        ShadowCaster* caster = addCaster(c.setup, ShadowCaster::SHADOW_MODE_RAYTRACED);
        ASSERT_NE(caster, nullptr) << c.name;
        Light* light = caster->m_lightRef.resolve();
        if (c.spotOuterCosine > -1.0f)
        {
            light->m_spotOuterAngle = 2.0f * std::acos(c.spotOuterCosine);
            light->m_spotInnerAngle = light->m_spotOuterAngle * 0.5f;
        }
        ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << c.name;
        EXPECT_GT(structure.m_rays.size(), 10u) << c.name;
        EXPECT_LT(structure.m_rays.size() * 2, wideRays) << c.name << ": most surfaces lie out of reach";
        for (const BoxStructure::Ray& ray : structure.m_rays)
        {
            const glm::vec3 offset = c.setup.position - ray.origin;
            EXPECT_LT(glm::length(offset), c.setup.outerRadius + 0.01f) << c.name;
            if (c.spotOuterCosine > -1.0f)
            {
                EXPECT_GT(glm::dot(-glm::normalize(offset), glm::normalize(c.setup.direction)), c.spotOuterCosine - 0.01f)
                    << c.name;
            }
        }
    }
    EXPECT_GT(wideRays, size_t(SIZE) * SIZE / 2) << "the wide light traces most of the view";
}

// In every mode, the shadow that falls past the light's outer radius is not drawn: the light adds
// nothing there. Inside the radius the same shadow stays. The cube's shadow spans x = 0.3 to 3 on
// the ground; x = 2.7 lies 8.3 from the light, x = 1.5 lies 7.5 from it.
TEST_F(ShadowCasterTest, ShadowsPastTheLightsReachAreLeftLit)
{
    const struct
    {
        const char* name;
        ShadowCaster::ShadowMode mode;
    } cases[] = {{"PCF", ShadowCaster::SHADOW_MODE_PCF},
                 {"MSM", ShadowCaster::SHADOW_MODE_MSM},
                 {"traced", ShadowCaster::SHADOW_MODE_RAYTRACED}};
    for (const auto& c : cases)
        for (const float radius : {20.0f, 8.0f})
        {
            TearDown();
            SetUp();
            BoxStructure structure;
            m_lighting->m_accelerationStructure = &structure;
            addGroundAndCube();
            addCaster({Light::TYPE_SPOT, LIGHT_POSITION, LIGHT_DIRECTION, radius}, c.mode, 256);
            ASSERT_EQ(shadowFrame(), ERROR_CODE_NONE) << c.name;
            const std::vector<float> values = ReadChannel(0);
            const std::string name = std::string(c.name) + ", radius " + std::to_string(int(radius));
            EXPECT_LT(At(values, GroundPixel(1.5f, 0.0f)), 0.1f) << name << ": in reach, shadowed";
            if (radius > 10.0f)
                EXPECT_LT(At(values, GroundPixel(2.7f, 0.0f)), 0.5f) << name << ": the shadow reaches x = 2.7";
            else
                EXPECT_NEAR(At(values, GroundPixel(2.7f, 0.0f)), 1.0f, 1e-3f) << name << ": out of reach, lit";
        }
}
