#include "../ContainerTestSupport.h"
#include "LightTestSupport.h"

#include "Rendering/RenderInterface.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::AddLight;
using TestSupport::LightSetup;

namespace
{
    // Light gathering against a square camera at the origin looking down -z (near 0.1, far 100),
    // over a scene of its own.
    class LightGathering : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            TestSupport::ResetLightTables();
            if (GeometryBuffer::s_lights.getCount() < SceneConfig::MAX_LIGHT_COUNT)
            {
                ASSERT_EQ(GeometryBuffer::s_lights.resize(SceneConfig::MAX_LIGHT_COUNT), ERROR_CODE_NONE);
            }
            if (GeometryBuffer::s_areaLights.getCount() < SceneConfig::MAX_LIGHT_COUNT)
            {
                ASSERT_EQ(GeometryBuffer::s_areaLights.resize(SceneConfig::MAX_LIGHT_COUNT), ERROR_CODE_NONE);
            }
            m_savedCamera = RenderInterface::s_camera;
        }

        void TearDown() override
        {
            m_scene.clear();
            TestSupport::ResetLightTables();
            GeometryBuffer::s_useLtcSwitch.m_enabled = false;
            RenderInterface::s_camera = m_savedCamera;
        }

        ErrorCode gather() { return LightCulling::GatherLights(m_scene, TestSupport::SquareCamera()); }

        std::vector<const Light*> gatheredLights() const
        {
            std::vector<const Light*> lights;
            for (uint i = 0; i < LightCulling::s_lightCount; ++i)
                lights.push_back(GeometryBuffer::s_lights[i].m_light);
            return lights;
        }

        Scene m_scene;
        Camera m_savedCamera;
    };
} // namespace

// Which lights a frame keeps: enabled, coloured lights that can reach the view, and every
// shadow caster; area lights keep their shape records whether or not they reach the view.
TEST_F(LightGathering, KeepsTheLightsThatCanReachTheView)
{
    constexpr uint CASTS = Light::LIGHT_FLAG_SHADOW_CASTER;
    const struct
    {
        const char* name;
        LightSetup light;
        bool gathered;
        bool areaRecord;
    } cases[] = {
        {"point in front", {Light::TYPE_POINT, {0, 0, -10}}, true, false},
        {"unlinked", {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 5, Light::LIGHT_FLAG_UNLINKED}, false, false},
        {"flag bit 1", {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 5, 2}, false, false},
        {"unlinked shadow caster",
         {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 5, Light::LIGHT_FLAG_UNLINKED | CASTS},
         true,
         false},
        {"black", {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 5, 0, glm::vec3(0.0f)}, false, false},
        {"black with one negative channel",
         {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 5, 0, {-1, 0, 0}},
         false,
         false},
        {"one coloured channel", {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 5, 0, {0, 0, 0.1f}}, true, false},
        {"black shadow caster", {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 5, CASTS, glm::vec3(0.0f)}, true, false},
        {"wholly behind the near plane", {Light::TYPE_POINT, {0, 0, 10}}, false, false},
        {"reaching through the near plane", {Light::TYPE_POINT, {0, 0, 4}}, true, false},
        {"wholly outside the right plane", {Light::TYPE_POINT, {100, 0, -10}}, false, false},
        // The 40 degree view reaches 20 degrees either side: at 31 degrees the sphere stays 2.2
        // units outside; at 26.6 degrees it reaches 0.7 units into the view.
        {"beside the view by more than its radius", {Light::TYPE_POINT, {6, 0, -10}, {0, 0, -1}, 1}, false, false},
        {"reaching into the view from beside it", {Light::TYPE_POINT, {5, 0, -10}, {0, 0, -1}, 2}, true, false},
        {"above the view by more than its radius", {Light::TYPE_POINT, {0, 6, -10}, {0, 0, -1}, 1}, false, false},
        {"beyond the far plane", {Light::TYPE_POINT, {0, 0, -110}}, false, false},
        {"outer radius 0 behind the camera", {Light::TYPE_POINT, {0, 0, 10}, {0, 0, -1}, 0}, true, false},
        {"directional behind the camera", {Light::TYPE_DIRECTIONAL, {0, 0, 500}}, true, false},
        {"area out of view", {Light::TYPE_AREA, {0, 0, 10}}, false, true},
        {"area in view", {Light::TYPE_AREA, {0, 0, -10}}, true, true},
        {"disabled area", {Light::TYPE_AREA, {0, 0, -10}, {0, 0, -1}, 5, Light::LIGHT_FLAG_UNLINKED}, false, false},
    };
    for (const auto& c : cases)
    {
        m_scene.clear();
        TestSupport::ResetLightTables();
        const Light* light = AddLight(m_scene, c.light);
        ASSERT_EQ(gather(), ERROR_CODE_NONE) << c.name;
        EXPECT_EQ(LightCulling::s_lightCount, c.gathered ? 1u : 0u) << c.name;
        if (c.gathered && LightCulling::s_lightCount == 1)
        {
            EXPECT_EQ(GeometryBuffer::s_lights[0].m_light, light) << c.name;
        }
        EXPECT_EQ(LightCulling::s_areaLightCount, c.areaRecord ? 1u : 0u) << c.name;
        EXPECT_EQ(Scene::s_areaLightIndices.find(light->m_id) != nullptr, c.areaRecord) << c.name;
        EXPECT_EQ(GeometryBuffer::s_useLtcSwitch.m_enabled, c.areaRecord) << c.name;
    }
}

