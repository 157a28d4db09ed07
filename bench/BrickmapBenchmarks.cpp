// The brickmap's build over 1e4, 1e5 and 5e5 triangles (also with the irregular option, beside its cells computed on
// 8 CPU threads from the same bricks), and its any-hit and closest-hit queries of 1e5 and 1e6 rays
// beside a brute-force loop over every triangle on 8 CPU threads with the same rays. The queried scene is small (about
// 1,300 triangles) so that the brute-force peer finishes; on llvmpipe both run on the same cores. Times are wall-clock
// up to glFinish.
#include "Raytracing/Brickmap.h"

#include "BenchmarkGlContext.h"

#include <GL/glew.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace
{
    // Times building a brickmap and querying it with rays on the GPU, each beside a CPU peer on
    // eight threads. Seeded generators supply triangles and rays, so a GPU benchmark and its peer
    // get the same input, and FillStream uploads the triangles in place of a capture. The GPU
    // benchmarks take the shared scene environment first, build once untimed, and then in each
    // pass turn the frame, run the work and wait for it with glFinish. The cell peer also needs
    // GL, because it decodes bricks read back from a real build; the brute-force peer needs none.
    constexpr const char* TITLE = "BrickmapBenchmarks";
    constexpr uint THREAD_COUNT = 8;

    using Raytracing::CapturedTriangle;
    using Raytracing::Ray;

    // Small random triangles in a 10-unit box.
    std::vector<CapturedTriangle> RandomTriangles(uint count, uint seed)
    {
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> position(-5.0f, 5.0f);
        // The edge of the cube each triangle would get if the box were shared out evenly: about
        // 0.46 for 10,000 triangles and 0.92 for 1,300. Triangles shrink as their number grows, so
        // the overlap stays similar across sizes. Vertices can lie outside the box by up to this
        // length.
        const float size = 10.0f / std::cbrt(float(count));
        std::uniform_real_distribution<float> offset(-size, size);
        std::vector<CapturedTriangle> triangles(count);
        for (uint i = 0; i < count; ++i)
        {
            const glm::vec3 base(position(generator), position(generator), position(generator));
            // The word after the second vertex carries the triangle's index; the other two words
            // are 0.
            triangles[i] = {base,
                            0,
                            base + glm::vec3(offset(generator), offset(generator), offset(generator)),
                            i,
                            base + glm::vec3(offset(generator), offset(generator), offset(generator)),
                            0};
        }
        return triangles;
    }

    // Makes rays with unit directions, a range of 0 to 20 and origins within 6 units of the centre
    // on each axis. That is wider than the triangles' box, so some rays start outside it.
    std::vector<Ray> RandomRays(uint count, uint seed)
    {
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<Ray> rays(count);
        for (Ray& ray : rays)
        {
            glm::vec3 direction;
            // Draws again until the point lies in the unit ball, which spreads the directions
            // evenly instead of favouring the cube's corners. Very short vectors are refused
            // because normalizing them would be imprecise. About half the draws are kept.
            do
                direction = glm::vec3(unit(generator), unit(generator), unit(generator));
            while (glm::length(direction) < 0.1f || glm::length(direction) > 1.0f);
            ray = {glm::vec3(unit(generator), unit(generator), unit(generator)) * 6.0f, 0.0f, glm::normalize(direction),
                   20.0f};
        }
        return rays;
    }

    // The stream as a capture of these triangles leaves it.
    bool FillStream(Raytracing::TriangleStream& stream, const std::vector<CapturedTriangle>& triangles)
    {
        // The capacity is known only after create, so the order of the two tests matters. The list
        // must not be empty, as its first vertex is read below.
        if (stream.create() != ERROR_CODE_NONE || triangles.size() > stream.getTriangleCapacity())
            return false;
        // Starting both corners at a real vertex means the box never takes in a point that is not
        // part of the scene. The w components stay 0.
        Raytracing::StreamBounds bounds{glm::vec4(triangles[0].m_v0, 0.0f), glm::vec4(triangles[0].m_v0, 0.0f)};
        for (const CapturedTriangle& t : triangles)
            for (const glm::vec3& v : {t.m_v0, t.m_v1, t.m_v2})
            {
                bounds.m_min = glm::min(bounds.m_min, glm::vec4(v, 0.0f));
                bounds.m_max = glm::max(bounds.m_max, glm::vec4(v, 0.0f));
            }
        // The triangles, their count and their bounds have to agree, as they describe the same
        // scene to the build.
        const uint count = uint(triangles.size());
        glNamedBufferSubData(stream.m_triangleBuffer.getBuffer(), 0, GLsizeiptr(count * sizeof(CapturedTriangle)),
                             triangles.data());
        glNamedBufferSubData(stream.m_triangleCountBuffer.getBuffer(), 0, sizeof(uint), &count);
        glNamedBufferSubData(stream.m_aabbBuffer.getBuffer(), 0, sizeof(bounds), &bounds);
        // No capture ran to set this, so it is set by hand as if one shape had supplied all the
        // triangles.
        stream.m_shapeCount = 1;
        return true;
    }

    // Builds over random triangles again and again; the first build creates the storage and the
    // programs. The irregular option adds the voxels' bricks and cells (WriteCells).
    void RunBrickmapBuild(benchmark::State& state, bool irregular)
    {
        // The environment makes the GL context, so it comes before any buffer. It outlives this
        // function, so the stream and the brickmap below are released while the context still
        // exists.
        BenchmarkSceneEnvironment& environment = BenchmarkSceneEnvironment::Get(TITLE);
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const std::vector<CapturedTriangle> triangles = RandomTriangles(uint(state.range(0)), 1);
        Raytracing::TriangleStream stream;
        Raytracing::Brickmap brickmap;
        // Set before the untimed first build, so whatever that option needs is created there and
        // not in the loop.
        brickmap.m_isIrregular = irregular;
        if (!FillStream(stream, triangles) || brickmap.build(stream) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the stream or the build failed");
            return;
        }
        // Waits for the uploads and the first build, which would otherwise run on into the first
        // timed pass.
        glFinish();
        for (auto _ : state)
        {
            // Turns the frame as the application would, which fences the per-frame pools and moves
            // on to the next slot. It is part of the measured time.
            EndBenchmarkFrame(*Application::GetInstance());
            if (brickmap.build(stream) != ERROR_CODE_NONE)
            {
                state.SkipWithError("the build failed");
                // Reporting an error does not end a range-for over the state, so the loop has to
                // be left explicitly.
                break;
            }
            // GL calls may return before the GPU has done the work; without this wait the loop
            // would time little more than submission.
            glFinish();
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(triangles.size()));
    }

    void BM_BrickmapBuild(benchmark::State& state)
    {
        RunBrickmapBuild(state, false);
    }
    // Real time is used because the calling thread's CPU time would miss work done on the GPU.
    BENCHMARK(BM_BrickmapBuild)->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

    void BM_BrickmapBuildIrregular(benchmark::State& state)
    {
        RunBrickmapBuild(state, true);
    }
    BENCHMARK(BM_BrickmapBuildIrregular)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(500000)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // The peer of the cells alone: the bricks of the same build read back once, then every brick's voxels given their
    // brick and cell on 8 threads, as WriteCells does on the GPU.
    void BM_CellsOnCpu(benchmark::State& state)
    {
        BenchmarkSceneEnvironment& environment = BenchmarkSceneEnvironment::Get(TITLE);
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        // Same count and seed as the build benchmarks, so the cells belong to the same triangles.
        const std::vector<CapturedTriangle> triangles = RandomTriangles(uint(state.range(0)), 1);
        Raytracing::TriangleStream stream;
        Raytracing::Brickmap brickmap;
        if (!FillStream(stream, triangles) || brickmap.build(stream) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the stream or the build failed");
            return;
        }
        glFinish();
        // One word per brick, indexed below by the brick's position in the grid.
        std::vector<uint> bricks(brickmap.m_brickBuffer.getElementCount());
        glGetNamedBufferSubData(brickmap.m_brickBuffer.getBuffer(), 0, GLsizeiptr(bricks.size() * sizeof(uint)),
                                bricks.data());
        Raytracing::VoxelConfig config;
        glGetNamedBufferSubData(brickmap.m_voxelConfigBuffer.getBuffer(), 0, sizeof(config), &config);
        // Sized to the whole voxel buffer, so a voxel index taken from a brick can be used
        // directly in both arrays.
        const uint voxelCount = brickmap.m_voxelBuffer.getElementCount();
        std::vector<uint> owners(voxelCount);
        std::vector<glm::uvec3> cells(voxelCount);
        const glm::uvec3 grid = config.m_gridSize;
        const uint brickTotal = grid.x * grid.y * grid.z;
        for (auto _ : state)
        {
            std::vector<std::thread> threads;
            // Thread t takes bricks t, t + 8, t + 16 and so on, which spreads dense regions of the
            // grid over the threads. t is captured by value because the loop goes on changing it.
            // Starting and joining the threads is timed.
            for (uint t = 0; t < THREAD_COUNT; ++t)
                threads.emplace_back(
                    [&, t]
                    {
                        for (uint b = t; b < brickTotal; b += THREAD_COUNT)
                        {
                            // All bits set marks a brick without voxels. It has to be caught
                            // before decoding, which would read it as 8 voxels per axis starting
                            // at 536870911.
                            if (bricks[b] == 0xFFFFFFFFu)
                                continue;
                            // The upper 29 bits hold the brick's first voxel and the low 3 bits
                            // its voxels per axis less one, giving 1 to 8. The word 43 is 5 * 8 +
                            // 3: first voxel 5 and 4 per axis, so voxels 5 to 68.
                            const uint first = bricks[b] >> 3;
                            const uint perAxis = (bricks[b] & 7u) + 1;
                            // Undoes the x-fastest numbering of bricks. In a 4 x 3 x 2 grid, brick
                            // 17 is at (1, 1, 1), since 1 + 1 * 4 + 1 * 12 = 17.
                            const glm::uvec3 brick(b % grid.x, b / grid.x % grid.y, b / (grid.x * grid.y));
                            // Advances with x, then y, then z, so it must match the order in which
                            // a brick's voxels are stored. The threads write without a lock, which
                            // relies on bricks having separate voxel ranges.
                            uint voxel = first;
                            for (uint z = 0; z < perAxis; ++z)
                                for (uint y = 0; y < perAxis; ++y)
                                    for (uint x = 0; x < perAxis; ++x, ++voxel)
                                    {
                                        owners[voxel] = b;
                                        // The cell is counted in voxels of this brick's own size
                                        // from the grid's corner: brick (1, 1, 1) with 4 per axis
                                        // and voxel (2, 0, 3) gives (6, 4, 7).
                                        cells[voxel] = brick * perAxis + glm::uvec3(x, y, z);
                                    }
                        }
                    });
            for (std::thread& thread : threads)
                thread.join();
            benchmark::DoNotOptimize(owners.data());
            benchmark::DoNotOptimize(cells.data());
        }
        // Counts triangles rather than voxels, so the rate can be set beside those of the build
        // benchmarks.
        state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(triangles.size()));
    }
    BENCHMARK(BM_CellsOnCpu)->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond)->UseRealTime();

    // Shared by both query benchmarks so that they trace one scene. A million closest-hit rays
    // mean 1.3 billion triangle tests per brute-force pass.
    constexpr uint QUERY_TRIANGLES = 1300;

    // Arguments: ray count, 1 for closest hits.
    void BM_BrickmapQuery(benchmark::State& state)
    {
        BenchmarkSceneEnvironment& environment = BenchmarkSceneEnvironment::Get(TITLE);
        if (!environment.ready())
        {
            state.SkipWithError("no GL 4.5 context");
            return;
        }
        const uint rayCount = uint(state.range(0));
        const bool closest = state.range(1) != 0;
        const std::vector<CapturedTriangle> triangles = RandomTriangles(QUERY_TRIANGLES, 2);
        const std::vector<Ray> rayValues = RandomRays(rayCount, 3);
        Raytracing::TriangleStream stream;
        Raytracing::Brickmap brickmap;
        Rendering::StorageBuffer<Ray> rays;
        Rendering::StorageBuffer<Raytracing::ClosestHit> hits;
        // The conditions run left to right and stop at the first failure: the stream is filled
        // before the build reads it, and the hit buffer gets one element per ray.
        if (!FillStream(stream, triangles) || brickmap.build(stream) != ERROR_CODE_NONE ||
            rays.create(rayCount, Rendering::CPU_ACCESS_MODE_NONE, rayValues.data()) != ERROR_CODE_NONE ||
            hits.create(rayCount) != ERROR_CODE_NONE)
        {
            state.SkipWithError("the scene could not be made");
            return;
        }
        for (auto _ : state)
        {
            EndBenchmarkFrame(*Application::GetInstance());
            // Both queries read the same rays and write the same hit buffer, so the two modes
            // differ only in the search.
            const ErrorCode code =
                closest ? brickmap.intersectClosest(rays, hits, nullptr) : brickmap.intersectAny(rays, hits, nullptr);
            if (code != ERROR_CODE_NONE)
            {
                state.SkipWithError("the query failed");
                break;
            }
            glFinish();
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * rayCount);
    }
    BENCHMARK(BM_BrickmapQuery)
        ->Args({100000, 0})
        ->Args({1000000, 0})
        ->Args({100000, 1})
        ->Args({1000000, 1})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    // The peer: every ray against every triangle, eight threads over equal runs of rays.
    void BM_BruteForceQuery(benchmark::State& state)
    {
        // Uses the same seeds as BM_BrickmapQuery and touches no GL, so it also runs where no
        // context can be made.
        const uint rayCount = uint(state.range(0));
        const bool closest = state.range(1) != 0;
        const std::vector<CapturedTriangle> triangles = RandomTriangles(QUERY_TRIANGLES, 2);
        const std::vector<Ray> rays = RandomRays(rayCount, 3);
        std::vector<float> hits(rayCount);
        for (auto _ : state)
        {
            std::vector<std::thread> threads;
            for (uint t = 0; t < THREAD_COUNT; ++t)
                threads.emplace_back(
                    [&, t]
                    {
                        // The rays are dealt out in turn: with 100,000 rays each thread gets
                        // 12,500.
                        for (uint r = t; r < rayCount; r += THREAD_COUNT)
                        {
                            const Ray& ray = rays[r];
                            // Starting at the ray's maximum distance lets one comparison reject
                            // both hits out of range and hits behind a nearer one.
                            float best = ray.m_maxDistance;
                            bool hit = false;
                            for (const CapturedTriangle& triangle : triangles)
                            {
                                // The Möller-Trumbore test. For the triangle (0,0,0), (1,0,0),
                                // (0,1,0) and a ray from (0.25, 0.25, 1) along (0, 0, -1), the
                                // determinant is 1, u and v are 0.25 and the distance is 1.
                                const glm::vec3 e1 = triangle.m_v1 - triangle.m_v0;
                                const glm::vec3 e2 = triangle.m_v2 - triangle.m_v0;
                                const glm::vec3 p = glm::cross(ray.m_direction, e2);
                                const float determinant = glm::dot(e1, p);
                                // Near zero the ray is parallel to the triangle or the triangle
                                // has no area, and the division below would blow up. Taking the
                                // absolute value accepts hits from both sides.
                                if (std::abs(determinant) < 1e-12f)
                                    continue;
                                const float inverse = 1.0f / determinant;
                                const glm::vec3 s = ray.m_origin - triangle.m_v0;
                                const float u = glm::dot(s, p) * inverse;
                                if (u < 0.0f || u > 1.0f)
                                    continue;
                                const glm::vec3 q = glm::cross(s, e1);
                                const float v = glm::dot(ray.m_direction, q) * inverse;
                                // u and v weigh the second and third vertices; a sum above 1 lies
                                // beyond the edge between them.
                                if (v < 0.0f || u + v > 1.0f)
                                    continue;
                                const float distance = glm::dot(e2, q) * inverse;
                                if (distance < ray.m_minDistance || distance > best)
                                    continue;
                                hit = true;
                                best = distance;
                                // Any-hit mode stops at the first hit in list order, so the
                                // distance it stores need not be the nearest.
                                if (!closest)
                                    break;
                            }
                            // Accepted distances are at least the ray's minimum of 0, so -1 can
                            // only mean a miss. Each ray has its own element, so the threads need
                            // no lock.
                            hits[r] = hit ? best : -1.0f;
                        }
                    });
            for (std::thread& thread : threads)
                thread.join();
            benchmark::DoNotOptimize(hits.data());
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * rayCount);
    }
    // The same argument pairs as BM_BrickmapQuery, so results match up row by row. Real time is
    // needed because the calling thread mostly waits while the workers compute.
    BENCHMARK(BM_BruteForceQuery)
        ->Args({100000, 0})
        ->Args({1000000, 0})
        ->Args({100000, 1})
        ->Args({1000000, 1})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
} // namespace
