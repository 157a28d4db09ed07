#include "../ContainerTestSupport.h"
#include "LightGpuTestSupport.h"

#include "Rendering/Lights.h"
#include "Rendering/RenderDebug.h"
#include "Lighting/LightingSystem.h"
#include "Lighting/ShadowCaster.h"
#include "../Lighting/LightingTestSupport.h"
#include "Rendering/ShadowMaps.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::AddLight;
using TestSupport::LightSetup;
using TestSupport::ReadBuffer;

namespace
{
    constexpr float NEAR = TestSupport::LightSceneGpuTest::NEAR;
    constexpr float FAR = TestSupport::LightSceneGpuTest::FAR;

    // The light stages of a frame.
    class LightCullingTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        // Every light stage of the frame but the shadow maps.
        ErrorCode runLightStages(bool hasZBins, bool hasDepthBounds)
        {
            CHECK(LightCulling::GatherLights(*m_scene, RenderInterface::s_camera));
            CHECK(LightCulling::UploadLights());
            CHECK(LightCulling::ClearTiles());
            CHECK(LightCulling::CullLights(hasZBins, hasDepthBounds, m_timer));
            return ERROR_CODE_NONE;
        }

        // The depth buffer at the buffer size, from a function of the pixel.
        template <typename Function>
        static std::vector<float> FillDepth(uint width, uint height, const Function& depthAt)
        {
            std::vector<float> depths(size_t(width) * height);
            for (uint y = 0; y < height; ++y)
                for (uint x = 0; x < width; ++x)
                    depths[size_t(y) * width + x] = depthAt(x, y);
            glTextureSubImage2D(GeometryBuffer::Get(GBUFFER_DEPTH).getTexture(), 0, 0, 0, GLsizei(width),
                                GLsizei(height), GL_DEPTH_COMPONENT, GL_FLOAT, depths.data());
            return depths;
        }

        template <typename T> static void FillBuffer(const BufferBase& buffer, T value)
        {
            const std::vector<T> values(buffer.getByteSize() / sizeof(T), value);
            glNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(values.size() * sizeof(T)), values.data());
        }

        GpuTimer m_timer;
    };

    // The depth-buffer value of a view distance in front of the square camera.
    float WindowDepth(float distance)
    {
        return (FAR - NEAR * FAR / distance) / (FAR - NEAR);
    }

    // The same slicing of view depth as the culling kernels.
    float ScaledBin(float viewDepth)
    {
        return (viewDepth - NEAR) * (float(LightCulling::Z_BIN_COUNT) / (FAR - NEAR));
    }

    uint ZBin(float viewDepth)
    {
        return uint(std::clamp(ScaledBin(viewDepth), 0.0f, float(LightCulling::Z_BIN_COUNT - 1)));
    }

    // Whether a depth lies clear of every bin boundary, so that rounding cannot move it.
    bool ClearOfBinEdges(float viewDepth)
    {
        const float scaled = ScaledBin(viewDepth);
        if (scaled < 0.0f || scaled >= float(LightCulling::Z_BIN_COUNT - 1))
            return true;
        const float fraction = scaled - std::floor(scaled);
        return fraction > 0.05f && fraction < 0.95f;
    }

    enum Reach
    {
        REACH_NO,
        REACH_YES,
        // Within rounding of a boundary: either answer is right.
        REACH_EITHER,
    };

    // The reference of the tile test, in double precision: the sphere against the side planes
    // through the tile's corners, in front of its farthest depth and behind the near plane.
    Reach ReachesTile(const glm::vec4& sphere, glm::uvec2 tile, glm::uvec2 size, const glm::dmat4& projectionInverse,
                      float farthestDepth)
    {
        if (sphere.w == 0.0f)
            return REACH_YES;
        const auto unproject = [&](glm::dvec2 ndc, double z) {
            const glm::dvec4 point = projectionInverse * glm::dvec4(ndc, z, 1.0);
            return glm::dvec3(point) / point.w;
        };
        const glm::dvec2 lo = glm::dvec2(tile * 16u) / glm::dvec2(size) * 2.0 - 1.0;
        const glm::dvec2 hi = glm::dvec2(glm::min((tile + 1u) * 16u, size)) / glm::dvec2(size) * 2.0 - 1.0;
        const glm::dvec2 corners[4] = {lo, {hi.x, lo.y}, hi, {lo.x, hi.y}};
        glm::dvec3 nearCorners[4];
        glm::dvec3 farCorners[4];
        glm::dvec3 inside(0.0);
        for (int i = 0; i < 4; ++i)
        {
            nearCorners[i] = unproject(corners[i], -1.0);
            farCorners[i] = unproject(corners[i], 1.0);
            inside += nearCorners[i] + farCorners[i];
        }
        inside /= 8.0;
        const glm::dvec3 center(sphere);
        const double radius = sphere.w;
        const double epsilon = 1e-3 * std::max(1.0, glm::length(center));
        double margin = 1e30;
        for (int i = 0; i < 4; ++i)
        {
            glm::dvec3 normal =
                glm::normalize(glm::cross(nearCorners[(i + 1) & 3] - nearCorners[i], farCorners[i] - nearCorners[i]));
            if (glm::dot(normal, inside - nearCorners[i]) < 0.0)
                normal = -normal;
            margin = std::min(margin, glm::dot(normal, center - nearCorners[i]) + radius);
        }
        const double nearZ = nearCorners[0].z;
        const double farthestZ = unproject({0.0, 0.0}, double(farthestDepth) * 2.0 - 1.0).z;
        margin = std::min({margin, nearZ - (center.z - radius), (center.z + radius) - farthestZ});
        return margin > epsilon ? REACH_YES : margin < -epsilon ? REACH_NO : REACH_EITHER;
    }
} // namespace

