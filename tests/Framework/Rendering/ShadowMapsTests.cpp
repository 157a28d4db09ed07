#include "../ContainerTestSupport.h"
#include "LightTestSupport.h"

#include "RenderInstance.h"
#include "Rendering/RenderPass.h"
#include "Rendering/ShadowMaps.h"
#include "ViewFrustum.h"

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Rendering;

namespace
{
    // How far a value lies from the nearest multiple of a step, in steps.
    float OffGrid(float value, float step)
    {
        const float steps = value / step;
        return std::abs(steps - std::round(steps));
    }

    glm::mat4 MainViewProjectionInverse(const Camera& camera)
    {
        const glm::dmat4 projection(glm::perspective(camera.m_fovY, camera.m_aspect, camera.m_near, camera.m_far));
        const glm::dmat4 view(glm::lookAt(camera.m_eye, camera.m_center, camera.m_up));
        return glm::mat4(glm::inverse(projection * view));
    }
} // namespace

// The split parameter blends the uniform split (0: the cascades end at 20, 40, 60 and 80 % of
// the camera's range) with the logarithmic one (1: cascade j ends at near x (far / near)^(t^3)
// with t = (j + 1) / 5); the blend weight is the cube root of the parameter.
TEST(ShadowCascades, SplitParameterBlendsUniformAndLogarithmicSplits)
{
    const float near = 0.5f;
    const float far = 200.0f;
    const auto logarithmic = [&](uint j) {
        const float t = float(j + 1) / 5.0f;
        return (near * std::pow(far / near, t * t * t) - near) / (far - near);
    };
    const struct
    {
        const char* name;
        float parameter;
        float logarithmicWeight;
    } cases[] = {{"uniform", 0.0f, 0.0f},
                 {"half", 0.125f, 0.5f},
                 {"logarithmic", 1.0f, 1.0f},
                 {"default", 0.975f, std::cbrt(0.975f)}};
    for (const auto& c : cases)
    {
        float splits[ShadowMaps::CASCADE_COUNT];
        ShadowMaps::ComputeCascadeSplits(near, far, c.parameter, splits);
        for (uint j = 0; j < ShadowMaps::CASCADE_COUNT; ++j)
        {
            const float uniform = float(j + 1) / 5.0f;
            const float expected = c.logarithmicWeight * logarithmic(j) + (1.0f - c.logarithmicWeight) * uniform;
            EXPECT_NEAR(splits[j], expected, 1e-5f) << c.name << ", cascade " << j;
            if (j > 0)
            {
                EXPECT_GT(splits[j], splits[j - 1]) << c.name << ", cascade " << j;
            }
        }
    }
}

// A cascade's camera looks along the light at the centre of its slice of the view frustum,
// from its radius away; the radius is a whole number of sixteenths and covers the slice.
TEST(ShadowCascades, CascadeCamerasEncloseTheirSlice)
{
    const Camera main = TestSupport::SquareCamera(0.1f, 50.0f);
    const glm::mat4 inverse = MainViewProjectionInverse(main);
    const struct
    {
        const char* name;
        glm::vec3 direction;
        glm::vec3 up;
    } cases[] = {{"slanted", glm::normalize(glm::vec3(1.0f, -2.0f, 0.5f)), {0, 1, 0}},
                 {"straight down", {0, -1, 0}, {0, 0, 1}},
                 {"straight up", {0, 1, 0}, {0, 0, 1}}};
    for (const auto& c : cases)
    {
        const Camera camera = ShadowMaps::ComputeCascadeCamera(inverse, 0.2f, 0.4f, c.direction);
        const float radius = glm::length(camera.m_eye - camera.m_center);
        EXPECT_EQ(camera.m_cameraType, Camera::TYPE_ORTHOGRAPHIC) << c.name;
        EXPECT_LT(OffGrid(radius, 1.0f / 16.0f), 1e-3f) << c.name;
        EXPECT_NEAR(glm::dot(glm::normalize(camera.m_center - camera.m_eye), c.direction), 1.0f, 1e-5f) << c.name;
        EXPECT_EQ(camera.m_up, c.up) << c.name;
        EXPECT_EQ(camera.m_aspect, 1.0f) << c.name;
        EXPECT_EQ(camera.m_near, 0.0f) << c.name;
        EXPECT_NEAR(camera.m_far, 2.0f * radius, 1e-4f) << c.name;
        // The slice's corners: at 20 % and 40 % along each edge of the frustum.
        for (const float z : {-1.0f, 1.0f})
            for (const glm::vec2 xy : {glm::vec2(-1, -1), glm::vec2(1, -1), glm::vec2(1, 1), glm::vec2(-1, 1)})
            {
                const glm::vec4 nearPoint = inverse * glm::vec4(xy, -1.0f, 1.0f);
                const glm::vec4 farPoint = inverse * glm::vec4(xy, 1.0f, 1.0f);
                const glm::vec3 n = glm::vec3(nearPoint) / nearPoint.w;
                const glm::vec3 f = glm::vec3(farPoint) / farPoint.w;
                const glm::vec3 corner = n + (z < 0.0f ? 0.2f : 0.4f) * (f - n);
                // Snapping moves the centre by at most a quarter radius per axis.
                EXPECT_LE(glm::length(corner - camera.m_center), radius * (1.0f + std::sqrt(3.0f) / 4.0f) + 1e-3f)
                    << c.name;
            }
    }
}

