/*
 * Runs light sampling on the GPU at a few hand-placed hit points and compares the radiance it adds
 * with values worked out in closed form. The fixture uploads the hit points, sampleLights writes
 * one shadow ray per counted entry when a traced sun or a sky is present, an occluder on the CPU
 * answers those rays, and a resolve pass adds the light to the radiance that the tests read back
 * by ray index. The frame test at the end takes the same path through an acceleration structure
 * built from real geometry. Sampling adds to the radiance and overwrites the shadow rays, so a
 * case that expects exact values needs fresh or cleared buffers. Skylight intensity, the
 * environment map and the sampling program are static and outlive a test.
 */
#include "Lighting/Internal/LightSampling.h"

#include "../LightingFrameTestSupport.h"
#include "../LightingTestSupport.h"
#include "Lighting/LightingSystem.h"
#include "Raytracing/Raytracing.h"
#include "Rendering/Draw.h"
#include "Rendering/Program.h"
#include "Rendering/TextureCache.h"

#include <glm/packing.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace Rendering;
using TestSupport::ReadBack;
using Lighting::Internal::LightSampling;
using Lighting::Internal::LightSamplingDescriptor;

namespace
{
    constexpr float PI = 3.14159265358979f;
    // Kept at namespace scope because each OccluderStructure passes its address to the base class,
    // including the temporary that resets the fixture's structure between cases.
    constexpr TypeRecord OCCLUDER_RECORD{"OccluderStructure", HashString("OccluderStructure"), 0};

    // What stands in the way of shadow rays, answered on the CPU.
    enum class Occluder
    {
        // Nothing: every ray misses.
        NONE,
        // A 1 x 1 square at y = 1 over the origin.
        SQUARE,
        // Everything: every ray of non-zero length hits.
        ENCLOSURE,
    };

    // Answers any-hit queries against the occluder and records what it was asked; refuses
    // closest-hit queries, which light sampling never makes.
    class OccluderStructure : public Raytracing::AccelerationStructure
    {
    public:
        OccluderStructure() : AccelerationStructure(&OCCLUDER_RECORD) {}
        ErrorCode build(Raytracing::TriangleStream&) override { return ERROR_CODE_NONE; }
        ErrorCode intersectClosest(BufferBase&, BufferBase&, BufferBase*) override { return ERROR_CODE_INVALID_OPERATION; }
        // Reads the rays back from the GPU, tests them one by one on the CPU and uploads one
        // answer per ray. The call is counted before the failure check, so a trace told to fail
        // still shows up in m_calls, while m_rays and m_hitCapacity keep their former values.
        ErrorCode intersectAny(BufferBase& rays, BufferBase& hits, BufferBase* count) override
        {
            ++m_calls;
            if (m_failure != ERROR_CODE_NONE)
                return m_failure;
            m_hitCapacity = hits.getElementCount();
            // Without a count buffer, the whole ray buffer is traced.
            const uint counted = count ? ReadBack<uint>(*count, 0, 1)[0] : rays.getElementCount();
            // The count comes from the GPU and may exceed either buffer, so the smallest of the
            // three bounds both the read and the write. With 3 counted entries in buffers of 4, 3
            // rays are traced.
            const uint traced = std::min({counted, rays.getElementCount(), hits.getElementCount()});
            m_rays = ReadBack<Raytracing::Ray>(rays, 0, traced);
            std::vector<uint> answers(traced);
            for (uint i = 0; i < traced; ++i)
                answers[i] = blocks(m_rays[i]) ? Raytracing::RAY_ANY_HIT : Raytracing::RAY_ANY_MISS;
            // Hits past the traced rays keep what the buffer held before, just as a real trace
            // would leave entries past the count alone.
            if (traced != 0)
                glNamedBufferSubData(hits.getBuffer(), 0, GLsizeiptr(traced * sizeof(uint)), answers.data());
            return ERROR_CODE_NONE;
        }