// Z-bins, depth bounds and tile lists of random lights equal a reference computed on the CPU,
// at 256 x 256 pixels, with and without the depth bins and bounds.
TEST_F(LightCullingTest, CullingMatchesTheCpuReference)
{
    constexpr uint SIDE = 256;
    ASSERT_EQ(GeometryBuffer::CreateBuffers(SIDE, SIDE), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE);
    const glm::uvec2 size(SIDE, SIDE);
    const glm::uvec2 tiles = GeometryBuffer::s_tileCount;
    ASSERT_EQ(tiles, glm::uvec2(16, 16));

    // A slope of surfaces from 3 to 60 units away, and sky in the top rows.
    const std::vector<float> depths = FillDepth(SIDE, SIDE, [](uint x, uint y) {
        if (y >= 224)
            return 1.0f;
        return WindowDepth(3.0f + 57.0f * float(x + y) / 446.0f);
    });

    std::mt19937 random(1234);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (uint i = 0; i < 160;)
    {
        const float distance = 0.5f + 79.0f * unit(random);
        const float spread = distance * 0.45f;
        LightSetup light;
        light.position =
            glm::vec3((unit(random) * 2.0f - 1.0f) * spread, (unit(random) * 2.0f - 1.0f) * spread, -distance);
        light.outerRadius = 0.3f + 8.0f * unit(random) * unit(random);
        if (!ClearOfBinEdges(distance - light.outerRadius) || !ClearOfBinEdges(distance + light.outerRadius))
            continue;
        AddLight(*m_scene, light);
        ++i;
    }
    AddLight(*m_scene, {Light::TYPE_DIRECTIONAL, {0, 0, 0}, {0, -1, 0}});
    AddLight(*m_scene, {Light::TYPE_POINT, {0, 0, 1}, {0, 0, -1}, 3.0f});

    Program::CameraMatrices matrices;
    Program::GetCameraMatrices(matrices);
    const glm::dmat4 projectionInverse = glm::inverse(glm::dmat4(*matrices.m_projection));

    const struct
    {
        const char* name;
        bool zBins;
        bool depthBounds;
    } cases[] = {{"bins and bounds", true, true}, {"neither", false, false}};
    for (const auto& c : cases)
    {
        FillBuffer(GeometryBuffer::s_zBinBuffer, 0xABCDu);
        FillBuffer(GeometryBuffer::s_depthBoundsBuffer, glm::vec2(-1.0f));
        ASSERT_EQ(runLightStages(c.zBins, c.depthBounds), ERROR_CODE_NONE) << c.name;
        const uint lightCount = LightCulling::s_lightCount;
        ASSERT_GT(lightCount, 100u) << c.name;
        std::vector<glm::vec4> spheres;
        for (uint i = 0; i < lightCount; ++i)
        {
            const GeometryBuffer::VisibleLight& light = GeometryBuffer::s_lights[i];
            spheres.emplace_back(light.m_x, light.m_y, light.m_z, light.m_radius);
        }

        // Depth bounds: the least and greatest depth of each tile.
        std::vector<glm::vec2> bounds(size_t(tiles.x) * tiles.y, glm::vec2(1.0f, 0.0f));
        for (uint y = 0; y < SIDE; ++y)
            for (uint x = 0; x < SIDE; ++x)
            {
                glm::vec2& tile = bounds[size_t(y / 16) * tiles.x + x / 16];
                const float depth = depths[size_t(y) * SIDE + x];
                tile = glm::vec2(std::min(tile.x, depth), std::max(tile.y, depth));
            }
        const std::vector<glm::vec2> gpuBounds = ReadBuffer<glm::vec2>(GeometryBuffer::s_depthBoundsBuffer);
        if (c.depthBounds)
            EXPECT_EQ(gpuBounds, bounds) << c.name;
        else
            EXPECT_EQ(gpuBounds, std::vector<glm::vec2>(bounds.size(), glm::vec2(-1.0f))) << c.name;

        // Z-bins: the first and last light overlapping each slice of view depth.
        std::vector<uint> first(LightCulling::Z_BIN_COUNT, 0xFFFFFFFFu);
        std::vector<uint> last(LightCulling::Z_BIN_COUNT, 0u);
        for (uint i = 0; i < lightCount; ++i)
        {
            const glm::vec4& sphere = spheres[i];
            const uint from = sphere.w == 0.0f ? 0u : ZBin(-sphere.z - sphere.w);
            const uint to = sphere.w == 0.0f ? LightCulling::Z_BIN_COUNT - 1 : ZBin(-sphere.z + sphere.w);
            for (uint bin = from; bin <= to; ++bin)
            {
                first[bin] = std::min(first[bin], i);
                last[bin] = std::max(last[bin], i);
            }
        }
        const std::vector<uint> zBins = ReadBuffer<uint>(GeometryBuffer::s_zBinBuffer);
        size_t wrongBins = 0;
        for (uint bin = 0; bin < LightCulling::Z_BIN_COUNT; ++bin)
        {
            const uint expected = !c.zBins                    ? 0xABCDu
                                  : first[bin] == 0xFFFFFFFFu ? LightCulling::EMPTY_Z_BIN
                                                              : (first[bin] << 16) | last[bin];
            wrongBins += zBins[bin] != expected;
        }
        EXPECT_EQ(wrongBins, 0u) << c.name;

        // Tile lists: every light that surely reaches a tile is listed, none that surely misses.
        const std::vector<uint> counts = ReadBuffer<uint>(GeometryBuffer::s_tileBuffer);
        const std::vector<uint> lists = ReadBuffer<uint>(GeometryBuffer::s_lightListBuffer);
        size_t missing = 0;
        size_t extra = 0;
        size_t listed = 0;
        for (uint t = 0; t < tiles.x * tiles.y; ++t)
        {
            ASSERT_LE(counts[t], GeometryBuffer::s_maxLightCountPerTile) << c.name << ", tile " << t;
            const uint* list = &lists[size_t(t) * GeometryBuffer::s_maxLightCountPerTile];
            const std::set<uint> gpu(list, list + counts[t]);
            EXPECT_EQ(gpu.size(), counts[t]) << c.name << ", tile " << t << " lists a light twice";
            listed += counts[t];
            const float farthest = c.depthBounds ? bounds[t].y : 1.0f;
            for (uint i = 0; i < lightCount; ++i)
            {
                const Reach reach =
                    ReachesTile(spheres[i], {t % tiles.x, t / tiles.x}, size, projectionInverse, farthest);
                missing += reach == REACH_YES && !gpu.count(i);
                extra += reach == REACH_NO && gpu.count(i);
            }
        }
        EXPECT_EQ(missing, 0u) << c.name;
        EXPECT_EQ(extra, 0u) << c.name;
        EXPECT_GT(listed, size_t(tiles.x * tiles.y) * 2) << c.name;
    }
}