// As the main camera moves, each cascade's centre moves only in steps of half its radius on
// every axis, so that the map's texels stay where they were between steps.
TEST(ShadowCascades, CentresMoveOnlyInSnappedSteps)
{
    const glm::vec3 direction = glm::normalize(glm::vec3(-0.3f, -1.0f, 0.2f));
    float splits[ShadowMaps::CASCADE_COUNT];
    Camera main = TestSupport::SquareCamera(0.1f, 40.0f);
    ShadowMaps::ComputeCascadeSplits(main.m_near, main.m_far, 0.5f, splits);
    std::unique_ptr<Camera[]> previous;
    uint moves = 0;
    for (uint step = 0; step < 400; ++step)
    {
        const glm::vec3 offset(0.013f * float(step), 0.002f * float(step), -0.007f * float(step));
        main.m_eye = offset;
        main.m_center = offset + glm::vec3(0.0f, 0.0f, -1.0f);
        const glm::mat4 inverse = MainViewProjectionInverse(main);
        auto cameras = std::make_unique<Camera[]>(ShadowMaps::CASCADE_COUNT);
        for (uint j = 0; j < ShadowMaps::CASCADE_COUNT; ++j)
        {
            cameras[j] = ShadowMaps::ComputeCascadeCamera(inverse, j ? splits[j - 1] : 0.0f, splits[j], direction);
            const float radius = glm::length(cameras[j].m_eye - cameras[j].m_center);
            const std::string name = "step " + std::to_string(step) + ", cascade " + std::to_string(j);
            for (int axis = 0; axis < 3; ++axis)
                ASSERT_LT(OffGrid(cameras[j].m_center[axis], radius * 0.5f), 1e-3f) << name << ", axis " << axis;
            if (!previous)
                continue;
            const glm::vec3 move = cameras[j].m_center - previous[j].m_center;
            moves += move != glm::vec3(0.0f);
            for (int axis = 0; axis < 3; ++axis)
                EXPECT_LT(OffGrid(move[axis], radius * 0.5f), 1e-3f) << name << ", axis " << axis;
        }
        previous = std::move(cameras);
    }
    EXPECT_GT(moves, 4u);
    EXPECT_LT(moves, 400u);
}

// The view-space planes of a shadow view's camera, by the camera's type.
TEST(ShadowViews, CameraFrustumPlanesFollowTheCameraType)
{
    Camera perspective;
    perspective.m_fovY = 1.0f;
    perspective.m_aspect = 1.0f;
    glm::vec4 expected[6];
    ComputeViewFrustumPlanes(expected, 0.5f, 1.0f, perspective.m_near, perspective.m_far);
    glm::vec4 planes[6];
    ComputeCameraFrustumPlanes(perspective, planes);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(planes[i], expected[i]) << "perspective, plane " << i;

    Camera orthographic;
    orthographic.m_cameraType = Camera::TYPE_ORTHOGRAPHIC;
    orthographic.m_eye = glm::vec3(0.0f, 3.0f, 0.0f);
    orthographic.m_center = glm::vec3(0.0f);
    orthographic.m_aspect = 2.0f;
    orthographic.m_near = 0.5f;
    orthographic.m_far = 6.0f;
    ComputeCameraFrustumPlanes(orthographic, planes);
    const glm::vec4 box[6] = {{-1, 0, 0, 6}, {1, 0, 0, 6},      {0, -1, 0, 3},
                              {0, 1, 0, 3},  {0, 0, -1, -0.5f}, {0, 0, 1, 6}};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(planes[i], box[i]) << "orthographic, plane " << i;

    Camera other;
    other.m_cameraType = static_cast<Camera::Type>(7);
    ComputeCameraFrustumPlanes(other, planes);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(planes[i], glm::vec4(0.0f)) << "other type, plane " << i;
}

