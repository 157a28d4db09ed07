/*
 * Builds brickmaps on the GPU, traces rays through them and checks the buffers they leave against
 * answers worked out on the CPU. The fixture writes a triangle list into the stream a build reads;
 * a test then builds, traces into buffers filled beforehand with a sentinel, and reads them back.
 * A query needs a finished build, and destroying the brickmap takes that away again. The shader
 * switches are static and so shared by the whole process, which is why several tests compare them
 * before and after a call. The sizing rules need no GPU work and are tested without the fixture.
 */
#include "../ContainerTestSupport.h"
#include "../Rendering/CommandTestSupport.h"

#include "Raytracing/Brickmap.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using Raytracing::Brickmap;
using Raytracing::CapturedTriangle;
using Raytracing::ClosestHit;
using Raytracing::Ray;
using Raytracing::TriangleStream;
using TestSupport::LogCapture;

namespace
{
    // Written to buffers before a trace, so a word that still holds it afterwards was not written.
    constexpr uint SENTINEL = 0xA5A5A5A5u;

    uint64 Cube(uint side)
    {
        // Widening the first factor makes the whole product 64-bit.
        return uint64(side) * side * side;
    }

    // The CPU answer of one ray against every triangle, in double precision, and whether some triangle lies so close to
    // the ray's edge cases that single precision may decide either way.
    struct CpuHit
    {
        // m_triangle indexes the traced triangle list and means something only when m_hit is set;
        // m_grazing is independent of m_hit, so a miss can be grazing too.
        bool m_hit = false;
        bool m_grazing = false;
        uint m_triangle = 0xFFFFFFFFu;
        double m_distance = 0.0;
    };

    // Solves each triangle for the barycentric coordinates u and v and the distance t along the
    // ray. The point is inside when u, v and 1 - u - v are all at least 0: u = 0.3, v = 0.6 gives
    // a lowest of 0.1 and counts, v = 0.8 gives -0.1 and does not. The span does the same for t
    // between the ray's two distances.
    CpuHit TraceOnCpu(const Ray& ray, const std::vector<CapturedTriangle>& triangles)
    {
        constexpr double margin = 1e-4;
        CpuHit result;
        result.m_distance = ray.m_maxDistance;
        const glm::dvec3 origin(ray.m_origin);
        const glm::dvec3 direction(ray.m_direction);
        for (uint i = 0; i < triangles.size(); ++i)
        {
            const glm::dvec3 v0(triangles[i].m_v0);
            const glm::dvec3 e1 = glm::dvec3(triangles[i].m_v1) - v0;
            const glm::dvec3 e2 = glm::dvec3(triangles[i].m_v2) - v0;
            const glm::dvec3 p = glm::cross(direction, e2);
            const double determinant = glm::dot(e1, p);
            // A ray almost parallel to the triangle, or a triangle without area, is dropped before
            // the divisions below.
            if (std::abs(determinant) < 1e-9)
                continue;
            const glm::dvec3 s = origin - v0;
            const double u = glm::dot(s, p) / determinant;
            const glm::dvec3 q = glm::cross(s, e1);
            const double v = glm::dot(direction, q) / determinant;
            const double t = glm::dot(e2, q) / determinant;
            const double lowest = std::min({u, v, 1.0 - u - v});
            const double span = std::min(t - ray.m_minDistance, ray.m_maxDistance - t);
            // Set before the rejection below, so near misses count as well as near hits. Once set,
            // the flag stays for the whole ray, even if a clearer hit turns up later.
            if (std::abs(lowest) < margin || std::abs(span) < margin)
                result.m_grazing = true;
            if (lowest < 0.0 || span < 0.0)
                continue;
            if (!result.m_hit || t < result.m_distance)
            {
                // Two hits at almost the same distance may come out in either order in single
                // precision, so the ray is marked whether the later one is slightly nearer, here,
                // or slightly farther, in the branch below.
                if (result.m_hit && std::abs(t - result.m_distance) < margin)
                    result.m_grazing = true;
                result.m_hit = true;
                result.m_triangle = i;
                result.m_distance = t;
            }
            else if (std::abs(t - result.m_distance) < margin)
                result.m_grazing = true;
        }
        return result;
    }

