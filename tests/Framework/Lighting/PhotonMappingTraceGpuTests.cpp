#include "Lighting/PhotonMapping.h"

#include "../ContainerTestSupport.h"
#include "../Rendering/GeometryBufferTestSupport.h"
#include "../Rendering/LightTestSupport.h"
#include "LightingFrameTestSupport.h"
#include "LightingTestSupport.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::ReadBack;
using Lighting::LightingSystem;
using Lighting::PhotonMapping;

namespace
{
    using Photon = PhotonMapping::PhotonRecord;

    constexpr float CEILING = 3.0f;
    constexpr uint FACE = 8;
    constexpr TypeRecord PLANES_RECORD{"PlanesStructure", HashString("PlanesStructure"), 0};

    // A floor at y = 0 (shape 0) under a ceiling at y = 3 (shape 1), answered on the CPU: a ray
    // going up hits the ceiling, one going down the floor. Records which rays it was asked about.
    class PlanesStructure : public Raytracing::AccelerationStructure
    {
    public:
        PlanesStructure() : AccelerationStructure(&PLANES_RECORD) {}
        ErrorCode build(Raytracing::TriangleStream&) override { return ERROR_CODE_NONE; }
        ErrorCode intersectAny(BufferBase&, BufferBase&, BufferBase*) override { return ERROR_CODE_INVALID_OPERATION; }
        ErrorCode intersectClosest(BufferBase& rays, BufferBase& hits, BufferBase* count) override
        {
            m_rayBuffers.push_back(&rays);
            const uint rayCount = count ? ReadBack<uint>(*count, 0, 1)[0] : rays.getElementCount();
            m_rayCounts.push_back(rayCount);
            if (rayCount > rays.getElementCount() || rayCount > hits.getElementCount())
                return REPORT_ERROR(ERROR_CODE_INVALID_ARGUMENT, "more rays counted than the buffers hold");
            const std::vector<Raytracing::Ray> records = ReadBack<Raytracing::Ray>(rays, 0, rayCount);
            std::vector<Raytracing::ClosestHit> answers(rayCount);
            for (uint i = 0; i < rayCount; ++i)
            {
                const Raytracing::Ray& ray = records[i];
                const bool up = ray.m_direction.y > 0.0f;
                const float planeY = up ? CEILING : 0.0f;
                const float distance = (planeY - ray.m_origin.y) / ray.m_direction.y;
                if (ray.m_direction.y == 0.0f || distance < ray.m_minDistance || distance > ray.m_maxDistance)
                    answers[i] = Raytracing::ClosestHit{-1.0f, 0xFFFFFFFFu, 0xFFFFFFFFu, 0};
                else
                    answers[i] = Raytracing::ClosestHit{distance, up ? 1u : 0u, 0u, 0u};
            }
            if (rayCount != 0)
                glNamedBufferSubData(hits.getBuffer(), 0, GLsizeiptr(rayCount * sizeof(Raytracing::ClosestHit)),
                                     answers.data());
            return ERROR_CODE_NONE;
        }

        std::vector<const BufferBase*> m_rayBuffers;
        std::vector<uint> m_rayCounts;
    };