// The depth bounds of each tile are its least and greatest depth, bit for bit, also for the part
// tiles on the right and top edges, where the pixels past the buffer take no part, for a tile
// whose pixels all hold one depth and for one that sees only sky.
TEST_F(LightCullingTest, DepthBoundsAreEachTilesLeastAndGreatestDepth)
{
    const struct
    {
        const char* name;
        glm::uvec2 size;
    } cases[] = {{"whole tiles", {32, 32}}, {"part tiles", {40, 24}}, {"a part tile of one pixel", {17, 33}}};
    AddLight(*m_scene, {Light::TYPE_POINT, {0, 0, -10}});
    for (const auto& c : cases)
    {
        ASSERT_EQ(GeometryBuffer::CreateBuffers(c.size.x, c.size.y), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE) << c.name;
        const glm::uvec2 tiles = GeometryBuffer::s_tileCount;
        // Tile (0, 0) holds one depth throughout; the top right tile sees only sky; elsewhere
        // the depths scatter, the nearest and farthest of a tile anywhere in it.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const std::vector<float> depths = FillDepth(c.size.x, c.size.y, [&](uint x, uint y) {
            if (x < 16 && y < 16)
                return 0.25f;
            if (x / 16 == tiles.x - 1 && y / 16 == tiles.y - 1)
                return 1.0f;
            return 0.05f + 0.9f * unit(random);
        });
        FillBuffer(GeometryBuffer::s_depthBoundsBuffer, glm::vec2(-1.0f));
        ASSERT_EQ(runLightStages(true, true), ERROR_CODE_NONE) << c.name;

        std::vector<glm::vec2> expected(size_t(tiles.x) * tiles.y, glm::vec2(1.0f, 0.0f));
        for (uint y = 0; y < c.size.y; ++y)
            for (uint x = 0; x < c.size.x; ++x)
            {
                glm::vec2& tile = expected[size_t(y / 16) * tiles.x + x / 16];
                const float depth = depths[size_t(y) * c.size.x + x];
                tile = glm::vec2(std::min(tile.x, depth), std::max(tile.y, depth));
            }
        std::vector<glm::vec2> bounds = ReadBuffer<glm::vec2>(GeometryBuffer::s_depthBoundsBuffer);
        bounds.resize(expected.size());
        EXPECT_EQ(bounds, expected) << c.name;
        EXPECT_EQ(bounds.front(), glm::vec2(0.25f)) << c.name;
        EXPECT_EQ(bounds.back(), glm::vec2(1.0f)) << c.name;
    }
}

// The records of the light buffers: the scene's packing of each sorted light, its view-space
// sphere, and the corners of each area light at its index.
TEST_F(LightCullingTest, UploadWritesTheSortedRecords)
{
    AddLight(*m_scene, {Light::TYPE_POINT, {1, 2, -30}, {0, 0, -1}, 4});
    AddLight(*m_scene, {Light::TYPE_SPOT, {-1, 0, -8}, {0, -1, 0}, 6, Light::LIGHT_FLAG_SHADOW_CASTER});
    AddLight(*m_scene, {Light::TYPE_AREA, {0, 3, -12}, {0, 0, 1}, 9});
    AddLight(*m_scene, {Light::TYPE_AREA, {0, 0, 50}, {0, 0, 1}, 2});
    *Scene::s_shadowCasterIndices.insert(m_scene->getObjects<Light>()[1].m_id) = 0;
    ASSERT_EQ(LightCulling::GatherLights(*m_scene, RenderInterface::s_camera), ERROR_CODE_NONE);
    ASSERT_EQ(LightCulling::UploadLights(), ERROR_CODE_NONE);
    ASSERT_EQ(LightCulling::s_lightCount, 3u);
    ASSERT_EQ(LightCulling::s_areaLightCount, 2u);

    const std::vector<PackedLight> records = ReadBuffer<PackedLight>(GeometryBuffer::s_lightBuffer);
    const std::vector<glm::vec4> spheres = ReadBuffer<glm::vec4>(GeometryBuffer::s_lightCullBuffer);
    for (uint i = 0; i < LightCulling::s_lightCount; ++i)
    {
        const GeometryBuffer::VisibleLight& light = GeometryBuffer::s_lights[i];
        PackedLight expected;
        Scene::PackLight(expected, *light.m_light);
        EXPECT_EQ(std::memcmp(&records[i], &expected, sizeof(PackedLight)), 0) << "light " << i;
        EXPECT_EQ(spheres[i], glm::vec4(light.m_x, light.m_y, light.m_z, light.m_radius)) << "light " << i;
    }
    EXPECT_EQ(records[0].m_shadowCasterIndex, 0) << "the nearest light is the caster";

    const std::vector<GeometryBuffer::AreaLightRecord> areas =
        ReadBuffer<GeometryBuffer::AreaLightRecord>(GeometryBuffer::s_areaLightBuffer);
    for (uint i = 0; i < 2; ++i)
    {
        const Light& light = m_scene->getObjects<Light>()[2 + i];
        const uint index = *Scene::s_areaLightIndices.find(light.m_id);
        const GeometryBuffer::AreaLightRecord expected = LightCulling::ComputeAreaLightRecord(light);
        EXPECT_EQ(std::memcmp(&areas[index], &expected, sizeof(expected)), 0) << "area light " << i;
    }
}