    void AddBox(std::vector<CapturedTriangle>& triangles, glm::vec3 lower, glm::vec3 upper, uint shape)
    {
        // The bits of a corner's index choose its sides: bit 0 the upper x, bit 1 the upper y, bit
        // 2 the upper z. Corner 5 is therefore upper x, lower y, upper z.
        const glm::vec3 c[8] = {{lower.x, lower.y, lower.z}, {upper.x, lower.y, lower.z}, {lower.x, upper.y, lower.z},
                                {upper.x, upper.y, lower.z}, {lower.x, lower.y, upper.z}, {upper.x, lower.y, upper.z},
                                {lower.x, upper.y, upper.z}, {upper.x, upper.y, upper.z}};
        // Each face lists its corners around its outline, so the diagonal from the first to the
        // third splits it into two triangles that do not overlap. A box gives 12 triangles, with
        // primitives 0 to 11.
        const uint faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
        uint primitive = 0;
        for (const auto& f : faces)
        {
            triangles.push_back({c[f[0]], shape, c[f[1]], primitive++, c[f[2]], 0});
            triangles.push_back({c[f[0]], shape, c[f[2]], primitive++, c[f[3]], 0});
        }
    }

    // A sphere of latitude-longitude quads.
    void AddSphere(std::vector<CapturedTriangle>& triangles, glm::vec3 center, float radius, uint shape)
    {
        constexpr uint rings = 12;
        constexpr uint segments = 24;
        const auto point = [&](uint ring, uint segment)
        {
            const float theta = float(ring) / rings * 3.14159265f;
            const float phi = float(segment) / segments * 6.28318531f;
            return center + radius * glm::vec3(std::sin(theta) * std::cos(phi), std::cos(theta),
                                               std::sin(theta) * std::sin(phi));
        };
        uint primitive = 0;
        // 12 rings of 24 quads give 576 triangles. At the poles two corners of a quad fall
        // together, so one of its two triangles has no area, or next to none.
        for (uint r = 0; r < rings; ++r)
            for (uint s = 0; s < segments; ++s)
            {
                triangles.push_back({point(r, s), shape, point(r + 1, s), primitive++, point(r + 1, s + 1), 0});
                triangles.push_back({point(r, s), shape, point(r + 1, s + 1), primitive++, point(r, s + 1), 0});
            }
    }

    // Small triangles scattered over the middle of the scene, each corner within `reach` of the first: bricks of very
    // different fill.
    void AddScattered(std::vector<CapturedTriangle>& triangles, std::mt19937& generator, uint count, float reach,
                      uint shape)
    {
        // Used as it is for x and z; y is scaled to 0.4 of it and raised by 1, which puts the
        // first corners between heights 0 and 2.
        std::uniform_real_distribution<float> position(-2.5f, 2.5f);
        std::uniform_real_distribution<float> offset(-reach, reach);
        for (uint i = 0; i < count; ++i)
        {
            const glm::vec3 base(position(generator), position(generator) * 0.4f + 1.0f, position(generator));
            triangles.push_back({base, shape,
                                 base + glm::vec3(offset(generator), offset(generator), offset(generator)), i,
                                 base + glm::vec3(offset(generator), offset(generator), offset(generator)), 0});
        }
    }

    class BrickmapTest : public TestSupport::CommandGpuTest
    {
    protected:
        void TearDown() override
        {
            // Both own GL buffers, so they are released before the base class tears down.
            m_brickmap.destroy();
            m_stream.destroy();
            CommandGpuTest::TearDown();
        }

        // The stream as a capture of these triangles would leave it.
        void fillStream(const std::vector<CapturedTriangle>& triangles, uint shapeCount)
        {
            // Created only once, so a test may call this again with other triangles, or after it
            // has resized the triangle buffer. A failed assertion here leaves only this helper;
            // the calling test goes on.
            if (!m_stream.isCreated())
            {
                ASSERT_EQ(m_stream.create(), ERROR_CODE_NONE);
            }
            ASSERT_LE(triangles.size(), m_stream.getTriangleCapacity());
            // An empty list keeps both corners at the origin and uploads no triangles.
            Raytracing::StreamBounds bounds{glm::vec4(0.0f), glm::vec4(0.0f)};
            if (!triangles.empty())
            {
                // Starting from a real corner matters: from zero, triangles lying between x = 3
                // and x = 4 would get bounds that reach back to the origin.
                bounds.m_min = glm::vec4(triangles[0].m_v0, 0.0f);
                bounds.m_max = bounds.m_min;
                for (const CapturedTriangle& t : triangles)
                    for (const glm::vec3& v : {t.m_v0, t.m_v1, t.m_v2})
                    {
                        bounds.m_min = glm::min(bounds.m_min, glm::vec4(v, 0.0f));
                        bounds.m_max = glm::max(bounds.m_max, glm::vec4(v, 0.0f));
                    }
                glNamedBufferSubData(m_stream.m_triangleBuffer.getBuffer(), 0,
                                     GLsizeiptr(triangles.size() * sizeof(CapturedTriangle)), triangles.data());
            }
            const uint count = uint(triangles.size());
            // Count, bounds and shape count are written for an empty list too, so nothing of an
            // earlier fill survives in them.
            glNamedBufferSubData(m_stream.m_triangleCountBuffer.getBuffer(), 0, sizeof(uint), &count);
            glNamedBufferSubData(m_stream.m_aabbBuffer.getBuffer(), 0, sizeof(bounds), &bounds);
            m_stream.m_shapeCount = shapeCount;
        }