// A gathered light carries its view-space centre and cull radius; a directional light sits at
// the origin with radius 0.
TEST_F(LightGathering, RecordsViewSpaceSpheres)
{
    const Camera camera = [] {
        Camera turned = TestSupport::SquareCamera();
        turned.m_eye = glm::vec3(10.0f, 0.0f, 0.0f);
        turned.m_center = glm::vec3(10.0f, 0.0f, -1.0f);
        return turned;
    }();
    const Light* point = AddLight(m_scene, {Light::TYPE_POINT, {12, 1, -20}, {0, 0, -1}, 3});
    const Light* directional = AddLight(m_scene, {Light::TYPE_DIRECTIONAL, {5, 5, 5}, {0, -1, 0}, 3});
    ASSERT_EQ(LightCulling::GatherLights(m_scene, camera), ERROR_CODE_NONE);
    ASSERT_EQ(LightCulling::s_lightCount, 2u);
    const GeometryBuffer::VisibleLight& first = GeometryBuffer::s_lights[0];
    const GeometryBuffer::VisibleLight& second = GeometryBuffer::s_lights[1];
    EXPECT_EQ(first.m_light, directional);
    EXPECT_EQ(glm::vec4(first.m_x, first.m_y, first.m_z, first.m_radius), glm::vec4(0.0f));
    EXPECT_EQ(second.m_light, point);
    EXPECT_NEAR(second.m_x, 2.0f, 1e-5f);
    EXPECT_NEAR(second.m_y, 1.0f, 1e-5f);
    EXPECT_NEAR(second.m_z, -20.0f, 1e-5f);
    EXPECT_EQ(second.m_radius, 3.0f);

    // The program sees the camera's own matrices.
    const glm::mat4 view = glm::lookAt(camera.m_eye, camera.m_center, camera.m_up);
    GeometryBufferProgram& program = GeometryBuffer::s_program;
    glm::mat4 bound;
    std::memcpy(&bound, program.getParameter(program.m_viewMatrix).m_value, sizeof(bound));
    EXPECT_EQ(bound, view);
}