// A perspective shadow view culls against the volume its projection draws: a spot light's
// view against its outer cone angle, a cube face against its quarter turn.
TEST(ShadowViews, PerspectiveViewsCullOutsideTheirProjection)
{
    const struct
    {
        const char* name;
        float fovY;
        // Degrees off the view axis, to the right and upwards, of a small box 10 units away.
        float degreesRight;
        float degreesUp;
        bool inside;
    } cases[] = {
        {"spot of 60 degrees, 25 to the right", glm::radians(60.0f), 25.0f, 0.0f, true},
        {"spot of 60 degrees, 35 to the right", glm::radians(60.0f), 35.0f, 0.0f, false},
        {"spot of 60 degrees, 35 upwards", glm::radians(60.0f), 0.0f, 35.0f, false},
        {"spot of 20 degrees, 8 upwards", glm::radians(20.0f), 0.0f, 8.0f, true},
        {"spot of 20 degrees, 15 upwards", glm::radians(20.0f), 0.0f, 15.0f, false},
        {"cube face, 42 to the right", glm::half_pi<float>(), 42.0f, 0.0f, true},
        {"cube face, 48 to the right", glm::half_pi<float>(), 48.0f, 0.0f, false},
        {"cube face, 48 upwards", glm::half_pi<float>(), 0.0f, 48.0f, false},
    };
    for (const auto& c : cases)
    {
        Camera camera;
        camera.m_fovY = c.fovY;
        camera.m_aspect = 1.0f;
        camera.m_near = 0.1f;
        camera.m_far = 100.0f;
        glm::vec4 planes[6];
        ComputeCameraFrustumPlanes(camera, planes);
        const glm::vec3 center(10.0f * std::tan(glm::radians(c.degreesRight)),
                               10.0f * std::tan(glm::radians(c.degreesUp)), -10.0f);
        EXPECT_EQ(IsBoxInFrustum(planes, center - 0.05f, center + 0.05f), c.inside) << c.name;
    }
}

// A box is culled only when every corner lies behind one plane.
TEST(ShadowViews, BoxesAreCulledOnlyWhollyBehindOnePlane)
{
    Camera camera;
    camera.m_cameraType = Camera::TYPE_ORTHOGRAPHIC;
    camera.m_eye = glm::vec3(0.0f, 0.0f, 2.0f);
    camera.m_center = glm::vec3(0.0f);
    camera.m_aspect = 1.0f;
    camera.m_near = 1.0f;
    camera.m_far = 10.0f;
    glm::vec4 planes[6];
    ComputeCameraFrustumPlanes(camera, planes);
    glm::vec4 none[6] = {};
    const struct
    {
        const char* name;
        const glm::vec4* planes;
        glm::vec3 min;
        glm::vec3 max;
        bool inside;
    } cases[] = {
        {"inside", planes, {-1, -1, -5}, {1, 1, -3}, true},
        {"straddling the right plane", planes, {1, -1, -5}, {4, 1, -3}, true},
        {"wholly right", planes, {2.5f, -1, -5}, {4, 1, -3}, false},
        {"touching the right plane", planes, {2, -1, -5}, {4, 1, -3}, true},
        {"wholly in front of the near plane", planes, {-1, -1, -0.9f}, {1, 1, 5}, false},
        {"wholly beyond the far plane", planes, {-1, -1, -20}, {1, 1, -10.5f}, false},
        {"larger than the view", planes, {-50, -50, -50}, {50, 50, 50}, true},
        {"no planes", none, {100, 100, 100}, {200, 200, 200}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsBoxInFrustum(c.planes, c.min, c.max), c.inside) << c.name;
}

namespace
{
    // The caster choice over a hand-made sorted light list.
    class ShadowCasterChoice : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            TestSupport::ResetLightTables();
            if (GeometryBuffer::s_lights.getCount() < SceneConfig::MAX_LIGHT_COUNT)
            {
                ASSERT_EQ(GeometryBuffer::s_lights.resize(SceneConfig::MAX_LIGHT_COUNT), ERROR_CODE_NONE);
            }
        }
        void TearDown() override { TestSupport::ResetLightTables(); }

        // The list in the order given; every light with an id of its own unless it has one.
        void setVisibleLights(std::vector<Light>& lights)
        {
            for (uint i = 0; i < lights.size(); ++i)
            {
                if (lights[i].m_id == 0)
                    lights[i].m_id = 100 + i;
                GeometryBuffer::s_lights[i] = {&lights[i], 0.0f, 0.0f, -float(i + 1), 1.0f};
            }
            LightCulling::s_lightCount = uint(lights.size());
        }

        static std::vector<Light> Lights(uint count, uint flags)
        {
            std::vector<Light> lights(count);
            for (Light& light : lights)
            {
                light.m_flags = flags;
                light.m_id = 0;
            }
            return lights;
        }
    };
} // namespace