    // A spot light 2 units over the floor looking down, its reflective shadow map filled by the
    // test (white floor seen in every texel), the two planes in the vertex data store and the
    // triangle stream, and a lighting system whose photon buffer takes the photons.
    class PhotonTraceTest : public TestSupport::GeometryBufferGpuTest
    {
    protected:
        void SetUp() override
        {
            GeometryBufferGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
            RenderInterface::BeginFramePools(GetFrameSlot());
            RenderInterface::s_camera = TestSupport::SquareCamera();
            m_scene.emplace();
            m_system.emplace();
            m_system->m_accelerationStructure = &m_structure;
            ASSERT_NO_FATAL_FAILURE(UploadPlanes());
            m_system->m_maxPhotonCount = 1024;
            ASSERT_EQ(m_system->m_photonBuffer.create(1024), ERROR_CODE_NONE);
            ASSERT_EQ(m_system->m_photonCountBuffer.create(1), ERROR_CODE_NONE);
            ASSERT_EQ(RenderInterface::Clear(m_system->m_photonCountBuffer), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_system.reset();
            m_scene.reset();
            EXPECT_EQ(PhotonMapping::Clear(), ERROR_CODE_NONE);
            PhotonMapping::s_program.resetBindings();
            TextureCache::Destroy();
            GeometryBufferGpuTest::TearDown();
        }

        // Two 20 x 20 quads: the floor at y = 0 and the ceiling at y = 3, identity world matrices.
        void UploadPlanes()
        {
            Raytracing::TriangleStream& stream = m_system->m_triangleStream;
            ASSERT_NO_FATAL_FAILURE(TestSupport::UploadHorizontalQuads(stream, {{10.0f, 0.0f}, {10.0f, CEILING}}));
            Raytracing::InstanceConstants constants[2] = {};
            for (Raytracing::InstanceConstants& shape : constants)
            {
                float rows[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
                std::memcpy(shape.m_words, rows, sizeof(rows));
            }
            ASSERT_EQ(stream.m_meshDataBuffer.create(2, CPU_ACCESS_MODE_NONE, constants), ERROR_CODE_NONE);
        }

        // A spot light's component with its map filled: every texel sees the white floor 2 units
        // below the light.
        PhotonMapping* addSpot(glm::vec3 color, uint bounces, float bounceMultiplier)
        {
            const ObjectRef<Light> light = m_scene->createObject<Light>();
            Light& record = *light.resolve();
            record.m_lightType = Light::TYPE_SPOT;
            record.m_color = color;
            // Two units up, its -z turned down.
            record.m_localMatrix = glm::rotate(glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 2.0f, 0.0f)),
                                               -1.5707963f, glm::vec3(1.0f, 0.0f, 0.0f));
            record.m_spotInnerAngle = 3.0f;
            record.m_spotOuterAngle = 3.0f;
            PhotonMapping* component = m_system->addComponent<PhotonMapping>(light);
            EXPECT_NE(component, nullptr);
            if (!component)
                return nullptr;
            component->m_bounceCount = bounces;
            component->m_bounceMultiplier = bounceMultiplier;
            component->m_photonIntensity = 1.0f;
            Lighting::Internal::RSMRenderer& rsm = component->m_rsmRenderer;
            rsm.m_lightRef = light;
            rsm.m_faceResolution = FACE;
            rsm.m_faceCount = 1;
            Camera& camera = rsm.m_faceCameras[0];
            camera = TestSupport::SquareCamera(0.1f, 100.0f);
            camera.m_eye = glm::vec3(0.0f, 2.0f, 0.0f);
            camera.m_center = glm::vec3(0.0f);
            camera.m_up = glm::vec3(0.0f, 0.0f, -1.0f);
            camera.m_fovY = 1.5707963f;
            EXPECT_EQ(rsm.m_albedoBuffer.create(FACE, FACE, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
            EXPECT_EQ(rsm.m_normalBuffer.create(FACE, FACE, TEXEL_FORMAT_RGBA8), ERROR_CODE_NONE);
            EXPECT_EQ(rsm.m_depthBuffer.create(FACE, FACE, TEXEL_FORMAT_DEPTH32F), ERROR_CODE_NONE);
            FillTexture(rsm.m_albedoBuffer, {1.0f, 1.0f, 1.0f, 1.0f});
            FillTexture(rsm.m_normalBuffer, {0.5f, 1.0f, 0.5f, 0.0f});
            // The floor lies 2 units down the view of the face camera.
            const float near = camera.m_near, far = camera.m_far, distance = 2.0f;
            const float ndc = ((far + near) * distance - 2.0f * far * near) / ((far - near) * distance);
            FillTexture(rsm.m_depthBuffer, {ndc * 0.5f + 0.5f, 0.0f, 0.0f, 0.0f});
            EXPECT_EQ(PhotonMapping::EnsureRayBuffers(FACE * FACE), ERROR_CODE_NONE);
            return component;
        }

        std::vector<Photon> Photons() const
        {
            const uint count = ReadBack<uint>(m_system->m_photonCountBuffer, 0, 1)[0];
            return ReadBack<Photon>(m_system->m_photonBuffer, 0,
                                    std::min(count, m_system->m_photonBuffer.getElementCount()));
        }

        std::optional<Scene> m_scene;
        std::optional<LightingSystem> m_system;
        PlanesStructure m_structure;
    };
}

// Every lit texel spawns one ray off the floor; each bounce traces the counted rays of one ray
// buffer and appends to the other (0, 1, 0, ...), MULTI_BOUNCE only while another bounce follows;
// photons land on the side the ray came from, the bounced ones scaled by the multiplier.
TEST_F(PhotonTraceTest, BouncesAlternateRayBuffers)
{
    const struct
    {
        uint bounces;
        std::vector<uint> rayBuffers; // index into s_rayBuffers per traced bounce
        std::vector<float> photonY;   // where each bounce's photons land
    } cases[] = {
        {0, {}, {}},
        {1, {0}, {CEILING}},
        {3, {0, 1, 0}, {CEILING, 0.0f, CEILING}},
    };
    for (const auto& c : cases)
    {
        const std::string name = std::to_string(c.bounces) + " bounces";
        ASSERT_EQ(RenderInterface::Clear(m_system->m_photonCountBuffer), ERROR_CODE_NONE);
        m_structure.m_rayBuffers.clear();
        m_structure.m_rayCounts.clear();
        PhotonMapping* component = addSpot(glm::vec3(1.0f, 0.5f, 0.25f), c.bounces, 0.5f);
        ASSERT_NE(component, nullptr);
        ASSERT_EQ(component->generatePhotons(), ERROR_CODE_NONE) << name;

        ASSERT_EQ(m_structure.m_rayBuffers.size(), c.rayBuffers.size()) << name;
        for (size_t b = 0; b < c.rayBuffers.size(); ++b)
        {
            EXPECT_EQ(m_structure.m_rayBuffers[b], &PhotonMapping::s_rayBuffers[c.rayBuffers[b]]) << name << " " << b;
            EXPECT_EQ(m_structure.m_rayCounts[b], FACE * FACE) << name << " bounce " << b;
        }
        // The last bounce appended no rays.
        if (c.bounces != 0)
            EXPECT_EQ(ReadBack<uint>(PhotonMapping::s_rayCountBuffers[c.bounces % 2], 0, 1)[0], 0u) << name;
        else
            EXPECT_EQ(ReadBack<uint>(PhotonMapping::s_rayCountBuffers[0], 0, 1)[0], FACE * FACE) << name;

        const std::vector<Photon> photons = Photons();
        ASSERT_EQ(photons.size(), FACE * FACE * c.bounces) << name;
        const float texelPower = 10000.0f / float(FACE * FACE);
        for (uint b = 0; b < c.bounces; ++b)
        {
            float power = 0.0f;
            uint landed = 0;
            for (const Photon& photon : photons)
                if (std::abs(photon.m_position.y - c.photonY[b]) < 1e-3f)
                {
                    ++landed;
                    const glm::vec4 normal = glm::unpackSnorm4x8(photon.m_normal);
                    EXPECT_NEAR(normal.y, c.photonY[b] == 0.0f ? 1.0f : -1.0f, 0.01f) << name;
                    EXPECT_EQ(photon.m_radius, component->m_photonSize) << name;
                    EXPECT_NEAR(photon.m_power.g / photon.m_power.r, 0.5f, 1e-3f) << name;
                    power = photon.m_power.r;
                }
            // Bounces to the same plane are told apart by their power.
            const float expected = texelPower * std::pow(0.5f, float(b));
            uint atPower = 0;
            for (const Photon& photon : photons)
                atPower += std::abs(photon.m_position.y - c.photonY[b]) < 1e-3f &&
                           std::abs(photon.m_power.r - expected) < 1e-3f * expected;
            EXPECT_EQ(atPower, FACE * FACE) << name << " bounce " << b << " power " << power;
            EXPECT_GE(landed, FACE * FACE) << name;
        }
        m_system->m_lightComponents.clear();
    }
}

// Two lights append to the one photon buffer, and one gather takes both.
TEST_F(PhotonTraceTest, TwoLightsShareOneResolve)
{
    ASSERT_EQ(PhotonMapping::EnsureFrameResources(), ERROR_CODE_NONE);
    PhotonMapping* red = addSpot(glm::vec3(1.0f, 0.0f, 0.0f), 1, 1.0f);
    PhotonMapping* green = addSpot(glm::vec3(0.0f, 1.0f, 0.0f), 1, 1.0f);
    ASSERT_TRUE(red && green);
    // Discs wide enough that both lights' few photons cover the middle of the view.
    red->m_photonSize = green->m_photonSize = 3.0f;
    ASSERT_EQ(red->generatePhotons(), ERROR_CODE_NONE);
    ASSERT_EQ(green->generatePhotons(), ERROR_CODE_NONE);
    const std::vector<Photon> photons = Photons();
    ASSERT_EQ(photons.size(), 2u * FACE * FACE);
    uint reds = 0, greens = 0;
    for (const Photon& photon : photons)
    {
        reds += photon.m_power.r > 0.0f && photon.m_power.g == 0.0f;
        greens += photon.m_power.g > 0.0f && photon.m_power.r == 0.0f;
    }
    EXPECT_EQ(reds, FACE * FACE);
    EXPECT_EQ(greens, FACE * FACE);

    // The square camera at the origin looks down -z, along the ceiling: see it from below.
    RenderInterface::s_camera.m_eye = glm::vec3(0.0f, 0.0f, 0.0f);
    RenderInterface::s_camera.m_center = glm::vec3(0.0f, 1.0f, 0.0f);
    RenderInterface::s_camera.m_up = glm::vec3(0.0f, 0.0f, -1.0f);
    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    const glm::vec4 clip = *matrices.m_viewProjection * glm::vec4(0.0f, CEILING, 0.0f, 1.0f);
    FillTexture(GeometryBuffer::Get(GBUFFER_DEPTH), {clip.z / clip.w * 0.5f + 0.5f, 0.0f, 0.0f, 0.0f});
    FillTexture(GeometryBuffer::Get(GBUFFER_NORMAL), {0.5f, 0.0f, 0.5f, 0.0f});
    ASSERT_EQ(PhotonMapping::Resolve(m_system->m_photonBuffer, m_system->m_photonCountBuffer), ERROR_CODE_NONE);
    const std::vector<float> texels = ReadTexture(PhotonMapping::s_diffuseBuffer, SIZE, SIZE, 4);
    const size_t centre = (size_t(SIZE / 2) * SIZE + SIZE / 2) * 4;
    EXPECT_GT(texels[centre], 0.0f) << "red photons reach the ceiling's centre";
    EXPECT_GT(texels[centre + 1], 0.0f) << "green photons reach the ceiling's centre";
}

// A photon buffer too small for every bounce's photons: the count goes on past it, the records
// fill up in order (the first bounce's, then the second's) and the surplus is dropped, never
// written over a record already there; every record is written (none keeps the sentinel).
TEST_F(PhotonTraceTest, SurplusPhotonsAreCountedAndDropped)
{
    constexpr uint CAPACITY = FACE * FACE + 36;
    const Photon sentinel{glm::vec3(-7.0f), -7.0f, glm::vec3(-7.0f), 0xDEADBEEFu};
    const std::vector<Photon> filled(CAPACITY, sentinel);
    ASSERT_EQ(m_system->m_photonBuffer.create(CAPACITY, CPU_ACCESS_MODE_NONE, filled.data()), ERROR_CODE_NONE);
    ASSERT_EQ(RenderInterface::Clear(m_system->m_photonCountBuffer), ERROR_CODE_NONE);
    PhotonMapping* component = addSpot(glm::vec3(1.0f), 3, 0.5f);
    ASSERT_NE(component, nullptr);
    ASSERT_EQ(component->generatePhotons(), ERROR_CODE_NONE);

    EXPECT_EQ(ReadBack<uint>(m_system->m_photonCountBuffer, 0, 1)[0], 3u * FACE * FACE);
    const std::vector<Photon> records = ReadBack<Photon>(m_system->m_photonBuffer, 0, CAPACITY);
    const float firstPower = 10000.0f / float(FACE * FACE);
    uint first = 0, second = 0;
    for (uint i = 0; i < CAPACITY; ++i)
    {
        ASSERT_NE(records[i].m_normal, sentinel.m_normal) << "record " << i << " was never written";
        const bool isFirst = std::abs(records[i].m_position.y - CEILING) < 1e-3f &&
                             std::abs(records[i].m_power.r - firstPower) < 1e-3f * firstPower;
        const bool isSecond = std::abs(records[i].m_position.y) < 1e-3f &&
                              std::abs(records[i].m_power.r - 0.5f * firstPower) < 1e-3f * firstPower;
        first += isFirst;
        second += isSecond;
        EXPECT_TRUE(isFirst || isSecond) << "record " << i << " at y " << records[i].m_position.y << " power "
                                         << records[i].m_power.r;
    }
    EXPECT_EQ(first, FACE * FACE) << "no later photon took a first-bounce record";
    EXPECT_EQ(second, CAPACITY - FACE * FACE);
}

namespace
{
    class PhotonFrameTest : public TestSupport::LightingFrameGpuTest
    {
    protected:
        // The ground and the cube seen from above, under a spot that shines straight down.
        Light* addSpotOverTheCube()
        {
            addGroundAndCube();
            LookDownFromAbove();
            TestSupport::LightSetup setup;
            setup.type = Light::TYPE_SPOT;
            setup.position = glm::vec3(0.0f, 6.0f, 0.0f);
            setup.direction = glm::vec3(0.0f, -1.0f, 0.0f);
            setup.outerRadius = 30.0f;
            Light* light = TestSupport::AddLight(*m_scene, setup);
            if (!light)
                return nullptr;
            light->m_spotOuterAngle = 1.2f;
            light->m_spotInnerAngle = 1.0f;
            return light;
        }

