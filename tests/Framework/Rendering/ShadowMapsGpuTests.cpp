#include "../ContainerTestSupport.h"
#include "DispatchLogTestSupport.h"
#include "LightGpuTestSupport.h"

#include "Rendering/Lights.h"
#include "Rendering/RenderDebug.h"
#include "Rendering/ShadowMaps.h"
#include "Rendering/VertexDataStore.h"

#include <glm/gtc/constants.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::AddLight;
using TestSupport::LightSetup;
using TestSupport::ReadBuffer;

namespace
{
    constexpr uint CASTS = Light::LIGHT_FLAG_SHADOW_CASTER;

    // Shadow frames.
    class ShadowMapTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        Light* addCaster(LightSetup setup, uint mapSize)
        {
            setup.flags |= CASTS;
            Light* light = AddLight(*m_scene, setup);
            light->m_shadowMapSize = mapSize;
            return light;
        }

        // The frame up to the shadow maps, the update phase having asked maps for `requested`
        // and done what `update` does.
        ErrorCode shadowFrame(const std::vector<const Light*>& requested, const std::function<void()>& update = {})
        {
            CHECK(BeginFrame());
            if (update)
                update();
            for (const Light* light : requested)
                Scene::RequestShadowMap(light->m_id);
            CHECK(LightCulling::GatherLights(*m_scene, RenderInterface::s_camera));
            CHECK(ShadowMaps::DrawShadowMaps(*m_scene, RenderPass::AllocateSceneInstanceList(*m_scene)));
            return ERROR_CODE_NONE;
        }

        static uint CasterIndex(const Light& light)
        {
            const uint* index = Scene::s_shadowCasterIndices.find(light.m_id);
            return index ? *index : ~0u;
        }

        // Caster 0 is a spot light at (0, 6, 0) looking down on the cube of addGroundAndCube with
        // its left half dissolved: towards that half its map sees the ground below, towards the
        // other half the cube's top.
        static void ExpectLeftHalfDissolved(const std::string& name)
        {
            const glm::mat4 shadowMatrix = ReadBuffer<glm::mat4>(GeometryBuffer::s_shadowMatrixBuffer)[0];
            const std::vector<float> depths = ReadTexture(*ShadowMaps::s_shadowMaps[0], 64, 64, 1);
            const auto project = [&](const glm::vec3& world) {
                const glm::vec4 projected = shadowMatrix * glm::vec4(world, 1.0f);
                return glm::vec3(projected) / projected.w;
            };
            const glm::vec3 leftTop = project({-0.3f, 2.5f, 0.0f});
            const glm::vec3 groundBelow = project({-0.3f * 6.0f / 3.5f, 0.0f, 0.0f});
            EXPECT_NEAR(TexelAt(depths, 64, glm::vec2(leftTop)), groundBelow.z, 2e-3f) << name;
            const glm::vec3 rightTop = project({0.3f, 2.5f, 0.0f});
            EXPECT_NEAR(TexelAt(depths, 64, glm::vec2(rightTop)), rightTop.z, 2e-3f) << name;
        }

        static float TexelAt(const std::vector<float>& texels, uint size, glm::vec2 uv)
        {
            const uint x = std::min(uint(uv.x * float(size)), size - 1);
            const uint y = std::min(uint(uv.y * float(size)), size - 1);
            return texels[size_t(y) * size + x];
        }
    };

    // The shadow matrix of a view camera as the shaders' camera state builds it.
    glm::mat4 ExpectedShadowMatrix(const Camera& camera)
    {
        const glm::mat4 view = glm::lookAt(camera.m_eye, camera.m_center, camera.m_up);
        glm::mat4 projection;
        if (camera.m_cameraType == Camera::TYPE_ORTHOGRAPHIC)
        {
            const float d = glm::length(camera.m_eye - camera.m_center);
            projection = glm::ortho(-d, d, -d, d, camera.m_near, camera.m_far);
        }
        else
        {
            projection = glm::perspective(camera.m_fovY, camera.m_aspect, camera.m_near, camera.m_far);
        }
        return ShadowMaps::ComputeShadowMatrix(glm::mat4(glm::dmat4(projection) * glm::dmat4(view)));
    }

    Camera PerspectiveView(const glm::vec3& eye, const glm::vec3& direction, const glm::vec3& up, float fov, float far)
    {
        Camera camera;
        camera.m_eye = eye;
        camera.m_center = eye + direction;
        camera.m_up = up;
        camera.m_aspect = 1.0f;
        camera.m_fovY = fov;
        camera.m_near = 0.1f;
        camera.m_far = far;
        return camera;
    }

    void ExpectMatrixNear(const glm::mat4& actual, const glm::mat4& expected, const std::string& name)
    {
        for (int c = 0; c < 4; ++c)
            for (int r = 0; r < 4; ++r)
                EXPECT_NEAR(actual[c][r], expected[c][r], 1e-5f * std::max(1.0f, std::abs(expected[c][r])))
                    << name << ", element " << c << ", " << r;
    }
} // namespace