        // Decides a single ray: the length test comes first, then the two constant answers, and
        // the plane intersection is left for the square.
        bool blocks(const Raytracing::Ray& ray) const
        {
            // This has to precede the enclosure test: sampling marks an entry that needs no trace
            // with a zero-length ray, which must miss even when everything else is blocked.
            if (ray.m_maxDistance <= ray.m_minDistance)
                return false;
            if (m_occluder == Occluder::ENCLOSURE)
                return true;
            // A ray parallel to the plane y = 1 would divide by zero below, so it counts as a
            // miss.
            if (m_occluder == Occluder::NONE || ray.m_direction.y == 0.0f)
                return false;
            // Solves origin.y + t * direction.y = 1. From entry 0 at the origin straight up, t is
            // 1 and the point is (0, 1, 0), inside the square; from entry 1 the point is (2, 1,
            // 0), outside it.
            const float t = (1.0f - ray.m_origin.y) / ray.m_direction.y;
            const glm::vec3 point = ray.m_origin + t * ray.m_direction;
            // The distance limits are inclusive but the square's edges are not. A ray going down
            // from the floor gives t = -1 and misses for any non-negative minimum distance.
            return t >= ray.m_minDistance && t <= ray.m_maxDistance && std::abs(point.x) < 0.5f &&
                   std::abs(point.z) < 0.5f;
        }

        Occluder m_occluder = Occluder::NONE;
        // Anything but ERROR_CODE_NONE makes intersectAny return it before touching the buffers.
        ErrorCode m_failure = ERROR_CODE_NONE;
        uint m_calls = 0;
        // Element count of the hit buffer at the last successful trace, which shows the capacity
        // that sampling allocated.
        uint m_hitCapacity = 0;
        // The rays of the last successful trace, in entry order.
        std::vector<Raytracing::Ray> m_rays;
    };

    // A queued hit point on the floor y = 0 and the ray (coming straight down) it belongs to.
    struct Entry
    {
        glm::vec3 position;
        glm::vec3 normal;
        glm::vec3 albedo;
        // Index into the ray and radiance buffers. The entries name their rays out of order (2, 0,
        // 1), so code that confused an entry's index with its ray's would fail the comparisons.
        uint rayIndex;
    };

    // Entry 0 lies under the square; entry 1's normal is given facing down, away from its ray;
    // entry 2's normal lies along the floor. Entry 3 lies past the count and names ray 3.
    const std::array<Entry, 4> ENTRIES = {{
        {{0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 0.5f, 0.25f}, 2},
        {{2.0f, 0.0f, 0.0f}, {0.0f, -1.0f, 0.0f}, {0.5f, 0.5f, 0.5f}, 0},
        {{-2.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 1},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, 3},
    }};
    // One less than the size of ENTRIES, so that the last entry is present in the buffers but must
    // not be lit unless a test raises the count.
    constexpr uint ENTRY_COUNT = 3;
    constexpr uint RAY_COUNT = 4;
    // Non-zero, so that overwriting the radiance can be told from adding to it. These values and
    // START_EXTRA are exact in half precision, which lets untouched rays be compared for equality.
    const glm::vec3 START_RADIANCE{0.25f, 0.5f, 0.75f};
    constexpr float START_EXTRA = 4.0f;

    // Red and green go into the low and high half of x, blue and the extra value into the low and
    // high half of y. AddedRadiance unpacks the same layout, so the two must change together.
    glm::uvec2 PackRadiance(const glm::vec3& radiance, float extra)
    {
        return glm::uvec2(glm::packHalf2x16(glm::vec2(radiance.x, radiance.y)),
                          glm::packHalf2x16(glm::vec2(radiance.z, extra)));
    }

    class LightSamplingTest : public TestSupport::FrameGpuTest
    {
    protected:
        void SetUp() override
        {
            FrameGpuTest::SetUp();
            // A failed ASSERT in the base SetUp returns from that function alone, so the failure
            // has to be checked here before going on.
            if (HasFatalFailure())
                return;
            ASSERT_EQ(TextureCache::Create(), ERROR_CODE_NONE);
            RenderInterface::BeginFramePools(GetFrameSlot());
            // The intensity is static and some tests set it to 1, so TearDown puts this value
            // back.
            m_savedSkylightIntensity = Program::s_sharedResources.m_skylightIntensity;
            m_scene.emplace();
            m_system.emplace();
            // Makes sampling trace against the CPU occluder. The structure is a fixture member and
            // so outlives the system, which TearDown resets.
            m_system->m_accelerationStructure = &m_structure;
            // Holds a pointer to the system, so it is created after it and reset before it.
            m_sampling.emplace(&*m_system);
            ASSERT_NO_FATAL_FAILURE(CreateBuffers(4));
        }

        // Undoes SetUp in reverse: sampling before the system it points to, and both before the
        // scene and the texture cache.
        void TearDown() override
        {
            m_sampling.reset();
            m_system.reset();
            m_scene.reset();
            Program::s_sharedResources.m_skylightIntensity = m_savedSkylightIntensity;
            // The program is static and outlives the fixture, so its bindings are reset while the
            // fixture's buffers still exist.
            LightSampling::s_program.resetBindings();
            TextureCache::Destroy();
            FrameGpuTest::TearDown();
        }