        void TearDown() override
        {
            m_lighting.reset();
            EXPECT_EQ(PhotonMapping::Clear(), ERROR_CODE_NONE);
            PhotonMapping::s_program.resetBindings();
            LightingFrameGpuTest::TearDown();
        }
    };
}

// A whole frame: a spot over the ground lights it, the photon rays that leave the ground upwards
// and meet the cube land on its underside or sides, facing the ground, and the gather marks the
// diffuse target.
TEST_F(PhotonFrameTest, PhotonsFromTheGroundLandUnderTheCube)
{
    Light* light = addSpotOverTheCube();
    ASSERT_NE(light, nullptr);
    PhotonMapping* component = m_lighting->addComponent<PhotonMapping>(TestSupport::LightHandle(*m_scene, *light));
    ASSERT_NE(component, nullptr);
    component->m_photonCount = 4096;

    ASSERT_EQ(turn(), ERROR_CODE_NONE);
    const uint n = component->m_rsmRenderer.m_faceResolution;
    EXPECT_GT(n, 0u);
    EXPECT_EQ(m_lighting->m_maxPhotonCount, 4096u);
    EXPECT_EQ(Rendering::GeometryBuffer::s_bufferRequests[GBUFFER_DIFFUSE], 2u);

    const uint count = ReadBack<uint>(m_lighting->m_photonCountBuffer, 0, 1)[0];
    ASSERT_GT(count, 0u) << "some rays from the ground meet the cube";
    const std::vector<Photon> photons =
        ReadBack<Photon>(m_lighting->m_photonBuffer, 0, std::min(count, m_lighting->m_photonBuffer.getElementCount()));
    // Rays that rise from the ground meet the cube's underside or its sides, never its top.
    uint underside = 0;
    for (const Photon& photon : photons)
    {
        const glm::vec3 normal = glm::vec3(glm::unpackSnorm4x8(photon.m_normal));
        ASSERT_LE(std::abs(photon.m_position.x), 0.51f);
        ASSERT_LE(std::abs(photon.m_position.z), 0.51f);
        ASSERT_GE(photon.m_position.y, 1.49f);
        ASSERT_LE(photon.m_position.y, 2.51f);
        ASSERT_LT(normal.y, 0.02f);
        underside += std::abs(photon.m_position.y - 1.5f) < 0.01f && normal.y < -0.98f;
    }
    EXPECT_GT(underside, 0u);
}

// The photon storage, photon mapping's shared frame resources and the acceleration structure are
// given back once no photon caster has run for more than the idle limit, and made again when one
// does: the same photons land and the diffuse target reads back the same.
TEST_F(PhotonFrameTest, UnusedPhotonStorageIsGivenBackAndMadeAgainWithTheSameResult)
{
    Light* light = addSpotOverTheCube();
    ASSERT_NE(light, nullptr);
    PhotonMapping* component = m_lighting->addComponent<PhotonMapping>(TestSupport::LightHandle(*m_scene, *light));
    ASSERT_NE(component, nullptr);
    component->m_photonCount = 4096;

    // The photons sorted, since their order follows the GPU's atomics; the diffuse target.
    const auto result = [this] {
        const uint count = ReadBack<uint>(m_lighting->m_photonCountBuffer, 0, 1)[0];
        std::vector<Photon> photons =
            ReadBack<Photon>(m_lighting->m_photonBuffer, 0, std::min(count, m_lighting->m_photonBuffer.getElementCount()));
        std::vector<std::array<float, 8>> sorted;
        for (const Photon& photon : photons)
            sorted.push_back({photon.m_position.x, photon.m_position.y, photon.m_position.z, photon.m_radius,
                              photon.m_power.r, photon.m_power.g, photon.m_power.b, float(photon.m_normal)});
        std::sort(sorted.begin(), sorted.end());
        const Rendering::Texture2D& diffuse = PhotonMapping::s_diffuseBuffer;
        std::vector<float> texels(size_t(diffuse.m_width) * diffuse.m_height * 4);
        glGetTextureImage(diffuse.getTexture(), 0, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * sizeof(float)),
                          texels.data());
        return std::make_pair(sorted, texels);
    };
    ASSERT_EQ(turn(), ERROR_CODE_NONE);
    const auto before = result();
    ASSERT_FALSE(before.first.empty());