// Each view of each caster has its matrix written on the GPU, equal to the one the CPU derives
// from the view's camera: one spot view, six cube faces, four cascades with their split depths.
TEST_F(ShadowMapTest, GpuShadowMatricesEqualTheCpuOnes)
{
    const Light* spot = addCaster({Light::TYPE_SPOT, {0, 5, -10}, {0, -1, 0}, 20}, 32);
    const Light* point = addCaster({Light::TYPE_POINT, {3, 1, -8}, {0, 0, -1}, 6}, 16);
    const glm::vec3 sun = glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f));
    Light* directional = addCaster({Light::TYPE_DIRECTIONAL, {0, 0, 0}, sun}, 16);
    directional->m_shadowMapSplit = 0.0f;
    ASSERT_EQ(shadowFrame({spot, point, directional}), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::s_shadowCasterCount, 3u);

    std::vector<std::pair<const Light*, std::vector<Camera>>> views;
    views.push_back({spot, {PerspectiveView({0, 5, -10}, {0, -1, 0}, {0, 0, -1}, spot->m_spotOuterAngle, 20)}});
    std::vector<Camera> faces;
    const glm::vec3 offsets[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}};
    const glm::vec3 ups[6] = {{0, 1, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, 1, 0}};
    for (int f = 0; f < 6; ++f)
        faces.push_back(PerspectiveView({3, 1, -8}, offsets[f], ups[f], glm::half_pi<float>(), 6));
    views.push_back({point, faces});
    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    std::vector<Camera> cascades;
    const float fractions[5] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f};
    for (int j = 0; j < 4; ++j)
        cascades.push_back(
            ShadowMaps::ComputeCascadeCamera(*matrices.m_viewProjectionInverse, fractions[j], fractions[j + 1], sun));
    views.push_back({directional, cascades});

    const std::vector<glm::mat4> gpu = ReadBuffer<glm::mat4>(GeometryBuffer::s_shadowMatrixBuffer);
    for (const auto& [light, cameras] : views)
    {
        const uint caster = CasterIndex(*light);
        ASSERT_LT(caster, 3u);
        const Texture2DArray* map = ShadowMaps::s_shadowMaps[caster];
        ASSERT_NE(map, &GeometryBuffer::s_shadowMapDummy);
        EXPECT_EQ(Program::s_sharedResources.m_shadowAtlas[caster], map);
        EXPECT_EQ(map->m_width, light->m_shadowMapSize);
        EXPECT_EQ(map->m_sliceCount, cameras.size());
        for (uint v = 0; v < cameras.size(); ++v)
            ExpectMatrixNear(gpu[caster * 6 + v], ExpectedShadowMatrix(cameras[v]),
                             std::string(Light::s_typeNames[light->m_lightType]) + " view " + std::to_string(v));
    }

    // The far split of each cascade as the main camera's depth-buffer value.
    const glm::vec4 splits = ReadBuffer<glm::vec4>(GeometryBuffer::s_shadowSplitBuffer)[0];
    for (int j = 0; j < 4; ++j)
    {
        const float z = 0.1f + fractions[j + 1] * 99.9f;
        EXPECT_NEAR(splits[j], (100.0f - 10.0f / z) / 99.9f, 1e-6f) << "cascade " << j;
    }
    for (uint i = 3; i < ShadowMaps::MAX_SHADOW_CASTER_COUNT; ++i)
        EXPECT_EQ(ShadowMaps::s_shadowMaps[i], &GeometryBuffer::s_shadowMapDummy) << "caster " << i;
}