// The list is ordered by the nearest view depth of each sphere; a directional light (key 0)
// comes before every light wholly in front of the camera, and a light whose placement is broken
// goes last instead of breaking the sort.
TEST_F(LightGathering, SortsNearestFirst)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<const Light*> expected(6);
    expected[4] = AddLight(m_scene, {Light::TYPE_POINT, {0, 0, -50}, {0, 0, -1}, 1});
    expected[2] = AddLight(m_scene, {Light::TYPE_POINT, {0, 0, -10}, {0, 0, -1}, 1});
    expected[5] = AddLight(m_scene, {Light::TYPE_POINT, {0, 0, -30}, {0, 0, -1}, 1});
    expected[1] = AddLight(m_scene, {Light::TYPE_DIRECTIONAL, {0, 0, 0}, {0, -1, 0}});
    expected[0] = AddLight(m_scene, {Light::TYPE_POINT, {0, 0, 2}, {0, 0, -1}, 5});
    expected[3] = AddLight(m_scene, {Light::TYPE_SPOT, {0, 0, -40}, {0, 0, 1}, 25});
    Light* broken = const_cast<Light*>(expected[5]);
    broken->m_localMatrix[3] = glm::vec4(nan, nan, nan, 1.0f);
    ASSERT_EQ(gather(), ERROR_CODE_NONE);
    EXPECT_EQ(gatheredLights(), expected);
}

// An area light's record holds its four corners in world space, in the order
// (-1, -1), (1, -1), (1, 1), (-1, 1) of its own plane, and whether it shines on both sides.
TEST_F(LightGathering, AreaLightRecordsHoldTheWorldCorners)
{
    for (const bool twoSided : {false, true})
    {
        Light light;
        light.m_lightType = Light::TYPE_AREA;
        light.m_flags = twoSided ? uint(Light::LIGHT_FLAG_TWO_SIDED) : 0u;
        light.m_localMatrix = glm::scale(glm::translate(glm::mat4(1.0f), {1, 2, 3}), {2, 0.5f, 1});
        const GeometryBuffer::AreaLightRecord record = LightCulling::ComputeAreaLightRecord(light);
        const std::string name = twoSided ? "two-sided" : "one-sided";
        EXPECT_EQ(record.m_corners[0], glm::vec4(-1, 1.5f, 3, twoSided ? 1 : 0)) << name;
        EXPECT_EQ(record.m_corners[1], glm::vec4(3, 1.5f, 3, 1)) << name;
        EXPECT_EQ(record.m_corners[2], glm::vec4(3, 2.5f, 3, 1)) << name;
        EXPECT_EQ(record.m_corners[3], glm::vec4(-1, 2.5f, 3, 1)) << name;
    }
}

// The light arrays are made by the first gathering of a scene with lights: a scene without
// any gathers nothing and holds none, and without memory for them the gathering fails rather
// than writing nowhere.
TEST_F(LightGathering, TheFirstSceneWithLightsMakesTheArrays)
{
    const struct
    {
        const char* name;
        bool light;
        int allowedAllocations;
        ErrorCode code;
        uint arrays;
        uint gathered;
    } cases[] = {
        {"a scene without lights", false, -1, ERROR_CODE_NONE, 0, 0},
        {"no memory for the arrays", true, 0, ERROR_CODE_OUT_OF_MEMORY, 0, 0},
        {"a scene with a light", true, -1, ERROR_CODE_NONE, SceneConfig::MAX_LIGHT_COUNT, 1},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(GeometryBuffer::s_lights.resize(0), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(GeometryBuffer::s_areaLights.resize(0), ERROR_CODE_NONE) << c.name;
        m_scene.clear();
        if (c.light)
            AddLight(m_scene, {Light::TYPE_POINT, {0, 0, -10}});
        TestSupport::LogCapture log;
        ErrorCode code = ERROR_CODE_NONE;
        {
            const TestSupport::ScopedAllocator allocator(c.allowedAllocations);
            code = gather();
        }
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(GeometryBuffer::s_lights.getCount(), c.arrays) << c.name;
        EXPECT_EQ(GeometryBuffer::s_areaLights.getCount(), c.arrays) << c.name;
        EXPECT_EQ(LightCulling::s_lightCount, c.gathered) << c.name;
        EXPECT_EQ(log.count("Failed to allocate memory block"), c.code == ERROR_CODE_NONE ? 0u : 1u) << c.name;
    }
}