// An area light is read wherever "USE_LTC" is on, so its record is uploaded even in a frame
// where no light reaches the view; the other light buffers keep what they held.
TEST_F(LightCullingTest, AreaLightsAreUploadedWithoutAVisibleLight)
{
    const Light* area = AddLight(*m_scene, {Light::TYPE_AREA, {0, 0, 40}, {0, 0, 1}, 2});
    ASSERT_EQ(GeometryBuffer::CreateLightBuffers(), ERROR_CODE_NONE);
    FillBuffer(GeometryBuffer::s_lightBuffer, 0x5A5A5A5Au);
    FillBuffer(GeometryBuffer::s_areaLightBuffer, 0x5A5A5A5Au);
    ASSERT_EQ(LightCulling::GatherLights(*m_scene, RenderInterface::s_camera), ERROR_CODE_NONE);
    ASSERT_EQ(LightCulling::s_lightCount, 0u);
    EXPECT_TRUE(GeometryBuffer::s_useLtcSwitch.m_enabled);
    ASSERT_EQ(LightCulling::UploadLights(), ERROR_CODE_NONE);

    const GeometryBuffer::AreaLightRecord expected = LightCulling::ComputeAreaLightRecord(*area);
    const std::vector<GeometryBuffer::AreaLightRecord> areas =
        ReadBuffer<GeometryBuffer::AreaLightRecord>(GeometryBuffer::s_areaLightBuffer);
    EXPECT_EQ(std::memcmp(&areas[0], &expected, sizeof(expected)), 0);
    EXPECT_EQ(ReadBuffer<uint>(GeometryBuffer::s_lightBuffer)[0], 0x5A5A5A5Au);
}

// An area light's record lands at the index it holds for the frame, also when an index was
// handed out earlier in the frame to a light that the gathering leaves out.
TEST_F(LightCullingTest, AreaLightRecordsLandAtTheirIndices)
{
    const Light* disabled =
        AddLight(*m_scene, {Light::TYPE_AREA, {0, 0, -10}, {0, 0, 1}, 2, Light::LIGHT_FLAG_UNLINKED});
    const Light* area = AddLight(*m_scene, {Light::TYPE_AREA, {0, 0, -12}, {0, 0, 1}, 2});
    ASSERT_EQ(Scene::AcquireAreaLightIndex(disabled->m_id), 0u);
    ASSERT_EQ(GeometryBuffer::CreateLightBuffers(), ERROR_CODE_NONE);
    FillBuffer(GeometryBuffer::s_areaLightBuffer, 0x5A5A5A5Au);
    ASSERT_EQ(LightCulling::GatherLights(*m_scene, RenderInterface::s_camera), ERROR_CODE_NONE);
    ASSERT_EQ(LightCulling::s_areaLightCount, 1u);
    ASSERT_EQ(*Scene::s_areaLightIndices.find(area->m_id), 1u);
    ASSERT_EQ(LightCulling::UploadLights(), ERROR_CODE_NONE);

    const GeometryBuffer::AreaLightRecord expected = LightCulling::ComputeAreaLightRecord(*area);
    const std::vector<GeometryBuffer::AreaLightRecord> areas =
        ReadBuffer<GeometryBuffer::AreaLightRecord>(GeometryBuffer::s_areaLightBuffer);
    EXPECT_EQ(std::memcmp(&areas[1], &expected, sizeof(expected)), 0);
    PackedLight packed;
    Scene::PackLight(packed, *area);
    EXPECT_EQ(packed.m_typeData, 1u) << "the light record names the same index";
}

// Without a visible light the tiles are still emptied, nothing else runs, and the culling
// timer reads 0.
TEST_F(LightCullingTest, WithoutVisibleLightsOnlyTheTilesAreCleared)
{
    AddLight(*m_scene, {Light::TYPE_POINT, {0, 0, 40}});
    ASSERT_EQ(GeometryBuffer::CreateLightListBuffer(), ERROR_CODE_NONE);
    FillBuffer(GeometryBuffer::s_tileBuffer, 7u);
    FillBuffer(GeometryBuffer::s_lightListBuffer, 9u);
    FillBuffer(GeometryBuffer::s_zBinBuffer, 11u);
    FillBuffer(GeometryBuffer::s_depthBoundsBuffer, glm::vec2(-1.0f));
    m_timer.m_smoothedTime = 5.0f;
    ASSERT_EQ(runLightStages(true, true), ERROR_CODE_NONE);

    const std::vector<uint> counts = ReadBuffer<uint>(GeometryBuffer::s_tileBuffer);
    EXPECT_EQ(counts, std::vector<uint>(counts.size(), 0u));
    const std::vector<uint> lists = ReadBuffer<uint>(GeometryBuffer::s_lightListBuffer);
    EXPECT_EQ(lists, std::vector<uint>(lists.size(), 9u));
    const std::vector<uint> bins = ReadBuffer<uint>(GeometryBuffer::s_zBinBuffer);
    EXPECT_EQ(bins, std::vector<uint>(bins.size(), 11u));
    EXPECT_EQ(ReadBuffer<glm::vec2>(GeometryBuffer::s_depthBoundsBuffer)[0], glm::vec2(-1.0f));
    EXPECT_EQ(m_timer.m_smoothedTime, 0.0f);
}