    light->m_flags |= Light::LIGHT_FLAG_UNLINKED;
    for (uint idle = 1; idle <= LightingSystem::IDLE_TURN_LIMIT; ++idle)
    {
        ASSERT_EQ(turn(), ERROR_CODE_NONE) << "idle turn " << idle;
        EXPECT_NE(m_lighting->m_photonBuffer.getBuffer(), 0u) << "kept through idle turn " << idle;
    }
    ASSERT_EQ(turn(), ERROR_CODE_NONE);
    EXPECT_EQ(m_lighting->m_photonBuffer.getBuffer(), 0u);
    EXPECT_EQ(m_lighting->m_photonCountBuffer.getBuffer(), 0u);
    EXPECT_EQ(PhotonMapping::s_photonCullingBuffer.getBuffer(), 0u);
    EXPECT_EQ(PhotonMapping::s_photonTileBuffer.getBuffer(), 0u);
    EXPECT_EQ(PhotonMapping::s_rayHitBuffer.getBuffer(), 0u);
    EXPECT_EQ(PhotonMapping::s_diffuseBuffer.getTexture(), 0u);
    EXPECT_FALSE(m_lighting->m_triangleStream.isCreated());

    light->m_flags &= ~uint(Light::LIGHT_FLAG_UNLINKED);
    ASSERT_EQ(turn(), ERROR_CODE_NONE);
    const auto after = result();
    EXPECT_EQ(after.first, before.first);
    EXPECT_EQ(after.second, before.second);
}