// Of 17 shadow-casting lights that all ask for a map, the 16 nearest become casters and get the
// 16 slots; the walk stops at the light that would need a 17th index, and lights that cast no
// shadow are passed over.
TEST_F(ShadowCasterChoice, SeventeenCastersGiveSixteenSlots)
{
    std::vector<Light> lights = Lights(20, Light::LIGHT_FLAG_SHADOW_CASTER);
    lights[3].m_flags = 0;
    lights[7].m_flags = 0;
    lights[19].m_flags = 0;
    setVisibleLights(lights);
    for (const Light& light : lights)
        if (light.m_flags)
            Scene::RequestShadowMap(light.m_id);

    ShadowMaps::SelectShadowCasters();
    Scene::UpdateShadowMapSlots();
    ASSERT_EQ(GeometryBuffer::s_shadowCasterCount, 16u);
    std::set<uint> slots;
    uint caster = 0;
    for (uint i = 0; i < lights.size(); ++i)
    {
        const Light& light = lights[i];
        const uint* index = Scene::s_shadowCasterIndices.find(light.m_id);
        const uint* entry = Scene::s_shadowMapEntries.find(light.m_id);
        const bool chosen = light.m_flags && i < 18;
        EXPECT_EQ(index != nullptr, chosen) << "light " << i;
        EXPECT_EQ(entry != nullptr, chosen) << "light " << i;
        if (!chosen || !index || !entry)
            continue;
        EXPECT_EQ(*index, caster) << "light " << i;
        EXPECT_EQ(ShadowMaps::s_shadowCasters[caster], &light) << "light " << i;
        slots.insert(*entry & Scene::SHADOW_MAP_SLOT_MASK);
        ++caster;
    }
    EXPECT_EQ(slots.size(), 16u);
    EXPECT_LT(*slots.rbegin(), 16u);
}

// A light without an identifier ends the walk; a light that keeps its index from earlier in
// the frame keeps it.
TEST_F(ShadowCasterChoice, TheWalkStopsAtALightWithoutIdentifier)
{
    std::vector<Light> lights = Lights(4, Light::LIGHT_FLAG_SHADOW_CASTER);
    lights[2].m_id = ObjectBase::NO_ID;
    setVisibleLights(lights);
    *Scene::s_shadowCasterIndices.insert(lights[1].m_id) = 0;
    ShadowMaps::SelectShadowCasters();
    EXPECT_EQ(GeometryBuffer::s_shadowCasterCount, 2u);
    EXPECT_EQ(*Scene::s_shadowCasterIndices.find(lights[1].m_id), 0u);
    EXPECT_EQ(*Scene::s_shadowCasterIndices.find(lights[0].m_id), 1u);
    EXPECT_EQ(Scene::s_shadowCasterIndices.find(lights[3].m_id), nullptr);
}

namespace
{
    // Mesh ids 2 and 5 own a dissolve shader, 4 has a record without code; the others have none,
    // and 40 lies beyond the table. The key block starts empty.
    class ShadowCasterSort : public ::testing::Test
    {
    protected:
        static constexpr uint RECORDS = 16;

