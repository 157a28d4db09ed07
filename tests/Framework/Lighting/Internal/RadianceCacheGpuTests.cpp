#include "Lighting/Internal/RadianceCache.h"

#include "../../ContainerTestSupport.h"
#include "../../Rendering/DispatchLogTestSupport.h"
#include "../../Rendering/GeometryBufferTestSupport.h"
#include "../../Rendering/LightTestSupport.h"
#include "../LightingTestSupport.h"
#include "Lighting/LightingSystem.h"
#include "Rendering/TextureCache.h"
#include "Rendering/VertexDataStore.h"

#include <glm/gtc/packing.hpp>
#include <glm/packing.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::ReadBack;
using Lighting::LightingSystem;
using Lighting::Internal::RadianceCache;

namespace
{
    constexpr TypeRecord FLOOR_RECORD{"FloorStructure", HashString("FloorStructure"), 0};
    constexpr float FLOOR_HALF_SIZE = 50.0f;
    constexpr uint RAY_CAPACITY = 8;
    const glm::vec3 DOWN(0.0f, -1.0f, 0.0f);
    const glm::vec3 UP(0.0f, 1.0f, 0.0f);

    // The floor at y = 0 (shape 0, two triangles), answered on the CPU: a ray going down hits it.
    // A set failure code makes every query fail with it.
    class FloorStructure : public Raytracing::AccelerationStructure
    {
    public:
        FloorStructure() : AccelerationStructure(&FLOOR_RECORD) {}
        ErrorCode build(Raytracing::TriangleStream&) override { return ERROR_CODE_NONE; }
        // A shadow ray is blocked only when it heads down into the floor.
        ErrorCode intersectAny(BufferBase& rays, BufferBase& hits, BufferBase* count) override
        {
            ++m_shadowQueries;
            const uint counted = count ? ReadBack<uint>(*count, 0, 1)[0] : rays.getElementCount();
            const uint rayCount = std::min({counted, rays.getElementCount(), hits.getElementCount()});
            const std::vector<Raytracing::Ray> records = ReadBack<Raytracing::Ray>(rays, 0, rayCount);
            std::vector<uint> answers(rayCount);
            for (uint i = 0; i < rayCount; ++i)
                answers[i] = records[i].m_direction.y < 0.0f ? 1u : 0u;
            if (rayCount != 0)
                glNamedBufferSubData(hits.getBuffer(), 0, GLsizeiptr(rayCount * sizeof(uint)), answers.data());
            return ERROR_CODE_NONE;
        }
        ErrorCode intersectClosest(BufferBase& rays, BufferBase& hits, BufferBase* count) override
        {
            ++m_queries;
            if (m_failure != ERROR_CODE_NONE)
                return REPORT_ERROR(m_failure, "the test structure refuses the query");
            const uint counted = count ? ReadBack<uint>(*count, 0, 1)[0] : rays.getElementCount();
            const uint rayCount = std::min({counted, rays.getElementCount(), hits.getElementCount()});
            const std::vector<Raytracing::Ray> records = ReadBack<Raytracing::Ray>(rays, 0, rayCount);
            std::vector<Raytracing::ClosestHit> answers(rayCount);
            for (uint i = 0; i < rayCount; ++i)
            {
                const Raytracing::Ray& ray = records[i];
                const float distance = ray.m_direction.y < 0.0f ? -ray.m_origin.y / ray.m_direction.y : -1.0f;
                const glm::vec3 point = ray.m_origin + ray.m_direction * distance;
                const bool hit = distance >= ray.m_minDistance && distance <= ray.m_maxDistance &&
                                 std::abs(point.x) < FLOOR_HALF_SIZE && std::abs(point.z) < FLOOR_HALF_SIZE;
                // Either triangle of the quad shades alike: both lie in the floor.
                answers[i] = hit ? Raytracing::ClosestHit{distance, 0u, 0u, 0u}
                                 : Raytracing::ClosestHit{-1.0f, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u};
            }
            if (rayCount != 0)
                glNamedBufferSubData(hits.getBuffer(), 0, GLsizeiptr(rayCount * sizeof(Raytracing::ClosestHit)),
                                     answers.data());
            return ERROR_CODE_NONE;
        }

        uint m_queries = 0;
        uint m_shadowQueries = 0;
        ErrorCode m_failure = ERROR_CODE_NONE;
    };

    struct TestRay
    {
        glm::vec3 origin;
        glm::vec3 direction;
    };

    // A ray's radiance as written: three halves and the hit distance.
    struct Radiance
    {
        glm::vec3 color;
        float distance;
    };