        template <typename T>
        static std::vector<T> Read(const Rendering::BufferBase& buffer)
        {
            // The barrier makes shader writes visible to the read below, and the finish waits for
            // the work to complete. T need not be the buffer's element type: reading hits as uint
            // gives every raw word.
            glMemoryBarrier(GL_ALL_BARRIER_BITS);
            glFinish();
            std::vector<T> values(buffer.getByteSize() / sizeof(T));
            glGetNamedBufferSubData(buffer.getBuffer(), 0, GLsizeiptr(buffer.getByteSize()), values.data());
            return values;
        }

        template <typename T>
        static std::unique_ptr<Rendering::StorageBuffer<T>> Filled(uint count)
        {
            // The size of T has to be a multiple of 4 for the words to cover the buffer: 64
            // elements of 16 bytes take 256 words.
            std::vector<uint> words(count * sizeof(T) / 4, SENTINEL);
            auto buffer = std::make_unique<Rendering::StorageBuffer<T>>();
            // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
            EXPECT_EQ(buffer->create(count, Rendering::CPU_ACCESS_MODE_NONE, words.data()), ERROR_CODE_NONE);
            return buffer;
        }

        // Members rather than locals, so TearDown destroys them even when an assertion ends a test
        // early.
        Brickmap m_brickmap;
        TriangleStream m_stream;
    };

    struct SwitchState
    {
        bool m_hasCount;
        bool m_isIrregular;
        bool m_occlusionQuery;
        bool operator==(const SwitchState&) const = default;
    };

    // Copies the current values, so a snapshot taken before a call can be compared with one taken
    // after it. The switch for sorted rays is not included; the test of sorted batches checks it
    // by itself.
    SwitchState Switches()
    {
        return {Brickmap::s_hasCountSwitch.m_enabled, Brickmap::s_isIrregularSwitch.m_enabled,
                Brickmap::s_occlusionQuerySwitch.m_enabled};
    }
} // namespace

TEST(BrickmapSizing, TableAndSweep)
{
    const Brickmap brickmap;
    const struct
    {
        uint n;
        uint side;
        uint references;
    } cases[] = {{524288, 68, 4194304}, {786432, 78, 6291456}};
    for (const auto& c : cases)
    {
        const Raytracing::BrickmapSizes sizes = brickmap.computeSizes(c.n);
        EXPECT_EQ(sizes.m_side, c.side) << c.n;
        EXPECT_EQ(sizes.m_maxBrickTotal, Cube(c.side)) << c.n;
        EXPECT_EQ(sizes.m_maxReferenceCount, c.references) << c.n;
        // For 68 bricks a side that is 314432 bricks, 6.4 times as many voxels rounded up
        // (2012365) and one more per brick: 2326797. The reference counts in the table are 8 per
        // triangle.
        EXPECT_EQ(sizes.m_maxVoxelCount, uint(std::ceil(6.4 * double(Cube(c.side))) + Cube(c.side))) << c.n;
    }
    uint previous = 0;
    // Grows by a constant factor to cover the whole range in few steps. Small values repeat once
    // truncated (1, 1.37 and 1.88 all give 1), so the side only must not shrink.
    for (double n = 1.0; n <= 2147483648.0; n *= 1.37)
    {
        const uint side = brickmap.computeSizes(uint(n)).m_side;
        EXPECT_EQ(side % 2, 0u) << uint(n);
        EXPECT_GE(side, 2u) << uint(n);
        EXPECT_LE(side, 256u) << uint(n);
        EXPECT_GE(side, previous) << uint(n);
        previous = side;
    }
    // The sweep need not land on 2 to the power 31 exactly, so the upper end is checked on its
    // own.
    EXPECT_EQ(brickmap.computeSizes(2147483648u).m_side, 256u);
}