// More lights than a tile's list holds: each list is full, with distinct lights.
TEST_F(LightCullingTest, CrowdedTilesKeepWhatFits)
{
    const uint capacity = GeometryBuffer::s_maxLightCountPerTile;
    for (uint i = 0; i < capacity + 44; ++i)
        AddLight(*m_scene, {Light::TYPE_DIRECTIONAL, {0, 0, 0}, {0, -1, 0}});
    ASSERT_EQ(runLightStages(true, true), ERROR_CODE_NONE);

    const std::vector<uint> counts = ReadBuffer<uint>(GeometryBuffer::s_tileBuffer);
    const std::vector<uint> lists = ReadBuffer<uint>(GeometryBuffer::s_lightListBuffer);
    for (uint t = 0; t < counts.size(); ++t)
    {
        ASSERT_EQ(counts[t], capacity) << "tile " << t;
        const uint* list = &lists[size_t(t) * capacity];
        const std::set<uint> distinct(list, list + capacity);
        EXPECT_EQ(distinct.size(), capacity) << "tile " << t;
        EXPECT_LT(*distinct.rbegin(), capacity + 44) << "tile " << t;
    }
    // A directional light spans every bin.
    const std::vector<uint> bins = ReadBuffer<uint>(GeometryBuffer::s_zBinBuffer);
    EXPECT_EQ(bins, std::vector<uint>(bins.size(), capacity + 43));
}

// A failing copy ends the upload, logged with the step's text.
TEST_F(LightCullingTest, AFailingCopyEndsTheUpload)
{
    AddLight(*m_scene, {Light::TYPE_POINT, {0, 0, -10}});
    ASSERT_EQ(LightCulling::GatherLights(*m_scene, RenderInterface::s_camera), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::CreateLightBuffers(), ERROR_CODE_NONE);
    ASSERT_EQ(GeometryBuffer::s_lightCullBuffer.destroy(), ERROR_CODE_NONE);
    TestSupport::LogCapture log;
    EXPECT_EQ(LightCulling::UploadLights(), ERROR_CODE_NOT_INITIALIZED);
    EXPECT_EQ(log.count("`RenderInterface::Copy(s_lightCullBuffer, lightCullBuffer)' failed"), 1u);
}

namespace
{
    // Whole frames of a ground plane seen from 10 units above, lit only by the lights of a case.
    class TileLightShadingTest : public TestSupport::LightSceneGpuTest
    {
    protected:
        void SetUp() override
        {
            LightSceneGpuTest::SetUp();
            LookDownFromAbove();
        }
    };
} // namespace

// The opaque surfaces take the light of their tile's lights: a point light within its radius,
// a spot light within its cone, a directional light everywhere, an area light on the side it
// shines to, and a spot light's shadow where a cube stands between it and the ground.
TEST_F(TileLightShadingTest, TileLightsLightTheOpaqueSurfaces)
{
    constexpr float LIT = 0.05f;
    constexpr float DARK = 0.005f;
    constexpr uint TWO_SIDED = Light::LIGHT_FLAG_TWO_SIDED;
    const struct
    {
        const char* name;
        LightSetup light;
        float spotAngle;
        bool cube;
        // Ground points (x, z) expected lit and dark.
        std::vector<glm::vec2> lit;
        std::vector<glm::vec2> dark;
    } cases[] = {
        {"point within its radius",
         {Light::TYPE_POINT, {0, 3, 0}, {0, -1, 0}, 4},
         0,
         false,
         {{0, 0}, {1.5f, 0}},
         {{3, 0}, {0, -3}}},
        {"narrow spot",
         {Light::TYPE_SPOT, {0, 5, 0}, {0, -1, 0}, 20},
         0.6f,
         false,
         {{0, 0}, {0.8f, 0}},
         {{2.5f, 0}, {0, 2.5f}}},
        {"directional", {Light::TYPE_DIRECTIONAL, {0, 5, 0}, {0, -1, 0}}, 0, false, {{0, 0}, {3, 3}, {-3, -3}}, {}},
        {"spot over a cube, without shadows",
         {Light::TYPE_SPOT, {0, 4, 0}, {0, -1, 0}, 20},
         0,
         true,
         {{1.0f, 0}, {2.5f, 0}},
         {}},
        {"spot over a cube, with shadows",
         {Light::TYPE_SPOT, {0, 4, 0}, {0, -1, 0}, 20, Light::LIGHT_FLAG_SHADOW_CASTER},
         0,
         true,
         {{2.5f, 0}, {0, 2.5f}},
         {{1.0f, 0}, {0, -1.0f}}},
        {"area light facing the ground", {Light::TYPE_AREA, {0, 2, 0}, {0, -1, 0}, 8}, 0, false, {{0, 0}, {2, 0}}, {}},
        {"area light facing away", {Light::TYPE_AREA, {0, 2, 0}, {0, 1, 0}, 8}, 0, false, {}, {{0, 0}, {2, 0}}},
        {"two-sided area light facing away",
         {Light::TYPE_AREA, {0, 2, 0}, {0, 1, 0}, 8, TWO_SIDED},
         0,
         false,
         {{0, 0}, {2, 0}},
         {}},
    };
    for (const auto& c : cases)
    {
        m_scene.emplace();
        TestSupport::ResetLightTables();
        if (c.cube)
            addGroundAndCube();
        else
            addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
        Light* light = AddLight(*m_scene, c.light);
        light->m_color = glm::vec3(5.0f);
        light->m_shadowMapSize = 256;
        if (c.spotAngle != 0.0f)
        {
            light->m_spotOuterAngle = c.spotAngle;
            light->m_spotInnerAngle = c.spotAngle * 0.5f;
        }

        // Shadows come from the lighting system's shadow caster in the frame's pre-draw pass.
        Lighting::LightingSystem lighting;
        if (light->m_flags & Light::LIGHT_FLAG_SHADOW_CASTER)
        {
            const ObjectRef<Light> handle = TestSupport::LightHandle(*m_scene, *light);
            ASSERT_NE(lighting.addComponent<Lighting::ShadowCaster>(handle), nullptr);
        }
        GeometryBuffer::DrawCallbacks callbacks;
        callbacks.m_preDrawCallback = [](Scene& scene, void* system) {
            return static_cast<Lighting::LightingSystem*>(system)->preDraw(scene);
        };
        callbacks.m_userData = &lighting;
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(lighting.update(*m_scene, 0.0f), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, callbacks), ERROR_CODE_NONE) << c.name;
        const std::vector<float> colors = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        for (const glm::vec2& point : c.lit)
            EXPECT_GT(GroundBrightness(colors, point.x, point.y), LIT)
                << c.name << ", lit at " << point.x << ", " << point.y;
        for (const glm::vec2& point : c.dark)
            EXPECT_LT(GroundBrightness(colors, point.x, point.y), DARK)
                << c.name << ", dark at " << point.x << ", " << point.y;
    }
}