    Radiance Unpack(glm::uvec2 packed)
    {
        const glm::vec2 rg = glm::unpackHalf2x16(packed.x);
        const glm::vec2 ba = glm::unpackHalf2x16(packed.y);
        return {glm::vec3(rg, ba.x), ba.y};
    }

    // The floor in the vertex data store and the triangle stream, a camera 2 units above the
    // origin looking straight down (90 degrees: it sees the floor within 2 units of the origin),
    // and the previous frame's targets showing a red floor from the same place.
    class RadianceCacheGpuTest : public TestSupport::GeometryBufferGpuTest
    {
    protected:
        void SetUp() override
        {
            GeometryBufferGpuTest::SetUp();
            if (HasFatalFailure())
                return;
            ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
            RenderInterface::BeginFramePools(GetFrameSlot());
            Camera camera = TestSupport::SquareCamera(0.1f, 100.0f);
            camera.m_eye = glm::vec3(0.0f, 2.0f, 0.0f);
            camera.m_center = glm::vec3(0.0f);
            camera.m_up = glm::vec3(0.0f, 0.0f, -1.0f);
            camera.m_fovY = 1.5707963f;
            RenderInterface::s_camera = camera;
            Program::CameraMatrices matrices;
            Program::GetCameraMatrices(matrices);
            m_viewProjection = *matrices.m_viewProjection;
            m_savedPreviousViewProjection = GeometryBuffer::s_previousViewProjectionMatrix;
            GeometryBuffer::s_previousViewProjectionMatrix = m_viewProjection;
            m_savedSkylight = Program::s_sharedResources.m_skylightIntensity;
            Program::s_sharedResources.m_skylightIntensity = 0.0f;

            m_scene.emplace();
            m_system.emplace();
            m_system->m_accelerationStructure = &m_structure;
            m_cache.emplace(&*m_system);
            m_cache->m_cellFootprint = 4.0f;
            ASSERT_NO_FATAL_FAILURE(UploadFloor());
            ShowFloor(GBUFFER_PREVIOUS_DEPTH, GBUFFER_PREVIOUS_NORMAL, 0.0f, UP);
            ShowFloor(GBUFFER_DEPTH, GBUFFER_NORMAL, 0.0f, UP);
            FillTexture(GeometryBuffer::Get(GBUFFER_PREVIOUS_COLOR), {1.0f, 0.0f, 0.0f, 1.0f});
            FillTexture(GeometryBuffer::Get(GBUFFER_VELOCITY), {0.0f, 0.0f, 0.0f, 0.0f});
            ASSERT_EQ(m_rays.create(RAY_CAPACITY), ERROR_CODE_NONE);
            ASSERT_EQ(m_rayCount.create(1), ERROR_CODE_NONE);
            ASSERT_EQ(m_radiance.create(RAY_CAPACITY), ERROR_CODE_NONE);
        }

        void TearDown() override
        {
            m_cache.reset();
            m_system.reset();
            m_scene.reset();
            RadianceCache::s_program.resetBindings();
            GeometryBuffer::s_previousViewProjectionMatrix = m_savedPreviousViewProjection;
            Program::s_sharedResources.m_skylightIntensity = m_savedSkylight;
            Program::s_sharedResources.m_materialBuffer = nullptr;
            TextureCache::Destroy();
            GeometryBufferGpuTest::TearDown();
        }

        void UploadFloor()
        {
            ASSERT_NO_FATAL_FAILURE(
                TestSupport::UploadHorizontalQuads(m_system->m_triangleStream, {{FLOOR_HALF_SIZE, 0.0f}}));
            ASSERT_NO_FATAL_FAILURE(SetFloorMaterial(0xFFFFFFFFu));
        }