TEST_F(BrickmapTest, MemoryIsZeroThenTheSumOfTheBuffersAndASmallerCapacityKeepsIt)
{
    EXPECT_EQ(m_brickmap.getMemoryUsage(), 0u);
    fillStream({}, 0);
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
    const uint64 bricks = Cube(68);
    const uint64 voxels = uint64(std::ceil(6.4 * double(bricks))) + bricks;
    // Adds up to 121793188 bytes. The terms follow the stream's capacity of 524288 triangles, not
    // its count, which is 0 here.
    const uint64 expected = 4 * bricks * 2 + 8 * 4194304ull + 16 * 4194304ull + 4 * voxels * 2 + 4 + 8 + 4 + 8 + 32 + 4;
    EXPECT_EQ(m_brickmap.getMemoryUsage(), expected);
    EXPECT_EQ(m_brickmap.m_sourceStream, &m_stream) << "an empty capture builds";

    // The stream grows: the next build re-creates at 78 bricks a side; a later smaller one keeps it.
    ASSERT_EQ(m_stream.m_triangleBuffer.create(786432), ERROR_CODE_NONE);
    // Only the capacity has changed; the stream still counts no triangles, and the brickmap must
    // grow all the same.
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
    EXPECT_EQ(m_brickmap.m_brickBuffer.getElementCount(), Cube(78));
    EXPECT_EQ(m_brickmap.m_voxelListBuffer.getElementCount(), 6291456u);
    const uint64 grown = m_brickmap.getMemoryUsage();
    EXPECT_GT(grown, expected);
    ASSERT_EQ(m_stream.m_triangleBuffer.create(524288), ERROR_CODE_NONE);
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
    EXPECT_EQ(m_brickmap.getMemoryUsage(), grown);
    EXPECT_EQ(m_brickmap.m_brickBuffer.getElementCount(), Cube(78));

    ASSERT_EQ(m_brickmap.destroy(), ERROR_CODE_NONE);
    EXPECT_EQ(m_brickmap.getMemoryUsage(), 0u);
    EXPECT_EQ(m_brickmap.m_sourceStream, nullptr);
}

// References of 16 bytes beyond the largest storage block would be bound truncated: the build refuses with code 7 and
// keeps what it had.
TEST_F(BrickmapTest, ReferencesBeyondAStorageBlockAreRefused)
{
    const uint64 limit = Rendering::GetMaxStorageBlockSize();
    // Also skips when the triangle count computed below would not fit into 32 bits.
    if (limit == 0 || limit / 16 / 8 > 0xFFFFFFFFull)
        GTEST_SKIP() << "no storage block limit to pass";
    fillStream({}, 0);
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
    const uint64 before = m_brickmap.getMemoryUsage();
    // At 8 references of 16 bytes, each triangle needs 128 bytes. A limit of 134217728 bytes is
    // filled exactly by 1048576 triangles, and the 1024 added ones go 131072 bytes past it.
    ASSERT_EQ(m_stream.m_triangleBuffer.create(uint(limit / 16 / 8) + 1024), ERROR_CODE_NONE);
    const LogCapture log;
    EXPECT_EQ(m_brickmap.build(m_stream), ERROR_CODE_OUT_OF_MEMORY);
    EXPECT_EQ(log.count("storage block"), 1u);
    // An unchanged total shows that the refusal comes before any buffer is re-created at another
    // size.
    EXPECT_EQ(m_brickmap.getMemoryUsage(), before);
}

TEST_F(BrickmapTest, QueriesBeforeABuildAndAfterDestroyFailAndTouchNothing)
{
    // The rays hold no meaningful values, which does not matter as long as the queries refuse
    // before tracing them.
    auto rays = Filled<Ray>(64);
    auto anyHits = Filled<uint>(64);
    auto closestHits = Filled<ClosestHit>(64);
    const SwitchState before = Switches();
    for (const bool destroyed : {false, true})
    {
        // The first round uses a brickmap that was never built, the second one that was built and
        // then destroyed.
        if (destroyed)
        {
            fillStream({}, 0);
            ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
            ASSERT_EQ(m_brickmap.destroy(), ERROR_CODE_NONE);
        }
        // Made anew in each round, so the expected 2 messages are one for each query.
        const LogCapture log;
        EXPECT_EQ(m_brickmap.intersectAny(*rays, *anyHits, nullptr), ERROR_CODE_INVALID_OPERATION) << destroyed;
        EXPECT_EQ(m_brickmap.intersectClosest(*rays, *closestHits, nullptr), ERROR_CODE_INVALID_OPERATION) << destroyed;
        EXPECT_EQ(log.count("The brickmap was not built properly, cannot trace the rays!"), 2u) << destroyed;
        EXPECT_EQ(log.count("traceRays(rays, hits, count)"), 2u) << destroyed;
        EXPECT_TRUE(Switches() == before) << destroyed;
        for (const uint word : Read<uint>(*anyHits))
            ASSERT_EQ(word, SENTINEL) << destroyed;
        // Read as plain words, so every field of each hit is compared, not just the shape index.
        for (const uint word : Read<uint>(*closestHits))
            ASSERT_EQ(word, SENTINEL) << destroyed;
    }
}