// The light buffers and the tiles' light lists are made by the first frame with a light to
// shade, and not before: a frame without lights holds none of them, and no frame makes the
// per-pixel noise that none of its programs reads. The first lit frame draws what the next
// frame, with everything made beforehand, draws.
TEST_F(TileLightShadingTest, TheFirstFrameWithLightsMakesTheLightResources)
{
    addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
    const auto made = [] {
        return std::vector<bool>{GeometryBuffer::s_lightBuffer.getBuffer() != 0,
                                 GeometryBuffer::s_areaLightBuffer.getBuffer() != 0,
                                 GeometryBuffer::s_lightCullBuffer.getBuffer() != 0,
                                 GeometryBuffer::s_lightListBuffer.getBuffer() != 0};
    };
    const auto drawFrame = [&](const char* name) {
        EXPECT_EQ(BeginFrame(), ERROR_CODE_NONE) << name;
        EXPECT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << name;
        EXPECT_EQ(GeometryBuffer::s_randomBuffer.getBuffer(), 0u) << name;
        return ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
    };

    const std::vector<float> unlit = drawFrame("frame without lights");
    EXPECT_EQ(made(), std::vector<bool>(4, false));
    EXPECT_TRUE(GeometryBuffer::s_allocFlags & GeometryBuffer::ALLOC_FLAG_LIGHTS);

    AddLight(*m_scene, {Light::TYPE_POINT, {1.5f, 3, 0}, {0, -1, 0}, 4, 0, glm::vec3(5.0f)});
    AddLight(*m_scene, {Light::TYPE_AREA, {-2, 2, 0}, {0, -1, 0}, 8, 0, glm::vec3(5.0f)});
    const std::vector<float> first = drawFrame("first frame with lights");
    EXPECT_EQ(made(), std::vector<bool>(4, true));
    EXPECT_FALSE(GeometryBuffer::s_allocFlags & GeometryBuffer::ALLOC_FLAG_LIGHTS);
    EXPECT_EQ(GeometryBuffer::s_lightBuffer.getElementCount(), SceneConfig::MAX_LIGHT_COUNT);
    EXPECT_EQ(GeometryBuffer::s_areaLightBuffer.getElementCount(), SceneConfig::MAX_LIGHT_COUNT);
    EXPECT_EQ(GeometryBuffer::s_lightListBuffer.getElementCount(),
              GeometryBuffer::s_tileCount.x * GeometryBuffer::s_tileCount.y * GeometryBuffer::s_maxLightCountPerTile);
    for (const glm::vec2& point : {glm::vec2(1.5f, 0.0f), glm::vec2(-2.0f, 0.0f)})
        EXPECT_GT(GroundBrightness(first, point.x, point.y), GroundBrightness(unlit, point.x, point.y) + 0.05f)
            << "lit at " << point.x;

    const uint lightBuffer = GeometryBuffer::s_lightBuffer.getBuffer();
    const uint lightList = GeometryBuffer::s_lightListBuffer.getBuffer();
    const std::vector<float> next = drawFrame("next frame");
    EXPECT_EQ(GeometryBuffer::s_lightBuffer.getBuffer(), lightBuffer);
    EXPECT_EQ(GeometryBuffer::s_lightListBuffer.getBuffer(), lightList);
    size_t differing = 0;
    for (size_t i = 0; i < first.size(); ++i)
        differing += first[i] != next[i];
    EXPECT_EQ(differing, 0u);
}