        // The caller's buffers with the entries above, room for `capacity` shadow-ray entries.
        void CreateBuffers(uint capacity)
        {
            std::vector<Raytracing::Ray> rays(RAY_COUNT);
            // All four rays come down through the origin, even though entries 1 and 2 lie at x = 2
            // and x = -2: the hit point is taken from the shadow ray's origin, and the ray
            // supplies the direction from which the surface is seen.
            for (uint r = 0; r < RAY_COUNT; ++r)
                rays[r] = {glm::vec3(0.0f, 5.0f, 0.0f), 0.0f, glm::vec3(0.0f, -1.0f, 0.0f), 100.0f};
            std::vector<glm::uvec2> radiance(RAY_COUNT, PackRadiance(START_RADIANCE, START_EXTRA));
            std::vector<Raytracing::Ray> shadowRays(capacity);
            // With a capacity above 4, the entries past ENTRIES stay zero. They lie beyond the
            // count of 3, so their ray index of 0 has no effect.
            std::vector<uint> indices(capacity, 0), normals(capacity, 0), materials(capacity, 0);
            for (uint i = 0; i < std::min<uint>(capacity, uint(ENTRIES.size())); ++i)
            {
                // Only the origin is the caller's; the rest must be overwritten.
                shadowRays[i] = {ENTRIES[i].position, 7.0f, glm::vec3(0.0f, 0.0f, 1.0f), 8.0f};
                indices[i] = ENTRIES[i].rayIndex;
                // Components of -1, 0 and 1 survive the 8-bit packing exactly, so the normals add
                // no error to the expected cosines.
                normals[i] = glm::packSnorm4x8(glm::vec4(ENTRIES[i].normal, 0.0f));
                // Eight bits cannot hold every albedo: 0.5 is stored as 128 / 255, about 0.502.
                // The tolerances of the radiance checks have to cover this.
                materials[i] = glm::packUnorm4x8(glm::vec4(ENTRIES[i].albedo, 0.0f));
            }
            // Stays at 3 whatever the capacity, so tests can tell a size taken from the buffers
            // from one taken from the count.
            const uint count = ENTRY_COUNT;
            ASSERT_EQ(m_rayBuffer.create(RAY_COUNT, CPU_ACCESS_MODE_NONE, rays.data()), ERROR_CODE_NONE);
            ASSERT_EQ(m_radianceBuffer.create(RAY_COUNT, CPU_ACCESS_MODE_NONE, radiance.data()), ERROR_CODE_NONE);
            ASSERT_EQ(m_shadowRayBuffer.create(capacity, CPU_ACCESS_MODE_NONE, shadowRays.data()), ERROR_CODE_NONE);
            ASSERT_EQ(m_indexBuffer.create(capacity, CPU_ACCESS_MODE_NONE, indices.data()), ERROR_CODE_NONE);
            ASSERT_EQ(m_countBuffer.create(1, CPU_ACCESS_MODE_NONE, &count), ERROR_CODE_NONE);
            ASSERT_EQ(m_normalBuffer.create(capacity, CPU_ACCESS_MODE_NONE, normals.data()), ERROR_CODE_NONE);
            ASSERT_EQ(m_materialBuffer.create(capacity, CPU_ACCESS_MODE_NONE, materials.data()), ERROR_CODE_NONE);
        }

        // The initialisers follow the member order of the descriptor. Four of the buffers hold
        // uint, so swapping two of them would still compile.
        LightSamplingDescriptor descriptor()
        {
            return {m_rayBuffer, m_radianceBuffer, m_shadowRayBuffer, m_indexBuffer,
                    m_countBuffer, m_normalBuffer, m_materialBuffer};
        }

        // Yields an empty handle if the light could not be added; otherwise a handle into m_scene,
        // which goes stale once the scene is replaced.
        ObjectRef<Light> addLight(const TestSupport::LightSetup& setup)
        {
            const Light* light = TestSupport::AddLight(*m_scene, setup);
            return light ? TestSupport::LightHandle(*m_scene, *light) : ObjectRef<Light>();
        }

        // The sky's pre-filtered environment, one colour in every direction and level.
        static void FillEnvironment(const glm::vec3& color)
        {
            TextureCube& environment = GeometryBuffer::s_environmentBuffer;
            // Clearing a cube map level covers its six faces at once, so looping over the levels
            // is enough.
            for (uint level = 0; level < TextureCube::GetMipCountForTextureSize(environment.m_size); ++level)
            {
                GLint width = 0;
                glGetTextureLevelParameteriv(environment.getTexture(), GLint(level), GL_TEXTURE_WIDTH, &width);
                // A level without storage reports width 0, and clearing it would raise a GL error.
                if (width != 0)
                    glClearTexImage(environment.getTexture(), GLint(level), GL_RGB, GL_FLOAT, &color.x);
            }
        }