// A spot light's map holds the depth of the nearest caster: the top of the cube below the light
// in the middle, the ground further out.
TEST_F(ShadowMapTest, MapsHoldTheNearestCasterDepth)
{
    addGroundAndCube();
    const Light* spot = addCaster({Light::TYPE_SPOT, {0, 6, 0}, {0, -1, 0}, 20}, 64);
    LookDownFromAbove();
    ASSERT_EQ(shadowFrame({spot}), ERROR_CODE_NONE);
    const uint caster = CasterIndex(*spot);
    ASSERT_EQ(caster, 0u);

    const glm::mat4 shadowMatrix = ReadBuffer<glm::mat4>(GeometryBuffer::s_shadowMatrixBuffer)[0];
    const std::vector<float> depths = ReadTexture(*ShadowMaps::s_shadowMaps[0], 64, 64, 1);
    const auto expected = [&](const glm::vec3& world) {
        const glm::vec4 projected = shadowMatrix * glm::vec4(world, 1.0f);
        return glm::vec3(projected) / projected.w;
    };
    const struct
    {
        const char* name;
        glm::vec3 surface;
    } cases[] = {{"cube top", {0.0f, 2.5f, 0.0f}}, {"ground", {3.0f, 0.0f, 1.0f}}, {"ground", {-2.0f, 0.0f, -4.0f}}};
    for (const auto& c : cases)
    {
        const glm::vec3 texel = expected(c.surface);
        EXPECT_NEAR(TexelAt(depths, 64, glm::vec2(texel)), texel.z, 2e-3f) << c.name;
    }
}

// A caster's dissolve shader, with its parameter values, takes away what it dissolves from the
// map too: here the half of the cube left of x = 0 lets the light through to the ground. The
// switch is off again after the run.
TEST_F(ShadowMapTest, DissolvedCastersLetTheLightThrough)
{
    const uint meshId = addGroundAndCube().resolve()->m_id;
    const Light* spot = addCaster({Light::TYPE_SPOT, {0, 6, 0}, {0, -1, 0}, 20}, 64);
    ASSERT_EQ(shadowFrame({spot}, [meshId] { TestSupport::DissolveLeftOf(meshId, 0.0f); }), ERROR_CODE_NONE);
    ExpectLeftHalfDissolved("dissolved");
    for (ContextSwitch* entry = ContextSwitch::GetHead(); entry; entry = entry->m_next)
    {
        if (std::string(entry->m_name) == "USE_DISSOLVE_SHADER")
        {
            EXPECT_FALSE(entry->m_enabled);
        }
    }
}

// A constant pool that grows while the maps are drawn drops what the frame wrote into it
// before; neither the split depths nor a dissolve shader's parameters may be among that. The
// pool is filled up to the room that one range of each would need.
// Without the list of shadow casters, which only a failed allocation takes away, a frame with a
// shadow map to draw fails instead of drawing the map without its casters.
TEST_F(ShadowMapTest, AFrameWithoutItsCasterListFails)
{
    addGroundAndCube();
    const Light* light = addCaster({Light::TYPE_SPOT, {0, 6, 0}, {0, -1, 0}, 20}, 64);
    ASSERT_EQ(shadowFrame({light}), ERROR_CODE_NONE);

    ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE);
    Scene::RequestShadowMap(light->m_id);
    ASSERT_EQ(LightCulling::GatherLights(*m_scene, RenderInterface::s_camera), ERROR_CODE_NONE);
    TestSupport::LogCapture log;
    EXPECT_EQ(ShadowMaps::DrawShadowMaps(*m_scene, nullptr), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(log.count("Unable to allocate the instance list of 2 instances"), 1u);
}