// An orthographic camera's rays are parallel: it sees every point of a flat glossy ground from
// the same direction, so a directional light's highlight lies on all of it alike, where a
// perspective camera sees it brighten towards the point that mirrors the light into the eye.
TEST_F(TileLightShadingTest, AnOrthographicCameraSeesEveryPointFromTheSameDirection)
{
    addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
    // A metal, whose light is all highlight.
    Material& material = m_scene->getObjects<Material>()[0];
    material.m_roughness = 0.3f;
    material.m_metallicity = 1.0f;
    Light* light = AddLight(*m_scene, {Light::TYPE_DIRECTIONAL, {0, 5, 0}, glm::normalize(glm::vec3(-0.5f, -1, 0))});
    light->m_color = glm::vec3(2.0f);

    // Ground points along x, across the view: the perspective view reaches 3.6 units to each
    // side at the ground, the orthographic one 10 (the eye's distance from the centre).
    const struct
    {
        const char* name;
        Camera::Type type;
        float spread;
        bool uniform;
    } cases[] = {
        {"perspective", Camera::TYPE_PERSPECTIVE, 1.5f, false},
        {"orthographic", Camera::TYPE_ORTHOGRAPHIC, 8.0f, true},
    };
    for (const auto& c : cases)
    {
        RenderInterface::s_camera.m_cameraType = c.type;
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << c.name;
        const std::vector<float> colors = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), SIZE, SIZE, 4);
        const float unitsPerPixel = c.type == Camera::TYPE_ORTHOGRAPHIC
                                        ? 20.0f / float(SIZE)
                                        : 20.0f * std::tan(RenderInterface::s_camera.m_fovY * 0.5f) / float(SIZE);
        std::vector<float> brightness;
        for (float x : {-c.spread, 0.0f, c.spread})
        {
            const uint column = uint(float(SIZE / 2) + x / unitsPerPixel);
            const float* texel = &colors[(size_t(SIZE / 2) * SIZE + column) * 4];
            brightness.push_back((texel[0] + texel[1] + texel[2]) / 3.0f);
        }
        const auto [darkest, brightest] = std::minmax_element(brightness.begin(), brightness.end());
        EXPECT_GT(*darkest, 0.05f) << c.name;
        if (c.uniform)
            EXPECT_LT(*brightest - *darkest, 0.01f * *brightest) << c.name;
        else
            EXPECT_GT(*brightest - *darkest, 0.2f * *brightest) << c.name;
    }
    RenderInterface::s_camera.m_cameraType = Camera::TYPE_PERSPECTIVE;
}

namespace
{
    // The shading of one light at a ground point with an upward normal, as the opaque pass does
    // it, from the light's record as uploaded: GGX and Lambert for the grey rough ground.
    glm::vec3 ShadeGroundPoint(const PackedLight& light, const glm::vec3& position, const glm::vec3& eye)
    {
        constexpr float PI = 3.14159265358979f;
        const glm::vec3 normal(0.0f, 1.0f, 0.0f);
        const glm::vec3 view = glm::normalize(eye - position);
        float strength = 1.0f;
        glm::vec3 l = -light.m_direction;
        if (light.m_packedType != PackedLight::PACKED_TYPE_DIRECTIONAL)
        {
            const glm::vec3 offset = light.m_position - position;
            const float distanceSquared = glm::dot(offset, offset);
            const float outerSquared = light.m_outerRadius * light.m_outerRadius;
            if (distanceSquared >= outerSquared)
                return glm::vec3(0.0f);
            const float fade = std::clamp((1.0f - distanceSquared / outerSquared) /
                                              std::max(1.0f - light.m_radiusRatio, 1e-4f),
                                          0.0f, 1.0f);
            strength = fade * fade;
            l = offset / std::sqrt(std::max(distanceSquared, 1e-12f));
            if (light.m_packedType == PackedLight::PACKED_TYPE_SPOT)
            {
                const float inner = std::bit_cast<float>(light.m_typeData);
                const float t = std::clamp((glm::dot(-l, light.m_direction) - light.m_spotOuterCosine) /
                                               (inner - light.m_spotOuterCosine),
                                           0.0f, 1.0f);
                strength *= t * t * (3.0f - 2.0f * t);
            }
        }
        const float nDotL = glm::dot(normal, l);
        if (nDotL <= 0.0f)
            return glm::vec3(0.0f);
        const glm::vec3 albedo(0.8f);
        const float roughness = 1.0f;
        const glm::vec3 specularColor(0.04f);
        const float nDotV = std::clamp(glm::dot(normal, view), 1e-3f, 1.0f);
        const glm::vec3 halfVector = glm::normalize(l + view);
        const float nDotH = std::clamp(glm::dot(normal, halfVector), 0.0f, 1.0f);
        const float vDotH = std::clamp(glm::dot(view, halfVector), 0.0f, 1.0f);
        const float alpha = roughness * roughness;
        const float alphaSquared = alpha * alpha;
        const float d = nDotH * nDotH * (alphaSquared - 1.0f) + 1.0f;
        const float distribution = alphaSquared / (PI * d * d);
        const float visibility =
            0.5f / std::max(nDotL * std::sqrt(nDotV * nDotV * (1.0f - alphaSquared) + alphaSquared) +
                                nDotV * std::sqrt(nDotL * nDotL * (1.0f - alphaSquared) + alphaSquared),
                            1e-6f);
        const glm::vec3 fresnel = specularColor + (1.0f - specularColor) * std::pow(1.0f - vDotH, 5.0f);
        return (albedo / PI + distribution * visibility * fresnel) * light.m_color * strength * nDotL;
    }
} // namespace