// Misses for exactly the rays a trace covers: after an empty capture, with a count of 0, and for a ray buffer of 1000
// rays without a count (16 groups; threads 1000 to 1023 write nothing).
TEST_F(BrickmapTest, RayCountsDecideWhichHitsAreWritten)
{
    std::vector<CapturedTriangle> triangles;
    AddBox(triangles, glm::vec3(-1.0f), glm::vec3(1.0f), 0);
    // The expected number is the smaller of the count and the 1000 rays: a count of 5000 gives
    // 1000, a count of 10 gives 10, and no count gives all 1000.
    const struct
    {
        const char* name;
        bool empty;
        int count; // -1: no count buffer
        uint written;
    } cases[] = {{"empty capture, no count", true, -1, 1000},
                 {"empty capture, count 10", true, 10, 10},
                 {"count 0", false, 0, 0},
                 {"no count", false, -1, 1000},
                 {"count 999", false, 999, 999},
                 {"count past the capacity", false, 5000, 1000}};
    // Every ray points from outside at the box, so a traced one hits.
    std::vector<Ray> rayValues(1000);
    // Heights run from -0.5 to 0.499, well inside the box's face at x = -1. Starting at x = -5 and
    // going along +x, each ray hits at distance 4.
    for (uint i = 0; i < rayValues.size(); ++i)
        rayValues[i] = {glm::vec3(-5.0f, 0.001f * float(i) - 0.5f, 0.3f), 0.0f, glm::vec3(1.0f, 0.0f, 0.0f), 100.0f};
    auto rays = MakeBuffer(rayValues);
    for (const auto& c : cases)
        for (const bool closest : {false, true})
        {
            fillStream(c.empty ? std::vector<CapturedTriangle>{} : triangles, c.empty ? 0 : 1);
            ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE) << c.name;
            // The 100 places beyond the rays catch writes from the last group's surplus threads:
            // 1024 threads would reach places 1000 to 1023.
            auto anyHits = Filled<uint>(1100);
            auto closestHits = Filled<ClosestHit>(1100);
            std::unique_ptr<Rendering::StorageBuffer<uint>> count;
            if (c.count >= 0)
                count = MakeBuffer(std::vector<uint>{uint(c.count)});
            const SwitchState before = Switches();
            if (closest)
                ASSERT_EQ(m_brickmap.intersectClosest(*rays, *closestHits, count.get()), ERROR_CODE_NONE) << c.name;
            else
                ASSERT_EQ(m_brickmap.intersectAny(*rays, *anyHits, count.get()), ERROR_CODE_NONE) << c.name;
            EXPECT_TRUE(Switches() == before) << c.name;
            const bool expectHit = !c.empty;
            if (closest)
            {
                const std::vector<ClosestHit> hits = Read<ClosestHit>(*closestHits);
                for (uint i = 0; i < hits.size(); ++i)
                {
                    if (i >= c.written)
                    {
                        ASSERT_EQ(hits[i].m_shapeIndex, SENTINEL) << c.name << ", hit " << i;
                        continue;
                    }
                    // A miss is written too, with its own shape value and a distance of -1, so it
                    // differs from a place left untouched.
                    ASSERT_EQ(hits[i].m_shapeIndex, expectHit ? 0u : Raytracing::RAY_MISS_SHAPE)
                        << c.name << ", hit " << i;
                    ASSERT_NEAR(hits[i].m_distance, expectHit ? 4.0f : -1.0f, 1e-4f) << c.name << ", hit " << i;
                }
            }
            else
            {
                const std::vector<uint> hits = Read<uint>(*anyHits);
                // Places past the expected number must keep the sentinel; the others hold a hit or
                // a miss, depending on whether the box was captured.
                for (uint i = 0; i < hits.size(); ++i)
                    ASSERT_EQ(hits[i], i >= c.written ? SENTINEL
                                       : expectHit    ? Raytracing::RAY_ANY_HIT
                                                      : Raytracing::RAY_ANY_MISS)
                        << c.name << ", hit " << i;
            }
        }
}