        // The radiance each ray gained.
        std::vector<glm::vec3> AddedRadiance()
        {
            // Subtracts the starting radiance from what the buffer holds now. The result is
            // indexed by ray, not by entry, so entry 0's gain is at index 2.
            std::vector<glm::vec3> added;
            for (const glm::uvec2& packed : ReadBack<glm::uvec2>(m_radianceBuffer, 0, RAY_COUNT))
            {
                const glm::vec2 rg = glm::unpackHalf2x16(packed.x);
                const glm::vec2 ba = glm::unpackHalf2x16(packed.y);
                EXPECT_EQ(ba.y, START_EXTRA) << "the free half is kept";
                added.push_back(glm::vec3(rg, ba.x) - START_RADIANCE);
            }
            return added;
        }

        // Optional, so that a test can replace the scene with emplace and TearDown can control the
        // order of destruction.
        std::optional<Scene> m_scene;
        std::optional<Lighting::LightingSystem> m_system;
        std::optional<LightSampling> m_sampling;
        OccluderStructure m_structure;
        float m_savedSkylightIntensity = 0.0f;
        StorageBuffer<Raytracing::Ray> m_rayBuffer;
        StorageBuffer<glm::uvec2> m_radianceBuffer;
        StorageBuffer<Raytracing::Ray> m_shadowRayBuffer;
        StorageBuffer<uint> m_indexBuffer;
        StorageBuffer<uint> m_countBuffer;
        StorageBuffer<uint> m_normalBuffer;
        StorageBuffer<uint> m_materialBuffer;
    };

    const glm::vec3 SUN_COLOR{2.0f, 2.0f, 2.0f};
    const glm::vec3 SKY_COLOR{0.2f, 0.4f, 0.6f};

    // Shines straight down, so a surface facing up has a cosine of 1. The flags pick the path:
    // with the shadow-caster flag the sun is traced, with 0 it is left to the resolve pass.
    TestSupport::LightSetup Sun(uint flags)
    {
        TestSupport::LightSetup setup;
        setup.type = Light::TYPE_DIRECTIONAL;
        setup.direction = glm::vec3(0.0f, -1.0f, 0.0f);
        setup.flags = flags;
        setup.color = SUN_COLOR;
        return setup;
    }

    // A point light 2 units over the origin, at full strength over the three entries.
    TestSupport::LightSetup Lamp()
    {
        TestSupport::LightSetup setup;
        setup.position = glm::vec3(0.0f, 2.0f, 0.0f);
        setup.outerRadius = 10.0f;
        setup.flags = Light::LIGHT_FLAG_SHADOW_CASTER;
        setup.color = SUN_COLOR;
        return setup;
    }
}