// Hundreds of lights crowd the tiles, so that a tile lists far more lights than reach any one of
// its pixels, and lists of more than 64 lights are common. Every pixel of the ground still takes
// the light of exactly the lights that reach it, as shading every visible light at every pixel
// gives, at a square size whose four tiles span the view and at a wider size with part tiles on
// its edges, with and without the depth bins and bounds.
TEST_F(TileLightShadingTest, CrowdedTilesShadeEveryLightThatReachesAPixel)
{
    addInstance(Scene::CreatePlaneMesh(*m_scene, 1), glm::scale(glm::mat4(1.0f), glm::vec3(10.0f)));
    m_scene->getObjects<Material>()[0].m_metallicity = 0.0f;
    std::mt19937 random(2028);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (uint i = 0; i < 300; ++i)
    {
        Light* light = AddLight(*m_scene, {Light::TYPE_POINT,
                                           {14.0f * unit(random) - 7.0f, 0.3f + 2.2f * unit(random),
                                            9.0f * unit(random) - 4.5f},
                                           {0, -1, 0},
                                           1.0f + 2.5f * unit(random)});
        light->m_innerRadius = light->m_outerRadius * 0.8f * unit(random);
        light->m_color = glm::vec3(0.2f) + glm::vec3(unit(random), unit(random), unit(random)) * 0.6f;
    }
    for (uint i = 0; i < 24; ++i)
    {
        const glm::vec3 position(14.0f * unit(random) - 7.0f, 1.0f + 2.0f * unit(random), 9.0f * unit(random) - 4.5f);
        Light* light = AddLight(*m_scene, {Light::TYPE_SPOT, position,
                                           glm::normalize(glm::vec3(unit(random) - 0.5f, -1.0f, unit(random) - 0.5f)),
                                           5.0f});
        light->m_spotOuterAngle = 0.6f + 0.8f * unit(random);
        light->m_spotInnerAngle = light->m_spotOuterAngle * 0.5f;
        light->m_color = glm::vec3(1.0f);
    }
    AddLight(*m_scene, {Light::TYPE_DIRECTIONAL, {0, 5, 0}, glm::normalize(glm::vec3(0.3f, -1.0f, 0.2f))})->m_color =
        glm::vec3(0.5f);

    struct SettingsScope
    {
        uint8 m_zBins = GeometryBuffer::s_hasZBins;
        uint8 m_depthBounds = GeometryBuffer::s_hasDepthBounds;
        ~SettingsScope()
        {
            GeometryBuffer::s_hasZBins = m_zBins;
            GeometryBuffer::s_hasDepthBounds = m_depthBounds;
        }
    } settings;
    const struct
    {
        const char* name;
        glm::uvec2 size;
        bool binsAndBounds;
    } cases[] = {
        {"64 x 64, bins and bounds", {64, 64}, true},
        {"200 x 120, bins and bounds", {200, 120}, true},
        {"200 x 120, neither", {200, 120}, false},
    };
    for (const auto& c : cases)
    {
        // The window and the G-buffer at one size, as the player keeps them.
        m_application->m_windowWidth = c.size.x;
        m_application->m_windowHeight = c.size.y;
        ASSERT_EQ(GeometryBuffer::CreateBuffers(c.size.x, c.size.y), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(GeometryBuffer::FlushAllocFlags(), ERROR_CODE_NONE) << c.name;
        RenderInterface::s_camera.m_aspect = float(c.size.x) / float(c.size.y);
        GeometryBuffer::s_hasZBins = c.binsAndBounds ? 1 : 0;
        GeometryBuffer::s_hasDepthBounds = c.binsAndBounds ? 1 : 0;
        ASSERT_EQ(BeginFrame(), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(GeometryBuffer::FillBuffers(*m_scene, {}), ERROR_CODE_NONE) << c.name;

        // The lights that the view culls reach no pixel of it.
        const uint lightCount = LightCulling::s_lightCount;
        ASSERT_GT(lightCount, 200u) << c.name;
        std::vector<PackedLight> lights = ReadBuffer<PackedLight>(GeometryBuffer::s_lightBuffer);
        lights.resize(lightCount);
        const std::vector<uint> listCounts = ReadBuffer<uint>(GeometryBuffer::s_tileBuffer);
        const glm::uvec2 tiles = GeometryBuffer::s_tileCount;
        const uint longestList =
            *std::max_element(listCounts.begin(), listCounts.begin() + ptrdiff_t(tiles.x) * tiles.y);
        EXPECT_GT(longestList, 64u) << c.name;
        EXPECT_LT(longestList, GeometryBuffer::s_maxLightCountPerTile) << c.name;

        Program::CameraMatrices matrices;
        Program::GetCameraMatrices(matrices);
        const glm::mat4 viewProjectionInverse = *matrices.m_viewProjectionInverse;
        const glm::vec3 eye = *matrices.m_eye;
        const std::vector<float> colors = ReadTexture(GeometryBuffer::Get(GBUFFER_COLOR), c.size.x, c.size.y, 4);
        size_t wrong = 0;
        uint mostReaching = 0;
        std::string firstWrong;
        for (uint y = 0; y < c.size.y; ++y)
            for (uint x = 0; x < c.size.x; ++x)
            {
                // The ground point that the pixel's centre sees.
                const glm::vec2 ndc = (glm::vec2(x, y) + 0.5f) / glm::vec2(c.size) * 2.0f - 1.0f;
                const glm::vec4 nearPoint = viewProjectionInverse * glm::vec4(ndc, -1.0f, 1.0f);
                const glm::vec4 farPoint = viewProjectionInverse * glm::vec4(ndc, 1.0f, 1.0f);
                const glm::vec3 from = glm::vec3(nearPoint) / nearPoint.w;
                const glm::vec3 to = glm::vec3(farPoint) / farPoint.w;
                const glm::vec3 ground = from + (to - from) * (from.y / (from.y - to.y));
                glm::vec3 expected(0.0f);
                uint reaching = 0;
                for (const PackedLight& light : lights)
                {
                    const glm::vec3 shade = ShadeGroundPoint(light, ground, eye);
                    expected += shade;
                    reaching += shade != glm::vec3(0.0f);
                }
                mostReaching = std::max(mostReaching, reaching);
                const float* texel = &colors[(size_t(y) * c.size.x + x) * 4];
                const glm::vec3 actual(texel[0], texel[1], texel[2]);
                // The colour target holds half floats, good to about three decimal digits.
                const float tolerance = 0.002f + 0.002f * std::max({expected.r, expected.g, expected.b});
                const bool near = glm::all(glm::lessThanEqual(glm::abs(actual - expected), glm::vec3(tolerance)));
                if (!near && wrong++ == 0)
                    firstWrong = "pixel " + std::to_string(x) + ", " + std::to_string(y) + ": " +
                                 std::to_string(actual.r) + " " + std::to_string(actual.g) + " " +
                                 std::to_string(actual.b) + " instead of " + std::to_string(expected.r) + " " +
                                 std::to_string(expected.g) + " " + std::to_string(expected.b);
            }
        EXPECT_EQ(wrong, 0u) << c.name << ", first " << firstWrong;
        EXPECT_GE(mostReaching, 10u) << c.name;
    }
}