        // The identity placement with the material id in the fourth row (0xFFFFFFFF: none).
        void SetFloorMaterial(uint material)
        {
            Raytracing::InstanceConstants constants = {};
            const float rows[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
            std::memcpy(constants.m_words, rows, sizeof(rows));
            constants.m_words[12] = material;
            ASSERT_EQ(m_system->m_triangleStream.m_meshDataBuffer.create(1, CPU_ACCESS_MODE_NONE, &constants),
                      ERROR_CODE_NONE);
        }

        // Depth and normal targets that show a plane at height `y` facing `normal` everywhere.
        void ShowFloor(GBuffer depth, GBuffer normal, float y, glm::vec3 facing)
        {
            const glm::vec4 clip = m_viewProjection * glm::vec4(0.0f, y, 0.0f, 1.0f);
            FillTexture(GeometryBuffer::Get(depth), {clip.z / clip.w * 0.5f + 0.5f, 0.0f, 0.0f, 0.0f});
            FillTexture(GeometryBuffer::Get(normal), {facing.x * 0.5f + 0.5f, facing.y * 0.5f + 0.5f,
                                                      facing.z * 0.5f + 0.5f, 0.0f});
        }

        // The rays with their count; every radiance starts as a marker that a written ray loses.
        void SetRays(const std::vector<TestRay>& rays)
        {
            std::vector<Raytracing::Ray> records(RAY_CAPACITY, Raytracing::Ray{});
            for (size_t i = 0; i < rays.size(); ++i)
                records[i] = Raytracing::Ray{rays[i].origin, 0.0f, rays[i].direction, 1000.0f};
            glNamedBufferSubData(m_rays.getBuffer(), 0, GLsizeiptr(records.size() * sizeof(Raytracing::Ray)),
                                 records.data());
            const uint count = uint(rays.size());
            glNamedBufferSubData(m_rayCount.getBuffer(), 0, sizeof(uint), &count);
            const std::vector<glm::uvec2> markers(RAY_CAPACITY, MARKER);
            glNamedBufferSubData(m_radiance.getBuffer(), 0, GLsizeiptr(markers.size() * sizeof(glm::uvec2)),
                                 markers.data());
        }

        ErrorCode resolve()
        {
            const RadianceCache::RayDescriptor descriptor{m_rays, m_rayCount, m_radiance};
            return m_cache->resolveRadiance(*m_scene, descriptor, m_lights);
        }

        std::vector<glm::uvec2> Radiances() { return ReadBack<glm::uvec2>(m_radiance, 0, RAY_CAPACITY); }

        // The next application frame, its pools handed out afresh.
        void NextFrame()
        {
            glFinish();
            RenderInterface::FenceFramePools(GetFrameSlot());
            ++m_application->m_frameCount;
            RenderInterface::BeginFramePools(GetFrameSlot());
        }

        static inline const glm::uvec2 MARKER{0x12345678u, 0x9abcdef0u};
        glm::mat4 m_viewProjection{1.0f};
        glm::mat4 m_savedPreviousViewProjection{1.0f};
        float m_savedSkylight = 0.0f;
        std::optional<Scene> m_scene;
        std::vector<ObjectRef<Light>> m_lights;
        FloorStructure m_structure;
        std::optional<LightingSystem> m_system;
        std::optional<RadianceCache> m_cache;
        StorageBuffer<Raytracing::Ray> m_rays;
        StorageBuffer<uint> m_rayCount;
        StorageBuffer<glm::uvec2> m_radiance;
    };