// The radiance added to each entry's ray under one light, traced against the occluder or not;
// ray 3 has no counted entry and keeps its radiance.
TEST_F(LightSamplingTest, AddsDirectLightToTheEntriesRays)
{
    const glm::vec3 a0 = ENTRIES[0].albedo, a1 = ENTRIES[1].albedo, a2 = ENTRIES[2].albedo;
    // Cosine of 45 degrees. The lamp is 2 up and 2 across from entries 1 and 2, so the direction
    // to it makes 45 degrees with entry 1's upward-turned normal and with entry 2's normal along
    // x. Entry 0 lies straight below it and gets a cosine of 1.
    const float diagonal = std::sqrt(0.5f);
    const struct
    {
        const char* name;
        std::vector<TestSupport::LightSetup> lights;
        bool sky;
        Occluder occluder;
        bool traced;
        // Ray 0 belongs to entry 1, ray 1 to entry 2 and ray 2 to entry 0. A light gives albedo *
        // colour * cosine / PI, so a white surface under the sun gains 2 / PI, about 0.637. A
        // uniform sky gives albedo * colour, as the integral over the hemisphere cancels PI. Entry
        // 2 gets no sun because its normal is at right angles to it. An empty list means no gain
        // at all.
        std::array<glm::vec3, RAY_COUNT> added; // per ray index
    } cases[] = {
        {"traced sun, nothing in the way",
         {Sun(Light::LIGHT_FLAG_SHADOW_CASTER)},
         false,
         Occluder::NONE,
         true,
         {a1 * SUN_COLOR / PI, glm::vec3(0.0f), a0 * SUN_COLOR / PI, glm::vec3(0.0f)}},
        {"traced sun, the square over entry 0",
         {Sun(Light::LIGHT_FLAG_SHADOW_CASTER)},
         false,
         Occluder::SQUARE,
         true,
         {a1 * SUN_COLOR / PI, glm::vec3(0.0f), glm::vec3(0.0f), glm::vec3(0.0f)}},
        {"raster sun ignores the square",
         {Sun(0)},
         false,
         Occluder::SQUARE,
         false,
         {a1 * SUN_COLOR / PI, glm::vec3(0.0f), a0 * SUN_COLOR / PI, glm::vec3(0.0f)}},
        {"shadowed lamp is raster",
         {Lamp()},
         false,
         Occluder::ENCLOSURE,
         false,
         {a1 * SUN_COLOR * diagonal / PI, a2 * SUN_COLOR * diagonal / PI, a0 * SUN_COLOR / PI, glm::vec3(0.0f)}},
        {"sky, open", {}, true, Occluder::NONE, true, {a1 * SKY_COLOR, a2 * SKY_COLOR, a0 * SKY_COLOR, glm::vec3(0.0f)}},
        {"sky, enclosed", {}, true, Occluder::ENCLOSURE, true, {}},
        {"no light, no sky", {}, false, Occluder::NONE, false, {}},
    };
    // At intensity 1 the sky contributes exactly the colour in the environment map.
    Program::s_sharedResources.m_skylightIntensity = 1.0f;
    FillEnvironment(SKY_COLOR);
    for (const auto& c : cases)
    {
        // A new scene drops the lights and sky of the previous case. Sampling receives the scene
        // with each call, so it need not be rebuilt.
        m_scene.emplace();
        // Restores the starting radiance and the caller's shadow rays, both of which the previous
        // case changed.
        ASSERT_NO_FATAL_FAILURE(CreateBuffers(4));
        if (c.sky)
            m_scene->createObject<Sky>();
        std::vector<ObjectRef<Light>> lights;
        for (const TestSupport::LightSetup& setup : c.lights)
            lights.push_back(addLight(setup));
        // Clears the call count and recorded rays by assignment, so the address held by the
        // lighting system stays valid.
        m_structure = OccluderStructure();
        m_structure.m_occluder = c.occluder;

        // Created per case, so the group counts below cover a single sampleLights call.
        TestSupport::DebugGroupRecorder groups;
        ASSERT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_NONE) << c.name;
        // Without a traced light or a sky only the resolve runs.
        EXPECT_EQ(m_structure.m_calls, c.traced ? 1u : 0u) << c.name;
        EXPECT_EQ(groups.count("SampleLighting"), c.traced ? 1u : 0u) << c.name;
        EXPECT_EQ(groups.count("ResolveLighting"), 1u) << c.name;
        const std::vector<glm::vec3> added = AddedRadiance();
        // The tolerance has a fixed and a relative part, about 0.0033 for a gain of 0.637, to
        // absorb the 8-bit albedo and the half-precision radiance.
        for (uint r = 0; r < RAY_COUNT; ++r)
            for (uint k = 0; k < 3; ++k)
                EXPECT_NEAR(added[r][k], c.added[r][k], 2e-3f + 2e-3f * c.added[r][k])
                    << c.name << ", ray " << r << ", channel " << k;
    }
}

// The shadow rays that sampling writes for a traced sun: from the caller's hit point towards the
// sun, starting off the surface; an entry that the sun cannot light gets a zero-length ray.
TEST_F(LightSamplingTest, WritesShadowRaysTowardsTheSampledLight)
{
    const std::vector<ObjectRef<Light>> lights = {addLight(Sun(Light::LIGHT_FLAG_SHADOW_CASTER))};
    ASSERT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_NONE);
    // The trace is bounded by the count of 3, not by the buffer's capacity of 4.
    ASSERT_EQ(m_structure.m_rays.size(), ENTRY_COUNT);
    for (uint i = 0; i < ENTRY_COUNT; ++i)
    {
        const Raytracing::Ray& ray = m_structure.m_rays[i];
        // The origin must be exactly the hit point: the offset from the surface is carried by the
        // minimum distance instead.
        EXPECT_EQ(ray.m_origin, ENTRIES[i].position) << "entry " << i;
        // This normal lies along x and the sun is straight above, so the cosine is 0 and there is
        // nothing to trace.
        if (i == 2)
        {
            EXPECT_EQ(ray.m_maxDistance, 0.0f) << "entry " << i;
            continue;
        }
        EXPECT_NEAR(ray.m_direction.y, 1.0f, 1e-5f) << "entry " << i;
        EXPECT_GT(ray.m_minDistance, 0.0f) << "entry " << i;
        EXPECT_LT(ray.m_minDistance, 0.1f) << "entry " << i;
        // A directional light has no position to stop at, so the ray must reach far beyond any
        // nearby geometry.
        EXPECT_GT(ray.m_maxDistance, 1000.0f) << "entry " << i;
    }
    // The entry past the count is left as the caller wrote it.
    const Raytracing::Ray past = ReadBack<Raytracing::Ray>(m_shadowRayBuffer, 0, 4)[3];
    // These are the distances that CreateBuffers wrote.
    EXPECT_EQ(past.m_minDistance, 7.0f);
    EXPECT_EQ(past.m_maxDistance, 8.0f);
}