// Random rays over a few meshes agree with a brute-force loop over every triangle: any-hit exactly, closest-hit the
// same triangle within 1e-4, but for rays that graze an edge or end.
TEST_F(BrickmapTest, RandomRaysAgreeWithABruteForceLoop)
{
    std::vector<CapturedTriangle> triangles;
    AddBox(triangles, glm::vec3(-3.0f, -0.2f, -3.0f), glm::vec3(3.0f, 0.0f, 3.0f), 0);
    AddBox(triangles, glm::vec3(-0.5f, 0.5f, -0.5f), glm::vec3(0.5f, 1.5f, 0.5f), 1);
    AddSphere(triangles, glm::vec3(1.5f, 1.0f, 1.0f), 0.7f, 2);
    AddSphere(triangles, glm::vec3(-1.8f, 0.6f, 1.2f), 0.3f, 3);
    std::mt19937 generator(37);
    AddScattered(triangles, generator, 300, 0.3f, 4);
    // Shapes are numbered 0 to 4 in the order they were added, which makes 5. Together they have
    // 1476 triangles.
    fillStream(triangles, 5);
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);

    constexpr uint rayCount = 10000;
    std::vector<Ray> rayValues(rayCount);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    std::uniform_real_distribution<float> reach(0.5f, 12.0f);
    for (uint i = 0; i < rayCount; ++i)
    {
        // Drawn again until the length lies between 0.1 and 1: dropping the cube's corners leaves
        // no preferred direction, and dropping very short vectors keeps the normalization
        // accurate.
        glm::vec3 direction;
        do
            direction = glm::vec3(unit(generator), unit(generator), unit(generator));
        while (glm::length(direction) < 0.1f || glm::length(direction) > 1.0f);
        // Half start inside the box of the scene, half outside it.
        const float spread = i % 2 ? 3.0f : 6.0f;
        // A spread of 3 gives x and z within 3 of the center and heights from -0.8 to 2.2; a
        // spread of 6 gives twice that reach, with heights from -2.3 to 3.7.
        const glm::vec3 origin(unit(generator) * spread, unit(generator) * spread * 0.5f + 0.7f,
                               unit(generator) * spread);
        // Every third ray has a minimum distance above zero, and the lengths vary from 0.5 to 12,
        // so both ends of the ray's interval take part in the comparison.
        rayValues[i] = {origin, i % 3 == 0 ? 0.01f : 0.0f, glm::normalize(direction), reach(generator)};
    }
    auto rays = MakeBuffer(rayValues);
    auto anyHits = Filled<uint>(rayCount);
    auto closestHits = Filled<ClosestHit>(rayCount);
    auto count = MakeBuffer(std::vector<uint>{rayCount});
    ASSERT_EQ(m_brickmap.intersectAny(*rays, *anyHits, count.get()), ERROR_CODE_NONE);
    // Passed without a count on purpose: a counted closest-hit batch is traced in sorted order,
    // which the next test compares with this uncounted form.
    ASSERT_EQ(m_brickmap.intersectClosest(*rays, *closestHits, nullptr), ERROR_CODE_NONE);
    const std::vector<uint> any = Read<uint>(*anyHits);
    const std::vector<ClosestHit> closest = Read<ClosestHit>(*closestHits);

    uint compared = 0;
    uint hits = 0;
    for (uint i = 0; i < rayCount; ++i)
    {
        // Checks all 1476 triangles for each of the 10000 rays, about 15 million intersections on
        // the CPU.
        const CpuHit expected = TraceOnCpu(rayValues[i], triangles);
        if (expected.m_grazing)
            continue;
        ++compared;
        hits += expected.m_hit ? 1u : 0u;
        ASSERT_EQ(any[i], expected.m_hit ? Raytracing::RAY_ANY_HIT : Raytracing::RAY_ANY_MISS) << "ray " << i;
        if (!expected.m_hit)
        {
            ASSERT_EQ(closest[i].m_shapeIndex, Raytracing::RAY_MISS_SHAPE) << "ray " << i;
            ASSERT_EQ(closest[i].m_distance, -1.0f) << "ray " << i;
            continue;
        }
        const CapturedTriangle& triangle = triangles[expected.m_triangle];
        // Each shape numbers its primitives from 0, so only shape and primitive index together
        // identify the triangle.
        ASSERT_EQ(closest[i].m_shapeIndex, triangle.m_shapeIndex) << "ray " << i;
        ASSERT_EQ(closest[i].m_primitiveIndex, triangle.m_primitiveIndex) << "ray " << i;
        ASSERT_NEAR(closest[i].m_distance, expected.m_distance, 1e-4) << "ray " << i;
    }
    // Keeps the test from passing on too few rays: at least nine tenths must remain after the
    // grazing ones are left out.
    EXPECT_GT(compared, rayCount * 9 / 10);
    // Hits must make up more than a quarter and less than 95 percent of the compared rays, so both
    // outcomes are well represented. With 9600 compared, that means more than 2400 and fewer than
    // 9120.
    EXPECT_GT(hits, compared / 4);
    EXPECT_LT(hits, compared * 3 / 4 + compared / 5);
}