        void SetUp() override
        {
            RenderPass::FreeListBuffers();
            Scene::s_dissolveShaderIds.clear();
            ASSERT_EQ(Scene::s_dissolveShaders.resize(RECORDS), ERROR_CODE_NONE);
            const char* dissolve = "void main(in Surface surface, inout float opacity) {}\r\n";
            for (uint mesh : {2u, 5u, 4u})
                ASSERT_TRUE(Scene::AcquireDissolveShader(mesh));
            for (uint mesh : {2u, 5u})
                ASSERT_EQ(Scene::GetDissolveShader(mesh)->m_shader.create(dissolve), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            Scene::s_dissolveShaderIds.clear();
            Scene::ReleaseShaderRecords(Scene::s_dissolveShaders);
            RenderPass::FreeListBuffers();
        }

        // Casters of the given meshes in gather order, tagged with their position.
        static std::vector<RenderInstance> MakeCasters(const std::vector<uint>& meshes)
        {
            std::vector<RenderInstance> casters(meshes.size());
            for (uint i = 0; i < casters.size(); ++i)
            {
                std::memset(&casters[i], 0, sizeof(RenderInstance));
                casters[i].m_meshId = meshes[i];
                casters[i].m_instanceId = i;
            }
            return casters;
        }

        static std::vector<uint> Tags(const std::vector<RenderInstance>& casters)
        {
            std::vector<uint> tags;
            for (const RenderInstance& caster : casters)
                tags.push_back(caster.m_instanceId);
            return tags;
        }
    };
} // namespace

// The keyed sort puts a view's casters in the comparison's order, and keeps equal ones in their
// gather order: exactly the stable sort by the comparison.
TEST_F(ShadowCasterSort, KeysGiveTheComparisonsOrder)
{
    std::vector<uint> many;
    std::mt19937 random(11);
    for (uint i = 0; i < 3000; ++i)
        many.push_back(random() % 8 == 0 ? 40u : random() % 7);
    const struct
    {
        const char* name;
        std::vector<uint> meshes;
    } cases[] = {
        {"one caster", {2}},
        {"no dissolve shaders", {1, 3, 0, 9, 1, 0xFFFFFFFFu}},
        {"one shader among none", {2, 1, 2, 3, 2}},
        {"two shaders and ties", {5, 2, 1, 5, 2, 0, 1, 5}},
        {"a record without code is none", {4, 2, 4, 1, 5, 4}},
        {"meshes beyond the table", {40, 2, 0xFFFFFFFFu, 5, 40}},
        {"already in order", {0, 1, 2, 2, 5}},
        {"3000 casters", many},
    };
    for (const auto& c : cases)
    {
        std::vector<RenderInstance> expected = MakeCasters(c.meshes);
        std::stable_sort(expected.begin(), expected.end(), &ShadowMaps::compareDissolveShaders);
        std::vector<RenderInstance> sorted = MakeCasters(c.meshes);
        ShadowMaps::SortShadowCasters(sorted.data(), uint(sorted.size()));
        EXPECT_EQ(Tags(sorted), Tags(expected)) << c.name;
        for (uint i = 0; i < sorted.size(); ++i)
            ASSERT_EQ(sorted[i].m_meshId, c.meshes[sorted[i].m_instanceId]) << c.name << ", caster " << i;
    }
}

// Without room for the keys the comparison sorts the casters: the same order of shaders, every
// caster once.
TEST_F(ShadowCasterSort, WithoutRoomForTheKeysTheComparisonSorts)
{
    const std::vector<uint> meshes = {5, 2, 1, 5, 2, 0, 4, 40, 1, 5};
    std::vector<RenderInstance> expected = MakeCasters(meshes);
    std::stable_sort(expected.begin(), expected.end(), &ShadowMaps::compareDissolveShaders);
    std::vector<RenderInstance> sorted = MakeCasters(meshes);
    {
        const TestSupport::ScopedAllocator refuse(0);
        ShadowMaps::SortShadowCasters(sorted.data(), uint(sorted.size()));
    }
    EXPECT_FALSE(TestSupport::ScopedAllocator::s_requests.empty()) << "the keys were asked for";
    std::vector<uint> tags = Tags(sorted);
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, Tags(MakeCasters(meshes)));
    for (uint i = 0; i < sorted.size(); ++i)
        EXPECT_FALSE(ShadowMaps::compareDissolveShaders(sorted[i], expected[i]) ||
                     ShadowMaps::compareDissolveShaders(expected[i], sorted[i]))
            << "caster " << i << " has another shader than the comparison's";
}