// With a traced sun and a sky, each entry's one shadow ray goes to either, and what it brings is
// weighted by the two sources: twice the sun's share or twice the sky's.
TEST_F(LightSamplingTest, SunAndSkyShareTheShadowRays)
{
    Program::s_sharedResources.m_skylightIntensity = 1.0f;
    FillEnvironment(SKY_COLOR);
    m_scene->createObject<Sky>();
    const std::vector<ObjectRef<Light>> lights = {addLight(Sun(Light::LIGHT_FLAG_SHADOW_CASTER))};
    ASSERT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_NONE);
    const std::vector<glm::vec3> added = AddedRadiance();
    for (uint i = 0; i < ENTRY_COUNT; ++i)
    {
        const Entry& entry = ENTRIES[i];
        // The sun's direction is parallel to entry 2's surface, so if the sun is picked there the
        // gain is zero.
        const float nDotL = i == 2 ? 0.0f : 1.0f;
        // The factor of 2 makes up for each source being picked half the time. For entry 1 the sun
        // gives 2 * 0.5 * 2 / PI, about 0.637 in each channel, while the sky gives (0.2, 0.4,
        // 0.6), far enough apart to tell which was picked.
        const glm::vec3 sun = 2.0f * entry.albedo * SUN_COLOR * nDotL / PI;
        const glm::vec3 sky = 2.0f * entry.albedo * SKY_COLOR;
        const glm::vec3 got = added[entry.rayIndex];
        // Which source an entry gets is not fixed here, so either result is accepted, but all
        // three channels must agree on the same one. A mix of the two fails.
        const bool isSun = glm::all(glm::lessThan(glm::abs(got - sun), glm::vec3(5e-3f)));
        const bool isSky = glm::all(glm::lessThan(glm::abs(got - sky), glm::vec3(5e-3f)));
        EXPECT_TRUE(isSun || isSky) << "entry " << i << " gained " << got.x << ", " << got.y << ", " << got.z;
    }
}

// The hit buffer follows the caller's shadow-ray capacity and is kept while it stays.
TEST_F(LightSamplingTest, HitBufferFollowsTheShadowRayCapacity)
{
    const std::vector<ObjectRef<Light>> lights = {addLight(Sun(Light::LIGHT_FLAG_SHADOW_CASTER))};
    ASSERT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_NONE);
    EXPECT_EQ(m_sampling->m_shadowRayHitBuffer.getElementCount(), 4u);
    EXPECT_EQ(m_structure.m_hitCapacity, 4u);
    // The GL name identifies the buffer, so an equal name after a second call shows that it was
    // not created anew.
    const uint kept = m_sampling->m_shadowRayHitBuffer.getBuffer();
    ASSERT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_NONE);
    EXPECT_EQ(m_sampling->m_shadowRayHitBuffer.getBuffer(), kept);

    // Doubles the capacity while the count stays at 3, which shows that the hit buffer is sized by
    // the former.
    ASSERT_NO_FATAL_FAILURE(CreateBuffers(8));
    ASSERT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_NONE);
    EXPECT_EQ(m_sampling->m_shadowRayHitBuffer.getElementCount(), 8u);
    EXPECT_EQ(m_structure.m_hitCapacity, 8u);
}