TEST_F(ShadowMapTest, AGrowingConstantPoolLosesNothing)
{
    const struct
    {
        const char* name;
        Light::Type type;
        bool dissolve;
        // Words left free in the pool when the maps are drawn.
        uint room;
    } cases[] = {{"split depths", Light::TYPE_DIRECTIONAL, false, 64},
                 {"dissolve parameters", Light::TYPE_SPOT, true, 36}};
    for (const auto& c : cases)
    {
        m_scene.emplace();
        TestSupport::ResetLightTables();
        const uint meshId = addGroundAndCube().resolve()->m_id;
        Light* light = addCaster({c.type, {0, 6, 0}, {0, -1, 0}, 20}, 64);
        light->m_shadowMapSplit = 0.0f;
        const auto update = [&] {
            if (c.dissolve)
                TestSupport::DissolveLeftOf(meshId, 0.0f);
            // The slot's pool has storage once anything was allocated from it.
            RenderInterface::AllocateConstantWords(0);
            const BufferBase& pool = RenderInterface::s_constantBufferPool[GetFrameSlot()];
            const uint used = (pool.m_allocationOffset + 3) / 4 * 4;
            RenderInterface::AllocateConstantWords(pool.getElementCount() - used - c.room);
        };
        ASSERT_EQ(shadowFrame({light}, update), ERROR_CODE_NONE) << c.name;

        if (c.dissolve)
        {
            ExpectLeftHalfDissolved(c.name);
            continue;
        }
        const glm::vec4 splits = ReadBuffer<glm::vec4>(GeometryBuffer::s_shadowSplitBuffer)[0];
        for (int j = 0; j < 4; ++j)
        {
            const float z = 0.1f + 0.2f * float(j + 1) * 99.9f;
            EXPECT_NEAR(splits[j], (100.0f - 10.0f / z) / 99.9f, 1e-6f) << c.name << ", cascade " << j;
        }
    }
}

// A map's texture follows its light: it is made again when the size or the number of views
// changes, and stays the same texture otherwise. A caster whose map was not asked for keeps its
// index but draws nothing and binds the stand-in.
TEST_F(ShadowMapTest, MapsFollowTheirLights)
{
    Light* light = addCaster({Light::TYPE_SPOT, {0, 0, -5}, {0, 0, -1}, 20}, 32);
    const Light* unrequested = addCaster({Light::TYPE_POINT, {0, 0, -7}, {0, 0, -1}, 2}, 32);
    const struct
    {
        const char* name;
        uint size;
        Light::Type type;
        bool recreated;
        uint layers;
    } frames[] = {
        {"first frame", 32, Light::TYPE_SPOT, true, 1}, {"same light", 32, Light::TYPE_SPOT, false, 1},
        {"smaller map", 16, Light::TYPE_SPOT, true, 1}, {"spot turned point", 16, Light::TYPE_POINT, true, 6},
        {"spot again", 16, Light::TYPE_SPOT, true, 1},
    };
    uint previousName = 0;
    for (const auto& f : frames)
    {
        light->m_shadowMapSize = f.size;
        light->m_lightType = f.type;
        ASSERT_EQ(shadowFrame({light}), ERROR_CODE_NONE) << f.name;
        ASSERT_EQ(GeometryBuffer::s_shadowCasterCount, 2u) << f.name;
        const Texture2DArray* map = ShadowMaps::s_shadowMaps[CasterIndex(*light)];
        ASSERT_NE(map, &GeometryBuffer::s_shadowMapDummy) << f.name;
        EXPECT_EQ(map->m_width, f.size) << f.name;
        EXPECT_EQ(map->m_sliceCount, f.layers) << f.name;
        EXPECT_EQ(map->getTexture() != previousName, f.recreated) << f.name;
        previousName = map->getTexture();

        const uint other = CasterIndex(*unrequested);
        ASSERT_LT(other, 16u) << f.name;
        EXPECT_EQ(ShadowMaps::s_shadowMaps[other], &GeometryBuffer::s_shadowMapDummy) << f.name;
        EXPECT_EQ(Program::s_sharedResources.m_shadowAtlas[other], &GeometryBuffer::s_shadowMapDummy) << f.name;
    }
}