// A counted closest-hit batch is traced in the order of its rays' keys, and every counted ray gets, in its own place,
// the very hit it gets traced one thread per ray without a count; the places past the count keep what they held.
TEST_F(BrickmapTest, CountedClosestHitBatchesAreTracedSortedWithEachRaysOwnHit)
{
    std::vector<CapturedTriangle> triangles;
    AddBox(triangles, glm::vec3(-3.0f, -0.2f, -3.0f), glm::vec3(3.0f, 0.0f, 3.0f), 0);
    AddSphere(triangles, glm::vec3(1.5f, 1.0f, 1.0f), 0.7f, 1);
    std::mt19937 generator(41);
    AddScattered(triangles, generator, 300, 0.3f, 2);
    fillStream(triangles, 3);
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);

    constexpr uint capacity = 20000;
    // Leaves 100 rays uncounted, whose places in the sorted result must stay untouched.
    constexpr uint counted = capacity - 100;
    std::vector<Ray> rayValues(capacity);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (Ray& ray : rayValues)
    {
        glm::vec3 direction;
        do
            direction = glm::vec3(unit(generator), unit(generator), unit(generator));
        while (glm::length(direction) < 0.1f || glm::length(direction) > 1.0f);
        ray = {glm::vec3(unit(generator) * 4.0f, unit(generator) + 1.0f, unit(generator) * 4.0f), 0.0f,
               glm::normalize(direction), 20.0f};
    }
    auto rays = MakeBuffer(rayValues);
    auto count = MakeBuffer(std::vector<uint>{counted});
    auto sortedHits = Filled<ClosestHit>(capacity);
    auto plainHits = Filled<ClosestHit>(capacity);
    const SwitchState before = Switches();
    ASSERT_EQ(m_brickmap.intersectClosest(*rays, *sortedHits, count.get()), ERROR_CODE_NONE);
    EXPECT_TRUE(Switches() == before);
    EXPECT_FALSE(Brickmap::s_sortedRaysSwitch.m_enabled);

    // The order traced holds every counted place once, and is not the places' own.
    std::vector<uint> order = Read<uint>(m_brickmap.m_rayOrderBuffer);
    // The buffer may be larger than this batch needs; only its first 19900 entries are looked at.
    ASSERT_GE(order.size(), capacity);
    order.resize(counted);
    // An order that is already ascending would mean the rays were traced in their original places
    // and the sort had no effect.
    EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
    std::sort(order.begin(), order.end());
    // After sorting, entry i equals i only if every place occurs exactly once. A duplicate shows
    // at once: 0, 1, 1, 3 fails at 2.
    for (uint i = 0; i < counted; ++i)
        ASSERT_EQ(order[i], i);

    // The reference run: without a count it covers all 20000 rays, so a comparison value exists
    // for each counted one.
    ASSERT_EQ(m_brickmap.intersectClosest(*rays, *plainHits, nullptr), ERROR_CODE_NONE);
    const std::vector<ClosestHit> sorted = Read<ClosestHit>(*sortedHits);
    const std::vector<ClosestHit> plain = Read<ClosestHit>(*plainHits);
    uint hits = 0;
    for (uint i = 0; i < capacity; ++i)
    {
        if (i >= counted)
        {
            ASSERT_EQ(sorted[i].m_shapeIndex, SENTINEL) << "ray " << i;
            continue;
        }
        // Compared byte for byte with no tolerance, since the order of tracing must not change a
        // hit in any bit.
        ASSERT_EQ(std::memcmp(&sorted[i], &plain[i], sizeof(ClosestHit)), 0) << "ray " << i;
        hits += plain[i].m_shapeIndex != Raytracing::RAY_MISS_SHAPE ? 1u : 0u;
    }
    // Guards against a scene where every ray misses or every ray hits, which would make the
    // comparison say little.
    EXPECT_GT(hits, counted / 4);
    EXPECT_LT(hits, counted);
}