// A count past the buffers' capacity lights only the entries they hold, and an entry that names
// a ray outside the caller's buffers is passed over.
TEST_F(LightSamplingTest, CountsAndIndicesStayWithinTheBuffers)
{
    // Far above the capacity of 4, so entry 3, normally past the count, is now processed as well.
    const uint count = 1000;
    glNamedBufferSubData(m_countBuffer.getBuffer(), 0, sizeof(count), &count);
    const uint outside = 99;
    // Entry 3 would name ray 3; 99 is past the 4 rays in the caller's buffers.
    glNamedBufferSubData(m_indexBuffer.getBuffer(), 3 * sizeof(uint), sizeof(outside), &outside);
    // Without the shadow-caster flag nothing is traced, so the bounds are exercised in the resolve
    // pass.
    const std::vector<ObjectRef<Light>> lights = {addLight(Sun(0))};
    ASSERT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_NONE);
    const std::vector<glm::vec3> added = AddedRadiance();
    EXPECT_NEAR(added[2].x, ENTRIES[0].albedo.x * SUN_COLOR.x / PI, 2e-3f);
    // Nothing names ray 3 any more, so a gain here would mean that the bad index had been clamped
    // to the last ray.
    EXPECT_NEAR(added[3].x, 0.0f, 1e-6f);
}

// A failing trace returns its code with the render state as it was, and nothing is resolved.
TEST_F(LightSamplingTest, FailingTraceReturnsItsCode)
{
    // The lamp needs no trace, so the zero radiance below shows that the whole resolve was skipped
    // and not just the sun's share.
    const std::vector<ObjectRef<Light>> lights = {addLight(Sun(Light::LIGHT_FLAG_SHADOW_CASTER)), addLight(Lamp())};
    m_structure.m_failure = ERROR_CODE_INVALID_OPERATION;
    // Sampling binds its own program before tracing; the early return must leave the caller's
    // program current.
    Program* const current = RenderInterface::s_program;
    TestSupport::DebugGroupRecorder groups;
    EXPECT_EQ(m_sampling->sampleLights(*m_scene, descriptor(), lights), ERROR_CODE_INVALID_OPERATION);
    EXPECT_EQ(RenderInterface::s_program, current);
    // Sampling itself did run, so the error comes from the trace and not from an earlier check.
    EXPECT_EQ(groups.count("SampleLighting"), 1u);
    EXPECT_EQ(groups.count("ResolveLighting"), 0u);
    for (const glm::vec3& added : AddedRadiance())
        EXPECT_EQ(added, glm::vec3(0.0f));
}

namespace
{
    // Samples the lights at the fixture's entries from inside the frame's pre-draw pass, after
    // the lighting system built its acceleration structure over the scene.
    class SamplingComponent : public Lighting::LightingComponentBase
    {
    public:
        explicit SamplingComponent(Lighting::LightingSystem* system)
            : LightingComponentBase(&TypeRecordOf<Lighting::LightingComponentBase>(), system)
            , m_sampling(system)
        {
        }

        // Asks for the acceleration structure during the update, ahead of the preDraw that traces
        // against it. The flag is OR-ed in so that other requests survive.
        ErrorCode update(Scene&) override
        {
            m_lightingSystem->m_requestFlags |= Lighting::LightingSystem::REQUEST_FLAG_ACCELERATION_STRUCTURE;
            return ERROR_CODE_NONE;
        }

        // Dereferences m_descriptor, so the test has to set it before running a frame. The result
        // is also stored, so that the test can check it apart from the frame's own.
        ErrorCode preDraw(Scene& scene) override
        {
            m_result = m_sampling.sampleLights(scene, *m_descriptor, m_lights);
            return m_result;
        }

        LightSampling m_sampling;
        // Not owned: it points at a local of the test, which must stay alive for as long as frames
        // are run.
        const LightSamplingDescriptor* m_descriptor = nullptr;
        std::vector<ObjectRef<Light>> m_lights;
        // Starts as an error, so a first frame that never reaches preDraw cannot pass for a
        // success.
        ErrorCode m_result = ERROR_CODE_INVALID_OPERATION;
    };

    class LightSamplingFrameTest : public TestSupport::LightingFrameGpuTest
    {
    protected:
        void TearDown() override
        {
            m_lighting.reset();
            LightSampling::s_program.resetBindings();
            LightingFrameGpuTest::TearDown();
        }
    };
}