// Seventeen shadow casters in view: the sixteen nearest get a map each, in sixteen slots.
TEST_F(ShadowMapTest, SeventeenCastersGiveSixteenMaps)
{
    std::vector<const Light*> lights;
    for (uint i = 0; i < 17; ++i)
        lights.push_back(addCaster({Light::TYPE_SPOT, {0, 0, -2.0f - float(i)}, {0, 0, -1}, 1}, 8));
    ASSERT_EQ(shadowFrame(lights), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_shadowCasterCount, 16u);
    std::set<const Texture2DArray*> maps;
    for (uint i = 0; i < 16; ++i)
    {
        EXPECT_EQ(CasterIndex(*lights[i]), i) << "light " << i;
        maps.insert(ShadowMaps::s_shadowMaps[i]);
    }
    EXPECT_EQ(maps.size(), 16u);
    EXPECT_EQ(maps.count(&GeometryBuffer::s_shadowMapDummy), 0u);
    EXPECT_EQ(CasterIndex(*lights[16]), ~0u);
    EXPECT_EQ(Scene::s_shadowMapEntries.find(lights[16]->m_id), nullptr);
}

// Map sizes come from project data: a size of 0 gives no map, one past the driver's limit is
// brought down to the limit; each is reported once.
TEST_F(ShadowMapTest, MapSizesStayWithinTheDriversLimits)
{
    GLint textureLimit = 0;
    GLint viewportLimit[2] = {};
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &textureLimit);
    glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewportLimit);
    const uint limit = uint(std::min({textureLimit, viewportLimit[0], viewportLimit[1]}));
    const struct
    {
        const char* name;
        uint requested;
        uint given;
    } cases[] = {{"none", 0, 0},
                 {"small", 1, 1},
                 {"usual", 2048, 2048},
                 {"the limit", limit, limit},
                 {"past the limit", limit + 1, limit},
                 {"huge", 0xFFFFFFFFu, limit}};
    for (const auto& c : cases)
    {
        Light light;
        light.m_shadowMapSize = c.requested;
        EXPECT_EQ(ShadowMaps::GetShadowMapSize(light), c.given) << c.name;
    }

    // A light that asks for no map casts no shadow and leaves its caster the stand-in.
    const Light* light = addCaster({Light::TYPE_SPOT, {0, 0, -5}, {0, 0, -1}, 20}, 0);
    ASSERT_EQ(shadowFrame({light}), ERROR_CODE_NONE);
    EXPECT_EQ(ShadowMaps::s_shadowMaps[0], &GeometryBuffer::s_shadowMapDummy);
}

// Without a shadow-casting light nothing is drawn and every map is the stand-in.
TEST_F(ShadowMapTest, WithoutCastersEveryMapIsTheStandIn)
{
    AddLight(*m_scene, {Light::TYPE_SPOT, {0, 0, -5}, {0, 0, -1}, 20});
    for (Texture2DArray*& map : ShadowMaps::s_shadowMaps)
        map = nullptr;
    ASSERT_EQ(shadowFrame({}), ERROR_CODE_NONE);
    EXPECT_EQ(GeometryBuffer::s_shadowCasterCount, 0u);
    for (uint i = 0; i < ShadowMaps::MAX_SHADOW_CASTER_COUNT; ++i)
    {
        EXPECT_EQ(ShadowMaps::s_shadowMaps[i], &GeometryBuffer::s_shadowMapDummy) << "caster " << i;
        EXPECT_EQ(Program::s_sharedResources.m_shadowAtlas[i], &GeometryBuffer::s_shadowMapDummy) << "caster " << i;
    }
}