// With the irregular option every voxel below the used end names the brick that owns it and its cell (its corner in
// steps of its own size from the grid's origin), as the bricks read back say; voxels no brick owns, among them those
// an earlier, fuller build handed out, name none. The option off again drops both buffers.
TEST_F(BrickmapTest, IrregularCellsNameEachVoxelsBrickAndPlace)
{
    // Marks a brick without voxels as well as a voxel without an owner.
    constexpr uint NONE = 0xFFFFFFFFu;
    std::vector<CapturedTriangle> full;
    AddBox(full, glm::vec3(-3.0f, -0.2f, -3.0f), glm::vec3(3.0f, 0.0f, 3.0f), 0);
    AddSphere(full, glm::vec3(1.5f, 1.0f, 1.0f), 0.7f, 1);
    AddSphere(full, glm::vec3(-1.2f, 0.8f, -0.5f), 0.9f, 2);
    std::mt19937 generator(123);
    AddScattered(full, generator, 400, 0.2f, 3);
    std::vector<CapturedTriangle> sparse;
    AddBox(sparse, glm::vec3(-2.0f, 0.0f, -1.0f), glm::vec3(2.5f, 0.5f, 1.5f), 0);
    AddSphere(sparse, glm::vec3(0.5f, 1.5f, 0.0f), 0.5f, 1);
    // Alone in its brick: one voxel from the reserved end, so the used end lies past every earlier allocation.
    sparse.push_back(
        {glm::vec3(3.0f, 2.5f, 2.0f), 2, glm::vec3(3.05f, 2.5f, 2.0f), 0, glm::vec3(3.0f, 2.55f, 2.0f), 0});

    m_brickmap.m_isIrregular = true;
    fillStream(full, 4);
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
    // Kept from the fuller build, to show later that entries it had filled are cleared and not
    // merely never written.
    const std::vector<uint> earlierOwners = Read<uint>(m_brickmap.m_voxelBrickBuffer);
    const SwitchState before = Switches();
    fillStream(sparse, 3);
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
    EXPECT_TRUE(Switches() == before) << "the build gives IS_IRREGULAR back";

    const Raytracing::BrickmapSizes sizes = m_brickmap.computeSizes(m_stream.getTriangleCapacity());
    ASSERT_EQ(m_brickmap.m_voxelBrickBuffer.getElementCount(), sizes.m_maxVoxelCount);
    // Three words per voxel, one for each axis of its cell.
    ASSERT_EQ(m_brickmap.m_voxelCellBuffer.getElementCount(), 3 * sizes.m_maxVoxelCount);
    const Raytracing::VoxelConfig config = Read<Raytracing::VoxelConfig>(m_brickmap.m_voxelConfigBuffer)[0];
    const std::vector<uint> bricks = Read<uint>(m_brickmap.m_brickBuffer);
    // The counter is capped at the reserved number of voxels, so the loops below stay within the
    // buffers.
    const uint usedEnd = std::min(Read<uint>(m_brickmap.m_voxelCounterBuffer)[0], sizes.m_maxVoxelCount);
    const std::vector<uint> owners = Read<uint>(m_brickmap.m_voxelBrickBuffer);
    const std::vector<uint> cells = Read<uint>(m_brickmap.m_voxelCellBuffer);

    // The CPU's answer from the bricks alone.
    std::vector<uint> expectedOwners(usedEnd, NONE);
    std::vector<glm::uvec3> expectedCells(usedEnd, glm::uvec3(NONE));
    const glm::uvec3 grid = config.m_gridSize;
    uint finerBricks = 0;
    for (uint b = 0; b < grid.x * grid.y * grid.z; ++b)
    {
        if (bricks[b] == NONE)
            continue;
        // The low 3 bits hold the voxels per axis less one, the rest the index of the first voxel.
        // A word of 43 means first voxel 5 and 4 per axis, so the brick owns voxels 5 to 68.
        const uint first = bricks[b] >> 3;
        const uint perAxis = (bricks[b] & 7u) + 1;
        finerBricks += perAxis > 1 ? 1 : 0;
        // Bricks are numbered with x running fastest, then y, then z. In a grid of 68 a side,
        // number 4700 is brick (8, 1, 1).
        const glm::uvec3 brick(b % grid.x, b / grid.x % grid.y, b / (grid.x * grid.y));
        for (uint z = 0; z < perAxis; ++z)
            for (uint y = 0; y < perAxis; ++y)
                for (uint x = 0; x < perAxis; ++x)
                {
                    // Voxels follow the same order inside their brick. With first 5 and 4 per
                    // axis, place (1, 2, 3) is voxel 5 + 57 = 62, and in brick (8, 1, 1) its cell
                    // is (33, 6, 7).
                    const uint voxel = first + (z * perAxis + y) * perAxis + x;
                    ASSERT_LT(voxel, usedEnd) << "brick " << b;
                    expectedOwners[voxel] = b;
                    expectedCells[voxel] = brick * perAxis + glm::uvec3(x, y, z);
                }
    }
    // In a brick with one voxel per axis the cell equals the brick's own position, so without
    // refined bricks the scaling would go untested.
    ASSERT_GT(finerBricks, 0u) << "some bricks are refined";

    uint staleEntries = 0;
    for (uint voxel = 0; voxel < usedEnd; ++voxel)
    {
        // Counts voxels that had an owner after the first build and have none now. Without any,
        // leftover entries could not show up in the comparison below.
        if (expectedOwners[voxel] == NONE && earlierOwners[voxel] != NONE)
            ++staleEntries;
        ASSERT_EQ(owners[voxel], expectedOwners[voxel]) << "voxel " << voxel;
        const glm::uvec3 cell(cells[3 * voxel], cells[3 * voxel + 1], cells[3 * voxel + 2]);
        ASSERT_TRUE(cell == expectedCells[voxel])
            << "voxel " << voxel << ": " << cell.x << ", " << cell.y << ", " << cell.z;
    }
    EXPECT_GT(staleEntries, 0u) << "the fuller build left owners behind";

    // The option takes effect at the next build, which must release the two buffers, leaving their
    // GL names at 0.
    m_brickmap.m_isIrregular = false;
    ASSERT_EQ(m_brickmap.build(m_stream), ERROR_CODE_NONE);
    EXPECT_EQ(m_brickmap.m_voxelBrickBuffer.getBuffer(), 0u);
    EXPECT_EQ(m_brickmap.m_voxelCellBuffer.getBuffer(), 0u);
}