    // The kernels of the cache in the order they ran.
    std::vector<std::string> CacheKernels()
    {
        static const std::set<std::string> s_names = {
            "UpdateRadianceRays",   "ResolveRadianceRays",  "UpdateRadianceCells", "PurgeRadianceCells",
            "ResolveRadianceCells", "PrepareRadiancePurge", "WriteRadianceArgs"};
        std::vector<std::string> entries;
        for (const std::string& entry : TestSupport::DispatchLog::s_entries)
            if (s_names.count(entry))
                entries.push_back(entry);
        return entries;
    }
}

// Without multi-bounce a hit takes the colour that the previous frame showed at that point, when
// it showed it there; a miss takes the sky (none here), with -1 as its distance; rays past the
// count are left alone.
TEST_F(RadianceCacheGpuTest, HitsTakeTheColourThePreviousFrameShowed)
{
    const struct
    {
        const char* name;
        TestRay ray;
        bool feedback;
        float previousY;       // the height of the plane the previous targets show
        glm::vec3 previousUp;  // and its normal
        glm::vec3 expected;
        float distance;
    } cases[] = {
        {"seen hit", {{0.0f, 1.0f, 0.0f}, DOWN}, true, 0.0f, UP, {2.0f, 0.0f, 0.0f}, 1.0f},
        {"seen hit, feedback off", {{0.0f, 1.0f, 0.0f}, DOWN}, false, 0.0f, UP, {0.0f, 0.0f, 0.0f}, 1.0f},
        {"hit out of view", {{9.0f, 3.0f, 9.0f}, DOWN}, true, 0.0f, UP, {0.0f, 0.0f, 0.0f}, 3.0f},
        {"a nearer surface was seen there", {{0.0f, 1.0f, 0.0f}, DOWN}, true, 1.0f, UP, {0.0f, 0.0f, 0.0f}, 1.0f},
        {"a surface of another facing", {{0.0f, 1.0f, 0.0f}, DOWN}, true, 0.0f, {1.0f, 0.0f, 0.0f},
         {0.0f, 0.0f, 0.0f}, 1.0f},
        {"miss", {{0.0f, 1.0f, 0.0f}, UP}, true, 0.0f, UP, {0.0f, 0.0f, 0.0f}, -1.0f},
    };
    m_cache->m_indirectLightingIntensity = 2.0f;
    for (const auto& c : cases)
    {
        ShowFloor(GBUFFER_PREVIOUS_DEPTH, GBUFFER_PREVIOUS_NORMAL, c.previousY, c.previousUp);
        m_cache->m_useFeedback = c.feedback;
        SetRays({c.ray});
        const TestSupport::DispatchLog dispatches;
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << c.name;
        const std::vector<glm::uvec2> radiances = Radiances();
        const Radiance written = Unpack(radiances[0]);
        EXPECT_NEAR(written.color.r, c.expected.r, 1e-2f) << c.name;
        EXPECT_NEAR(written.color.g, c.expected.g, 1e-2f) << c.name;
        EXPECT_NEAR(written.color.b, c.expected.b, 1e-2f) << c.name;
        EXPECT_NEAR(written.distance, c.distance, 1e-2f) << c.name;
        for (uint i = 1; i < RAY_CAPACITY; ++i)
            EXPECT_EQ(radiances[i], MARKER) << c.name << ": ray " << i << " lies past the count";
        // Only the trace and the resolve run: no cells, no purge, no shadow rays.
        EXPECT_EQ(CacheKernels(), (std::vector<std::string>{"WriteRadianceArgs", "ResolveRadianceRays"})) << c.name;
        EXPECT_EQ(m_cache->m_radianceHashBuffer.getBuffer(), 0u) << c.name;
        EXPECT_EQ(m_cache->m_shadowRayBuffer.getBuffer(), 0u) << c.name;
        EXPECT_EQ(m_cache->m_frameIndex, 0u) << c.name;
        EXPECT_EQ(m_cache->m_rayHitBuffer.getElementCount(), RAY_CAPACITY) << c.name;
    }
    EXPECT_EQ(m_structure.m_queries, std::size(cases));
}

// With multi-bounce, the hits that the previous frame did not show go to light sampling: one
// entry each, starting off the surface, with the hit's normal, albedo and cell; nearby hits share
// a cell, a far one gets its own. The passes run in order and the frame counters advance.
TEST_F(RadianceCacheGpuTest, MultiBounceQueuesUnseenHitsWithTheirCells)
{
    m_cache->m_useMultiBounce = true;
    SetRays({{{0.0f, 1.0f, 0.0f}, DOWN},
             {{9.0f, 1.0f, 9.0f}, DOWN},
             {{9.25f, 1.0f, 9.25f}, DOWN},
             {{-30.0f, 1.0f, -30.0f}, DOWN},
             {{0.0f, 1.0f, 0.0f}, UP}});
    const TestSupport::DispatchLog dispatches;
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(CacheKernels(),
              (std::vector<std::string>{"PrepareRadiancePurge", "PurgeRadianceCells", "WriteRadianceArgs",
                                        "ResolveRadianceRays", "WriteRadianceArgs", "UpdateRadianceCells",
                                        "WriteRadianceArgs", "ResolveRadianceCells", "WriteRadianceArgs",
                                        "UpdateRadianceRays"}));
    EXPECT_EQ(m_cache->m_frameIndex, 1u);
    EXPECT_EQ(m_cache->m_bufferIndex, 1u);
    EXPECT_EQ(m_cache->m_previousCellFootprint, 4.0f);

    const uint count = ReadBack<uint>(m_cache->m_shadowRayCountBuffer, 0, 1)[0];
    ASSERT_EQ(count, 3u);
    const std::vector<uint> indices = ReadBack<uint>(m_cache->m_shadowRayIndexBuffer, 0, count);
    const std::vector<uint> cells = ReadBack<uint>(m_cache->m_shadowRayCellBuffer, 0, count);
    const std::vector<uint> normals = ReadBack<uint>(m_cache->m_shadowRayNormalBuffer, 0, count);
    const std::vector<uint> materials = ReadBack<uint>(m_cache->m_shadowRayMaterialBuffer, 0, count);
    const std::vector<Raytracing::Ray> shadowRays = ReadBack<Raytracing::Ray>(m_cache->m_shadowRayBuffer, 0, count);
    const float hits[4][2] = {{0.0f, 0.0f}, {9.0f, 9.0f}, {9.25f, 9.25f}, {-30.0f, -30.0f}};
    uint cellOf[4] = {};
    for (uint k = 0; k < count; ++k)
    {
        const uint ray = indices[k];
        ASSERT_TRUE(ray >= 1 && ray <= 3) << "entry " << k << " is ray " << ray;
        const Raytracing::Ray& shadow = shadowRays[k];
        EXPECT_NEAR(shadow.m_origin.x, hits[ray][0], 1e-4f) << "ray " << ray;
        EXPECT_NEAR(shadow.m_origin.z, hits[ray][1], 1e-4f) << "ray " << ray;
        EXPECT_GT(shadow.m_origin.y, 0.0f) << "ray " << ray << " starts off the floor";
        EXPECT_LT(shadow.m_origin.y, 0.5f) << "ray " << ray;
        const glm::vec4 normal = glm::unpackSnorm4x8(normals[k]);
        EXPECT_NEAR(normal.y, 1.0f, 1e-2f) << "ray " << ray;
        const glm::vec4 albedo = glm::unpackUnorm4x8(materials[k]);
        EXPECT_NEAR(albedo.r, 0.7f, 1e-2f) << "ray " << ray << ": no material is the default grey";
        EXPECT_LT(cells[k], RadianceCache::GetMaxEntryCount({SIZE, SIZE})) << "ray " << ray;
        cellOf[ray] = cells[k];
    }
    EXPECT_EQ(cellOf[1], cellOf[2]) << "neighbouring hits share a cell";
    EXPECT_NE(cellOf[1], cellOf[3]) << "a far hit has its own";
    EXPECT_EQ(ReadBack<uint>(m_cache->m_radianceHashBuffer, 0, 1)[0], 2u) << "two entries allocated";

    const std::vector<glm::uvec2> radiances = Radiances();
    EXPECT_NEAR(Unpack(radiances[0]).color.r, 1.0f, 1e-2f) << "the seen hit keeps the previous colour";
    EXPECT_NEAR(Unpack(radiances[4]).distance, -1.0f, 1e-3f) << "the miss";
    for (uint ray = 1; ray <= 3; ++ray)
        EXPECT_NEAR(Unpack(radiances[ray]).distance, 1.0f, 1e-2f) << "ray " << ray;
    for (uint ray = 5; ray < RAY_CAPACITY; ++ray)
        EXPECT_EQ(radiances[ray], MARKER) << "ray " << ray;
}

// The allocation level is what the purge counted five frames before: 0 while the ring fills,
// then the two entries of the first resolve. A new footprint clears the cache and starts the ring
// again; turning multi-bounce off drops the cache and its shadow rays, and reports 0.
TEST_F(RadianceCacheGpuTest, AllocationLevelComesFiveFramesLate)
{
    m_cache->m_useMultiBounce = true;
    m_cache->m_useFeedback = false;
    SetRays({{{9.0f, 1.0f, 9.0f}, DOWN}, {{-30.0f, 1.0f, -30.0f}, DOWN}});
    const float two = 2.0f / float(RadianceCache::GetMaxEntryCount({SIZE, SIZE}));
    auto run = [&](const std::vector<float>& expected, const char* phase)
    {
        for (size_t frame = 0; frame < expected.size(); ++frame)
        {
            ASSERT_EQ(resolve(), ERROR_CODE_NONE) << phase << " frame " << frame;
            EXPECT_FLOAT_EQ(m_cache->m_allocationLevel, expected[frame]) << phase << " frame " << frame;
            NextFrame();
        }
    };
    // The purge of frame 0 counted the empty cache; from frame 1 on it counts two entries.
    run({0, 0, 0, 0, 0, 0, two, two}, "first");
    // The slots still hold 2, yet the restarted ring reads 0 for five frames.
    m_cache->m_cellFootprint = 2.0f;
    run({0, 0, 0, 0, 0, 0, two}, "new footprint");
    // A second resolve in the same frame does not advance the ring.
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_FLOAT_EQ(m_cache->m_allocationLevel, two);

    m_cache->m_useMultiBounce = false;
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(m_cache->m_allocationLevel, 0.0f);
    const RadianceCache& cache = *m_cache;
    const BufferBase* const dropped[] = {&cache.m_radianceHashBuffer,   &cache.m_radianceValueBuffer,
                                         &cache.m_shadowRayBuffer,      &cache.m_shadowRayCellBuffer,
                                         &cache.m_shadowRayIndexBuffer, &cache.m_shadowRayCountBuffer,
                                         &cache.m_shadowRayNormalBuffer, &cache.m_shadowRayMaterialBuffer};
    for (const BufferBase* buffer : dropped)
        EXPECT_EQ(buffer->getBuffer(), 0u);
    EXPECT_NE(m_cache->m_rayHitBuffer.getBuffer(), 0u);
    NextFrame();

    m_cache->m_useMultiBounce = true;
    run({0, 0, 0, 0, 0, 0, two}, "on again");
}

// A failing step ends the call with its code: the keywords and the counters stay as they were
// and nothing is dispatched. A cache larger than one storage block is refused with code 7
// before anything is made.
TEST_F(RadianceCacheGpuTest, FailuresLeaveTheStateAsItWas)
{
    m_cache->m_useMultiBounce = true;
    SetRays({{{9.0f, 1.0f, 9.0f}, DOWN}});
    const bool feedback = RadianceCache::s_useFeedbackSwitch.m_enabled;
    {
        m_structure.m_failure = ERROR_CODE_INVALID_OPERATION;
        TestSupport::LogCapture logs;
        const TestSupport::DispatchLog dispatches;
        EXPECT_EQ(resolve(), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(logs.count("accelerationStructure.intersectClosest(descriptor.m_rayBuffer, m_rayHitBuffer, "
                             "&descriptor.m_rayCountBuffer)"),
                  1u);
        EXPECT_TRUE(CacheKernels().empty());
        m_structure.m_failure = ERROR_CODE_NONE;
    }
    EXPECT_EQ(RadianceCache::s_useFeedbackSwitch.m_enabled, feedback);
    EXPECT_EQ(m_cache->m_frameIndex, 0u);
    EXPECT_EQ(m_cache->m_bufferIndex, 0u);
    EXPECT_EQ(m_cache->m_previousCellFootprint, 0.0f);
    EXPECT_EQ(m_cache->m_radianceHashBuffer.getBuffer(), 0u);

    // The render size decides the cache's size: 2688 x 1512 needs more hash words than a block holds.
    Texture2D& color = GeometryBuffer::Get(GBUFFER_COLOR);
    const uint width = color.m_width, height = color.m_height;
    color.m_width = 2688;
    color.m_height = 1512;
    ErrorCode code = ERROR_CODE_NONE;
    {
        TestSupport::LogCapture logs;
        const TestSupport::DispatchLog dispatches;
        code = resolve();
        EXPECT_EQ(logs.count("`m_radianceHashBuffer.create(radianceHashCount)' failed"), 1u);
        EXPECT_TRUE(CacheKernels().empty());
    }
    color.m_width = width;
    color.m_height = height;
    EXPECT_EQ(code, ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(m_cache->m_radianceHashBuffer.getBuffer(), 0u);
    EXPECT_EQ(m_cache->m_radianceValueBuffer.getBuffer(), 0u);
    EXPECT_EQ(m_cache->m_frameIndex, 0u);
    EXPECT_EQ(RadianceCache::s_useFeedbackSwitch.m_enabled, feedback);

    // At the real size the same call goes through.
    EXPECT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(m_cache->m_frameIndex, 1u);
}

// The debug view needs multi-bounce (else it does nothing) and the debug words (else code 3);
// with both it replaces the frame with the cells' squares in their radiance.
TEST_F(RadianceCacheGpuTest, DebugViewDrawsTheCells)
{
    EXPECT_EQ(m_cache->debugDrawRadianceCache(), ERROR_CODE_NONE);
    m_cache->m_useMultiBounce = true;
    {
        TestSupport::LogCapture logs;
        EXPECT_EQ(m_cache->debugDrawRadianceCache(), ERROR_CODE_INVALID_OPERATION);
        EXPECT_EQ(logs.count("Cannot visualize the radiance cache if debug is not enabled"), 1u);
    }

    m_cache->m_debugCells = true;
    m_cache->m_useFeedback = false;
    SetRays({{{0.0f, 1.0f, 0.0f}, DOWN}});
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_EQ(m_cache->m_radianceHashBuffer.getElementCount(), RadianceCache::GetRadianceHashCount({SIZE, SIZE}, true));
    // Every entry green, so that the one allocated cell shows.
    const std::vector<glm::uvec2> green(m_cache->m_radianceValueBuffer.getElementCount(),
                                        glm::uvec2(glm::packHalf2x16({0.0f, 1.0f}), glm::packHalf2x16({0.0f, 0.0f})));
    glNamedBufferSubData(m_cache->m_radianceValueBuffer.getBuffer(), 0, GLsizeiptr(green.size() * sizeof(glm::uvec2)),
                         green.data());
    FillTexture(GeometryBuffer::Get(GBUFFER_COLOR), {0.2f, 0.2f, 0.2f, 1.0f});
    ASSERT_EQ(m_cache->debugDrawRadianceCache(), ERROR_CODE_NONE);
    const std::vector<float> texels = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
    // The hit at the origin lies in the cell [0, 0.25)^3 at this distance: its square is centred
    // at the cell's centre.
    const glm::vec4 clip = m_viewProjection * glm::vec4(0.125f, 0.125f, 0.125f, 1.0f);
    const glm::ivec2 pixel = glm::ivec2((glm::vec2(clip) / clip.w * 0.5f + 0.5f) * float(SIZE));
    ASSERT_TRUE(pixel.x >= 0 && pixel.x < int(SIZE) && pixel.y >= 0 && pixel.y < int(SIZE));
    const size_t centre = (size_t(pixel.y) * SIZE + size_t(pixel.x)) * 4;
    EXPECT_NEAR(texels[centre + 1], 1.0f, 1e-3f) << "the hit's cell shows at " << pixel.x << ", " << pixel.y;
    EXPECT_NEAR(texels[centre], 0.0f, 1e-3f);
    EXPECT_NE(texels[0], 0.2f) << "the corner was cleared";
    EXPECT_NEAR(texels[1], 0.0f, 1e-3f) << "no cell in the corner";
}

// The queued hits carry their material: the albedo goes to light sampling, the emission starts
// the ray's radiance. The cells average what their rays brought and hand it back to every ray
// of the cell, scaled by the intensity; cells that no ray touches for long are freed.
TEST_F(RadianceCacheGpuTest, CellsAverageTheirRaysAndAgeOut)
{
    StorageBuffer<glm::vec4> materials;
    const glm::vec4 records[4] = {{1.0f, 0.0f, 0.0f, 0.0f}, {0.5f, 0.25f, 0.0f, 0.3f}, glm::vec4(0.0f), glm::vec4(0.0f)};
    ASSERT_EQ(materials.create(4, CPU_ACCESS_MODE_NONE, records), ERROR_CODE_NONE);
    Program::s_sharedResources.m_materialBuffer = &materials;
    ASSERT_NO_FATAL_FAILURE(SetFloorMaterial(0));
    m_cache->m_useMultiBounce = true;
    m_cache->m_useFeedback = false;
    m_cache->m_indirectLightingIntensity = 2.0f;
    // Two rays into one cell and one into another.
    SetRays({{{9.0f, 1.0f, 9.0f}, DOWN}, {{9.25f, 1.0f, 9.25f}, DOWN}, {{-30.0f, 1.0f, -30.0f}, DOWN}});
    for (uint frame = 0; frame < 3; ++frame)
    {
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << "frame " << frame;
        const std::vector<glm::uvec2> radiances = Radiances();
        for (uint ray = 0; ray < 3; ++ray)
        {
            const Radiance written = Unpack(radiances[ray]);
            EXPECT_NEAR(written.color.r, 1.0f, 1e-2f) << "frame " << frame << " ray " << ray;
            EXPECT_NEAR(written.color.g, 0.5f, 1e-2f) << "frame " << frame << " ray " << ray;
            EXPECT_NEAR(written.color.b, 0.0f, 1e-2f) << "frame " << frame << " ray " << ray;
        }
        const std::vector<uint> albedos = ReadBack<uint>(m_cache->m_shadowRayMaterialBuffer, 0, 3);
        for (uint k = 0; k < 3; ++k)
            EXPECT_NEAR(glm::unpackUnorm4x8(albedos[k]).r, 1.0f, 1e-2f) << "entry " << k;
        SetRays({{{9.0f, 1.0f, 9.0f}, DOWN}, {{9.25f, 1.0f, 9.25f}, DOWN}, {{-30.0f, 1.0f, -30.0f}, DOWN}});
        NextFrame();
    }
    EXPECT_EQ(ReadBack<uint>(m_cache->m_radianceHashBuffer, 0, 1)[0], 2u);

    // From now on only the near cell is touched: the far one goes once it has not been for 64
    // frames, the near one stays.
    SetRays({{{9.0f, 1.0f, 9.0f}, DOWN}});
    uint frames = 0;
    for (; frames < 80 && ReadBack<uint>(m_cache->m_radianceHashBuffer, 0, 1)[0] == 2u; ++frames)
    {
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << "frame " << frames;
        SetRays({{{9.0f, 1.0f, 9.0f}, DOWN}});
        NextFrame();
    }
    EXPECT_EQ(ReadBack<uint>(m_cache->m_radianceHashBuffer, 0, 1)[0], 1u);
    EXPECT_GE(frames, 64u);
    EXPECT_LE(frames, 66u);
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    EXPECT_NEAR(Unpack(Radiances()[0]).color.r, 1.0f, 1e-2f) << "the kept cell still holds its value";
}

// A count past what the buffers hold, and past 65535 groups of 64: the arguments spread the
// groups over y, and only the rays the buffers hold are shaded.
TEST_F(RadianceCacheGpuTest, CountsPastTheCapacityShadeOnlyTheHeldRays)
{
    SetRays({{{0.0f, 1.0f, 0.0f}, DOWN}});
    const uint count = 65535u * 64u + 65u;
    glNamedBufferSubData(m_rayCount.getBuffer(), 0, sizeof(uint), &count);
    // Where the argument kernel writes the resolve's dispatch command.
    ShaderResource command{};
    TestSupport::DispatchLog dispatches;
    TestSupport::DispatchLog::s_observer = [&](const std::string& entry)
    {
        if (entry == "WriteRadianceArgs")
            command = RadianceCache::s_program.getParameter(RadianceCache::s_program.m_dispatchCommandBuffer).getResource();
    };
    ASSERT_EQ(resolve(), ERROR_CODE_NONE);
    TestSupport::DispatchLog::s_observer = nullptr;
    ASSERT_NE(command.m_resource, nullptr);
    const std::vector<DispatchCommand> written =
        ReadBack<DispatchCommand>(*static_cast<BufferBase*>(command.m_resource), command.m_first, 1);
    EXPECT_EQ(written[0].groupsX, 65535u);
    EXPECT_EQ(written[0].groupsY, 2u);
    EXPECT_EQ(written[0].groupsZ, 1u);

    const std::vector<glm::uvec2> radiances = Radiances();
    EXPECT_NEAR(Unpack(radiances[0]).color.r, 1.0f, 1e-2f) << "the first ray is shaded";
    for (uint ray = 1; ray < RAY_CAPACITY; ++ray)
        EXPECT_NE(radiances[ray], MARKER) << "ray " << ray << " is within the buffers and the count";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

// With light sampling, a hit the previous frame did not show takes the direct light that falls on
// it, coloured by its albedo: a red floor under a white lamp or the sun is red; a hit out of the
// lamp's reach and a miss get nothing.
TEST_F(RadianceCacheGpuTest, UnseenHitsOnALitRedFloorAreRed)
{
    StorageBuffer<glm::vec4> materials;
    const glm::vec4 records[4] = {{1.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.5f}, glm::vec4(0.0f), glm::vec4(0.0f)};
    ASSERT_EQ(materials.create(4, CPU_ACCESS_MODE_NONE, records), ERROR_CODE_NONE);
    Program::s_sharedResources.m_materialBuffer = &materials;
    ASSERT_NO_FATAL_FAILURE(SetFloorMaterial(0));

    const struct
    {
        const char* name;
        Light::Type type;
        uint flags;
        bool traced;
        bool farHitLit;
    } cases[] = {
        {"lamp", Light::TYPE_POINT, 0, false, false},
        {"shadow-casting sun", Light::TYPE_DIRECTIONAL, Light::LIGHT_FLAG_SHADOW_CASTER, true, true},
    };
    for (const auto& c : cases)
    {
        TestSupport::LightSetup setup;
        setup.type = c.type;
        setup.position = glm::vec3(9.0f, 2.0f, 9.0f);
        setup.direction = DOWN;
        setup.outerRadius = 5.0f;
        setup.flags = c.flags;
        Light* light = TestSupport::AddLight(*m_scene, setup);
        ASSERT_NE(light, nullptr) << c.name;
        const Light* first = m_scene->getObjects<Light>();
        m_lights = {ObjectRef<Light>(m_scene->m_lights.m_ids[light - first], &m_scene->m_lights)};
        m_structure.m_shadowQueries = 0;
        // A fresh cache: no cell remembers the last case's light.
        m_cache.emplace(&*m_system);
        m_cache->m_cellFootprint = 4.0f;
        m_cache->m_useMultiBounce = true;

        SetRays({{{9.0f, 1.0f, 9.0f}, DOWN}, {{-30.0f, 1.0f, -30.0f}, DOWN}, {{9.0f, 1.0f, 9.0f}, UP}});
        ASSERT_EQ(resolve(), ERROR_CODE_NONE) << c.name;
        const std::vector<glm::uvec2> radiances = Radiances();
        const Radiance near = Unpack(radiances[0]);
        EXPECT_GT(near.color.r, 0.05f) << c.name;
        EXPECT_NEAR(near.color.g, 0.0f, 1e-3f) << c.name;
        EXPECT_NEAR(near.color.b, 0.0f, 1e-3f) << c.name;
        const Radiance far = Unpack(radiances[1]);
        if (c.farHitLit)
            EXPECT_NEAR(far.color.r, near.color.r, 1e-2f * near.color.r) << c.name << ": the sun lights all alike";
        else
            EXPECT_LT(far.color.r, 1e-3f) << c.name << ": out of the lamp's reach";
        EXPECT_EQ(Unpack(radiances[2]).color, glm::vec3(0.0f)) << c.name << ": the miss";
        EXPECT_EQ(m_structure.m_shadowQueries, c.traced ? 1u : 0u) << c.name;

        m_scene->destroyObject(m_lights[0]);
        m_lights.clear();
        NextFrame();
    }
}