// A map that no light draws into for IDLE_FRAMES_BEFORE_RELEASE frames in a row gives its
// storage back, and so does the shadow mask once no light has cast a shadow for as long; a light
// back before then finds its map, one back later gets a new map and mask.
TEST_F(ShadowMapTest, MapsAndTheMaskUnusedForAWhileAreGivenBack)
{
    Light* light = addCaster({Light::TYPE_SPOT, {0, 0, -5}, {0, 0, -1}, 20}, 32);
    const auto castingFrame = [&](const std::string& name) {
        light->m_flags |= CASTS;
        ASSERT_EQ(shadowFrame({light}), ERROR_CODE_NONE) << name;
        ASSERT_EQ(ShadowMaps::ResetShadows(), ERROR_CODE_NONE) << name;
        const Texture2DArray* map = ShadowMaps::s_shadowMaps[CasterIndex(*light)];
        ASSERT_NE(map, &GeometryBuffer::s_shadowMapDummy) << name;
        EXPECT_NE(map->getTexture(), 0u) << name;
        EXPECT_NE(GeometryBuffer::s_shadowBuffer.getTexture(), 0u) << name;
    };
    // The maps the light's slots hold, drawn or not.
    const auto heldMaps = [] {
        uint held = 0;
        for (const Texture2DArray& map : GeometryBuffer::s_shadowAtlas)
            held += map.getTexture() != 0;
        return held;
    };
    const uint idle = ShadowMaps::IDLE_FRAMES_BEFORE_RELEASE;
    for (uint round = 0; round < 2; ++round)
    {
        const std::string name = round == 0 ? "first round" : "second round";
        castingFrame(name + ", casting");
        const uint mask = GeometryBuffer::s_shadowBuffer.getTexture();
        light->m_flags &= ~CASTS;
        for (uint frame = 1; frame < idle; ++frame)
        {
            ASSERT_EQ(shadowFrame({}), ERROR_CODE_NONE) << name;
            ASSERT_EQ(GeometryBuffer::s_shadowCasterCount, 0u) << name;
            EXPECT_EQ(heldMaps(), 1u) << name << ", idle frame " << frame;
            EXPECT_EQ(GeometryBuffer::s_shadowBuffer.getTexture(), mask) << name << ", idle frame " << frame;
        }
        if (round == 0)
            continue;
        ASSERT_EQ(shadowFrame({}), ERROR_CODE_NONE) << name;
        EXPECT_EQ(heldMaps(), 0u) << name << ", the last idle frame";
        EXPECT_EQ(GeometryBuffer::s_shadowBuffer.getTexture(), 0u) << name << ", the last idle frame";
        castingFrame(name + ", casting again");
    }
}