// Through the lighting system's own acceleration structure: under a shadow-casting sun straight
// above, the ground under the cube gets nothing, the open ground its share, and with the sun's
// shadow flag off both are lit.
TEST_F(LightSamplingFrameTest, CubeShadowsTheGroundBelowIt)
{
    addGroundAndCube();
    LookDownFromAbove();
    // Entry 0 on the ground under the cube, entry 1 on open ground; both rays come from above.
    const glm::vec3 points[2] = {{0.0f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}};
    const glm::vec3 albedo(0.5f, 0.25f, 1.0f);
    std::vector<Raytracing::Ray> rays(2), shadowRays(2);
    std::vector<uint> indices = {0, 1}, normals(2), materials(2);
    for (uint i = 0; i < 2; ++i)
    {
        // Each ray starts 10 units above its own point and looks down, so the upward normals face
        // it.
        rays[i] = {points[i] + glm::vec3(0.0f, 10.0f, 0.0f), 0.0f, glm::vec3(0.0f, -1.0f, 0.0f), 100.0f};
        // The origin is the input; direction and distances are left at zero for sampling to fill
        // in.
        shadowRays[i] = {points[i], 0.0f, glm::vec3(0.0f), 0.0f};
        normals[i] = glm::packSnorm4x8(glm::vec4(0.0f, 1.0f, 0.0f, 0.0f));
        materials[i] = glm::packUnorm4x8(glm::vec4(albedo, 0.0f));
    }
    const uint count = 2;
    StorageBuffer<Raytracing::Ray> rayBuffer, shadowRayBuffer;
    StorageBuffer<glm::uvec2> radianceBuffer;
    StorageBuffer<uint> indexBuffer, countBuffer, normalBuffer, materialBuffer;
    ASSERT_EQ(rayBuffer.create(2, CPU_ACCESS_MODE_NONE, rays.data()), ERROR_CODE_NONE);
    ASSERT_EQ(shadowRayBuffer.create(2, CPU_ACCESS_MODE_NONE, shadowRays.data()), ERROR_CODE_NONE);
    // Created without data because each case clears it before its frame.
    ASSERT_EQ(radianceBuffer.create(2), ERROR_CODE_NONE);
    ASSERT_EQ(indexBuffer.create(2, CPU_ACCESS_MODE_NONE, indices.data()), ERROR_CODE_NONE);
    ASSERT_EQ(countBuffer.create(1, CPU_ACCESS_MODE_NONE, &count), ERROR_CODE_NONE);
    ASSERT_EQ(normalBuffer.create(2, CPU_ACCESS_MODE_NONE, normals.data()), ERROR_CODE_NONE);
    ASSERT_EQ(materialBuffer.create(2, CPU_ACCESS_MODE_NONE, materials.data()), ERROR_CODE_NONE);
    const LightSamplingDescriptor descriptor{rayBuffer,   radianceBuffer, shadowRayBuffer, indexBuffer,
                                             countBuffer, normalBuffer,   materialBuffer};

    Light* sun = TestSupport::AddLight(*m_scene, Sun(Light::LIGHT_FLAG_SHADOW_CASTER));
    ASSERT_NE(sun, nullptr);
    SamplingComponent* component = addStandalone<SamplingComponent>();
    ASSERT_NE(component, nullptr);
    component->m_descriptor = &descriptor;
    component->m_lights = {TestSupport::LightHandle(*m_scene, *sun)};

    // Comes to about (0.318, 0.159, 0.637), the full sun at a cosine of 1.
    const glm::vec3 lit = albedo * SUN_COLOR / PI;
    const struct
    {
        const char* name;
        uint flags;
        // Expected for entry 0 alone; the open ground must be lit in both cases.
        glm::vec3 underCube;
    } cases[] = {
        {"traced sun", Light::LIGHT_FLAG_SHADOW_CASTER, glm::vec3(0.0f)},
        {"raster sun", 0, lit},
    };
    for (const auto& c : cases)
    {
        // Changes the same light in place, so the handle given to the component remains valid from
        // one case to the next.
        sun->m_flags = c.flags;
        // Sampling adds to the radiance, so without this the second case would include the light
        // of the first. Starting from zero also means that the values read back are the gains
        // themselves.
        ASSERT_EQ(RenderInterface::Clear(radianceBuffer), ERROR_CODE_NONE);
        ASSERT_EQ(turn(), ERROR_CODE_NONE) << c.name;
        ASSERT_EQ(component->m_result, ERROR_CODE_NONE) << c.name;
        const std::vector<glm::uvec2> radiance = ReadBack<glm::uvec2>(radianceBuffer, 0, 2);
        const glm::vec3 expected[2] = {c.underCube, lit};
        for (uint i = 0; i < 2; ++i)
        {
            // Same packing as PackRadiance: red and green in x, blue in the low half of y.
            const glm::vec2 rg = glm::unpackHalf2x16(radiance[i].x);
            const glm::vec3 got(rg, glm::unpackHalf2x16(radiance[i].y).x);
            for (uint k = 0; k < 3; ++k)
                EXPECT_NEAR(got[k], expected[i][k], 3e-3f) << c.name << ", entry " << i << ", channel " << k;
        }
    }
}