// A view whose light, casters, map and the vertex store's geometry are as when it was last drawn
// keeps its depths and draws nothing; a change to any of them draws it again, into the depths a
// view drawn afresh has. A spot's view does not follow the camera, a cascade's does, and a
// caster with a dissolve shader or a mesh stream is drawn every frame.
TEST_F(ShadowMapTest, AStillViewKeepsItsDepthsUntilItChanges)
{
    const ObjectRef<Mesh> cube = addGroundAndCube();
    Light* spot = addCaster({Light::TYPE_SPOT, {0, 6, 0}, {0, -1, 0}, 20}, 64);
    Light* sun = addCaster({Light::TYPE_DIRECTIONAL, {0, 0, 0}, glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f))}, 32);
    sun->m_shadowMapSplit = 0.0f;
    LookDownFromAbove();
    Transform* cubeTransform = nullptr;
    for (const Instance& instance : std::span(m_scene->getObjects<Instance>(), m_scene->m_instances.m_count))
        if (instance.m_mesh.resolve() == cube.resolve())
            cubeTransform = instance.m_transform.resolve();
    ASSERT_NE(cubeTransform, nullptr);

    // Per map (spot, sun), the draws of casters that the frame made.
    uint casterDraws[2] = {};
    GLuint sunTexture = 0;
    const TestSupport::DrawLog draws;
    draws.s_observer = [&](const std::string& kernel) {
        if (kernel != "DrawDepth")
            return;
        GLint attached = 0;
        glGetNamedFramebufferAttachmentParameteriv(GLuint(RenderInterface::s_graphicsPipelineState->getFramebuffer()),
                                                   GL_DEPTH_ATTACHMENT, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME,
                                                   &attached);
        ++casterDraws[GLuint(attached) == sunTexture ? 1 : 0];
    };

    struct Maps
    {
        std::vector<float> spot;
        std::vector<float> sun;
        bool operator==(const Maps&) const = default;
    };
    const auto frame = [&](const std::string& name, const std::function<void()>& update = {}) {
        casterDraws[0] = casterDraws[1] = 0;
        EXPECT_EQ(shadowFrame({spot, sun}, update), ERROR_CODE_NONE) << name;
        const Texture2DArray* sunMap = ShadowMaps::s_shadowMaps[CasterIndex(*sun)];
        sunTexture = sunMap->getTexture();
        Maps maps;
        maps.spot = ReadTexture(*ShadowMaps::s_shadowMaps[CasterIndex(*spot)], 64, 64, 1);
        for (uint layer = 0; layer < ShadowMaps::CASCADE_COUNT; ++layer)
        {
            const std::vector<float> cascade = ReadTexture(*sunMap, 32, 32, 1, 0, layer);
            maps.sun.insert(maps.sun.end(), cascade.begin(), cascade.end());
        }
        return maps;
    };
    // The first frame makes the maps; the second learns the sun's texture, whose draws it counts.
    frame("first");
    Maps still = frame("second");
    EXPECT_EQ(casterDraws[0] + casterDraws[1], 0u) << "nothing changed";
    const Maps kept = frame("still");
    EXPECT_EQ(casterDraws[0] + casterDraws[1], 0u);
    EXPECT_TRUE(kept == still) << "the kept depths";

    const struct
    {
        const char* name;
        std::function<void()> change;
        bool spotDrawn;
        bool sunDrawn;
    } changes[] = {
        {"cube moved", [&] { cubeTransform->m_worldMatrix = glm::translate(cubeTransform->m_worldMatrix, {1, 0, 0}); },
         true, true},
        {"spot moved", [&] { spot->m_localMatrix[3].x += 0.5f; }, true, false},
        {"spot's depth offset", [&] { spot->m_shadowMapDepthOffset += 1.0f; }, true, false},
        {"camera moved",
         [&] {
             RenderInterface::s_camera.m_eye.x += 20.0f;
             RenderInterface::s_camera.m_center.x += 20.0f;
         },
         false, true},
        {"geometry written", [&] { VertexDataStore::NoteWrite(VertexDataStore::GetInstance()->m_vertexBuffer); },
         true, true},
        {"spot's map smaller", [&] { spot->m_shadowMapSize = 32; }, true, false},
    };
    for (const auto& c : changes)
    {
        c.change();
        const Maps changed = frame(c.name);
        EXPECT_EQ(casterDraws[0] != 0, c.spotDrawn) << c.name;
        EXPECT_EQ(casterDraws[1] != 0, c.sunDrawn) << c.name;
        // Drawn afresh, every view comes to the same depths.
        ShadowMaps::ForgetDrawnViews();
        const uint spotSize = spot->m_shadowMapSize;
        const Maps fresh = frame(std::string(c.name) + ", afresh");
        EXPECT_NE(casterDraws[0], 0u) << c.name;
        EXPECT_NE(casterDraws[1], 0u) << c.name;
        if (spotSize == 64)
        {
            EXPECT_TRUE(changed == fresh) << c.name;
        }
        else
        {
            EXPECT_TRUE(changed.sun == fresh.sun) << c.name;
        }
        frame(std::string(c.name) + ", then still");
        EXPECT_EQ(casterDraws[0] + casterDraws[1], 0u) << c.name;
    }

    // The dissolve shader is the mesh's for the frame only, as its displacer gives it every frame.
    const uint cubeMesh = cube.resolve()->m_id;
    for (const char* name : {"dissolving", "dissolving still"})
    {
        frame(name, [cubeMesh] { TestSupport::DissolveLeftOf(cubeMesh, 0.0f); });
        EXPECT_NE(casterDraws[0], 0u) << name;
        EXPECT_NE(casterDraws[1], 0u) << name;
    }
    // Nor a caster whose triangles come from a mesh stream, whose count the GPU writes; its
    // generator takes the stream every frame.
    frame("still again");
    for (const char* name : {"streamed", "streamed still"})
    {
        frame(name, [cubeMesh] { ASSERT_NE(Scene::AcquireMeshStreamIndex(cubeMesh), ObjectBase::NO_ID); });
        EXPECT_NE(casterDraws[0], 0u) << name;
        EXPECT_NE(casterDraws[1], 0u) << name;
    }
}
